// Scratch files for tests and benchmarks: every file lives in one directory
// per process under the system's temp directory, which is removed with
// everything in it when the process ends. Failures to write throw, which a
// test reports as a failure.
#ifndef NQ_TESTS_COMMON_SCRATCH_H
#define NQ_TESTS_COMMON_SCRATCH_H

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "bytes.h"

namespace nq_test {

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A fresh directory, removed with its contents when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "nq_test_XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create a directory like " + templ);
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of an entry in the directory (not created).
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// The directory that holds this process's scratch files.
inline const ScratchDir &process_scratch_dir() {
    static const ScratchDir dir;
    return dir;
}

// A file in the process's scratch directory, removed when the object goes.
// Each object has its own path, so two objects of one name never collide.
class ScratchFile {
  public:
    explicit ScratchFile(std::string_view name) : path_(process_scratch_dir().file(unique_name(name))) {}
    ScratchFile(std::string_view name, const Bytes &content) : ScratchFile(name) { write(content); }
    ScratchFile(std::string_view name, std::string_view text) : ScratchFile(name) { write(text); }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // The first `size` bytes of `content`.
    void write(const Bytes &content, size_t size) const { write_file(path_, content.data(), size); }
    void write(const Bytes &content) const { write(content, content.size()); }
    void write(std::string_view text) const {
        write_file(path_, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
    // The file's bytes; none when it cannot be opened.
    Bytes read() const { return read_file(path_); }
    const char *path() const { return path_.c_str(); }

  private:
    static std::string unique_name(std::string_view name) {
        static std::atomic<int> counter{0};
        return std::to_string(counter++) + "_" + std::string(name);
    }
    std::string path_;
};

// A pipe that holds `bytes`, its writer gone, reached through a path the way
// `cat f | prog /dev/stdin` hands one over.
class PipeOf {
  public:
    explicit PipeOf(const Bytes &bytes) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // The fixtures fit the pipe's buffer, so the write completes at once.
        const bool written = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fds[1]);
        fd_ = fds[0];
        if (!written) throw std::runtime_error("pipe write failed");
        path_ = "/dev/fd/" + std::to_string(fd_);
    }
    ~PipeOf() { close(fd_); }
    PipeOf(const PipeOf &) = delete;
    PipeOf &operator=(const PipeOf &) = delete;
    const char *path() const { return path_.c_str(); }

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace nq_test

#endif
