// Helpers shared by the lexicon and dictionary tests: scratch files, blocks
// held in heap buffers of exactly their size (so the sanitizer build sees any
// read past them), and blocks spelled out as byte lists.
#ifndef NQ_TESTS_LM_TEST_UTIL_H
#define NQ_TESTS_LM_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace lmtest {

using Bytes = std::vector<uint8_t>;

// A file under a per-process scratch directory, removed when it goes out of scope.
class ScratchFile {
public:
    explicit ScratchFile(const std::string &name)
        : path_(testing::TempDir() + "lm_" + std::to_string(getpid()) + "_" + name) {}
    ScratchFile(const std::string &name, const std::string &content) : ScratchFile(name) { write(content); }
    ScratchFile(const std::string &name, const Bytes &content) : ScratchFile(name) { write(content); }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    void write(const std::string &content) const { write(Bytes(content.begin(), content.end())); }
    void write(const Bytes &content) const {
        FILE *f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!content.empty()) {
            ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        ASSERT_EQ(std::fclose(f), 0);
    }
    Bytes read() const {
        Bytes out;
        FILE *f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr) return out;
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return out;
    }
    const char *c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

// A copy of `bytes` in a heap buffer of exactly that many bytes.
struct Exact {
    explicit Exact(const Bytes &bytes) : size(bytes.size()), data(new uint8_t[bytes.size() > 0 ? bytes.size() : 1]) {
        if (size > 0) std::memcpy(data.get(), bytes.data(), size);
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The check every caller of a deserialiser makes: header present and the
// block's total within the bytes held.
inline bool holds_block(const Bytes &bytes, size_t header) {
    if (bytes.size() < header) return false;
    int32_t total;
    std::memcpy(&total, bytes.data(), 4);
    return total >= 0 && static_cast<size_t>(total) <= bytes.size();
}

inline Bytes from_buffer(const uint8_t *buffer, int64_t size) { return Bytes(buffer, buffer + size); }

inline void put_i32(Bytes &bytes, size_t offset, int32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Tree-shape bits from a string of '0' and '1', as little-endian uint32 words.
inline Bytes shape_words(const std::string &bits) {
    Bytes bytes(((bits.size() + 31) / 32) * 4, 0);
    for (size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] == '1') bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    return bytes;
}

}  // namespace lmtest

#endif
