#include "util/file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

extern "C" {

FILE *nq_fopen(const char *path, const char *mode) { return std::fopen(path, mode); }

nq_status_t nq_file_open_input_fd(const char *path, int *fd) {
    *fd = -1;
    if (path == nullptr) return NQ_STATUS_IO_ERROR;
    // Without O_NONBLOCK, opening a named pipe that no process writes waits
    // for a writer, and the check below would never run.
    const int opened = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) return NQ_STATUS_IO_ERROR;
    // The descriptor is asked, not the path, so that what is checked is what
    // is read: no other file can take the path's place in between.
    struct stat info {};
    nq_status_t status = NQ_STATUS_SUCCESS;
    if (fstat(opened, &info) != 0) {
        status = NQ_STATUS_IO_ERROR;
    } else if (!S_ISREG(info.st_mode)) {
        status = NQ_STATUS_INVALID_ARGUMENT;
    } else {
        const int flags = fcntl(opened, F_GETFL);
        if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) status = NQ_STATUS_IO_ERROR;
    }
    if (status != NQ_STATUS_SUCCESS) {
        close(opened);
        return status;
    }
    *fd = opened;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_file_open_input(const char *path, FILE **stream) {
    *stream = nullptr;
    int fd = -1;
    const nq_status_t status = nq_file_open_input_fd(path, &fd);
    if (status != NQ_STATUS_SUCCESS) return status;
    *stream = fdopen(fd, "rb");
    if (*stream != nullptr) return NQ_STATUS_SUCCESS;
    close(fd);
    return NQ_STATUS_IO_ERROR;
}

bool nq_file_bytes_left(FILE *stream, int64_t *left) {
    *left = 0;
    struct stat info {};
    const int fd = fileno(stream);
    const off_t position = ftello(stream);
    if (fd < 0 || position < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *left = static_cast<int64_t>(info.st_size) - static_cast<int64_t>(position);
    return true;
}

nq_status_t nq_file_load(const char *path, int32_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    File file(nq_fopen(path, "rb"));
    if (!file) return NQ_STATUS_IO_ERROR;
    // 64-bit offsets, so that a file too large for int32 is seen as such
    // instead of loading truncated.
    if (fseeko(file.get(), 0, SEEK_END) != 0) return NQ_STATUS_IO_ERROR;
    const off_t end = ftello(file.get());
    if (end < 0 || end > INT32_MAX) return NQ_STATUS_IO_ERROR;
    if (fseeko(file.get(), 0, SEEK_SET) != 0) return NQ_STATUS_IO_ERROR;
    const auto length = static_cast<size_t>(end);
    // malloc(0) may return null; an empty file is still a valid load.
    auto *data = static_cast<uint8_t *>(std::malloc(length > 0 ? length : 1));
    if (data == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    const size_t got = std::fread(data, 1, length, file.get());
    file.reset();
    if (got != length) {
        std::free(data);
        return NQ_STATUS_IO_ERROR;
    }
    *size = static_cast<int32_t>(length);
    *buffer = data;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_file_save(const char *path, int32_t length, const void *bytes) {
    if (length < 0) return NQ_STATUS_INVALID_ARGUMENT;
    FILE *file = nq_fopen(path, "wb");
    if (file == nullptr) return NQ_STATUS_IO_ERROR;
    const size_t written = length > 0 ? std::fwrite(bytes, 1, static_cast<size_t>(length), file) : 0;
    // A buffered write can still fail at close; that is a failed save too.
    const bool closed = std::fclose(file) == 0;
    return written == static_cast<size_t>(length) && closed ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

int nq_file_exists(const char *path) {
    FILE *file = nq_fopen(path, "rb");
    if (file == nullptr) return 0;
    std::fclose(file);
    return 1;
}

nq_status_t nq_file_delete(const char *path) { return std::remove(path) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR; }

int nq_remove(const char *path) { return std::remove(path); }

nq_status_t nq_file_mkdir(const char *path) {
    errno = 0;
    if (mkdir(path, 0764) == 0) return NQ_STATUS_SUCCESS;
    return errno == EEXIST ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

void nq_file_write_dot_text(FILE *file, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') std::fputc('\\', file);
        std::fputc(*p, file);
    }
}

}  // extern "C"

namespace nq {

void TextFile::print(const char *format, ...) {
    if (!ok_) return;
    va_list args;
    va_start(args, format);
    if (std::vfprintf(file_, format, args) < 0) ok_ = false;
    va_end(args);
}

nq_status_t TextFile::close() {
    const bool written = ok_ && std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return written && closed ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

}  // namespace nq
