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

#include "lm/lexicon.h"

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

// The bytes a serialiser hands out (expects SUCCESS).
template <class T>
Bytes serialized(nq_status_t (*serialize)(const T *, int64_t *, uint8_t **), const T *object) {
    int64_t size = -1;
    uint8_t *buffer = nullptr;
    EXPECT_EQ(serialize(object, &size, &buffer), NQ_STATUS_SUCCESS);
    Bytes out = from_buffer(buffer, size);
    std::free(buffer);
    return out;
}

// Runs read(&cursor, &object) over an exact-size heap copy of `bytes`, checks
// what every failure must leave (null out-parameter, cursor unmoved), hands a
// success to `out` and reports how far the cursor moved.
template <class T, class D, class Read>
nq_status_t deserialized(const Bytes &bytes, std::unique_ptr<T, D> *out, ptrdiff_t *moved, Read read) {
    Exact block(bytes);
    const uint8_t *cursor = block.data.get();
    T *object = reinterpret_cast<T *>(1);
    const nq_status_t status = read(&cursor, &object);
    if (moved != nullptr) *moved = cursor - block.data.get();
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(cursor, block.data.get()) << "cursor moved on failure";
    }
    out->reset(status == NQ_STATUS_SUCCESS ? object : nullptr);
    return status;
}

struct LexiconDeleter {
    void operator()(nq_lexicon_t *l) const { nq_lexicon_delete(l); }
};
using Lexicon = std::unique_ptr<nq_lexicon_t, LexiconDeleter>;

// The lexicon blocks of the words a, ab and of no words.
inline const Bytes kLexiconAAb = {0x14, 0, 0,    0,    0x05, 0,    0,    0, 0xC8, 0x03,
                                  0,    0, 0x00, 0x61, 0x00, 0x62, 0x00, 0, 0,    0};
inline const Bytes kLexiconEmpty = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

inline std::vector<std::string> words_of(const nq_lexicon_t *lexicon) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < nq_lexicon_size(lexicon); ++i) out.emplace_back(nq_lexicon_decode(lexicon, i));
    return out;
}

inline Lexicon from_text(const std::string &text, nq_status_t *status) {
    ScratchFile file("lexicon.txt", text);
    nq_lexicon_t *lexicon = reinterpret_cast<nq_lexicon_t *>(1);
    *status = nq_lexicon_init(file.c_str(), &lexicon);
    if (*status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(lexicon, nullptr);
    }
    return Lexicon(*status == NQ_STATUS_SUCCESS ? lexicon : nullptr);
}

inline Lexicon from_words(const std::vector<std::string> &words) {
    std::string text;
    for (const auto &w : words) text += w + "\n";
    nq_status_t status;
    Lexicon lexicon = from_text(text, &status);
    EXPECT_EQ(status, NQ_STATUS_SUCCESS);
    return lexicon;
}

// A lexicon of no words (no text makes one; its block does).
inline Lexicon empty_lexicon() {
    const uint8_t *cursor = kLexiconEmpty.data();
    nq_lexicon_t *lexicon = nullptr;
    EXPECT_EQ(nq_lexicon_deserialize(&cursor, &lexicon), NQ_STATUS_SUCCESS);
    return Lexicon(lexicon);
}

}  // namespace lmtest

#endif
