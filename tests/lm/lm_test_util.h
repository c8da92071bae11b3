// Helpers shared by the lexicon, dictionary and language-model tests, on top
// of the common ones: blocks spelled out as byte lists and the checks every
// deserialiser's failure must pass.
#ifndef NQ_TESTS_LM_TEST_UTIL_H
#define NQ_TESTS_LM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/model.h"
#include "common/scratch.h"
#include "lm/lexicon.h"

namespace nq_test {

// The check every caller of a deserialiser makes: header present and the
// block's total within the bytes held.
inline bool holds_block(const Bytes &bytes, size_t header) {
    if (bytes.size() < header) return false;
    const int32_t total = get_i32(bytes, 0);
    return total >= 0 && static_cast<size_t>(total) <= bytes.size();
}

// Tree-shape bits from a string of '0' and '1', as little-endian uint32 words.
inline Bytes shape_words(const std::string &bits) {
    Bytes bytes(((bits.size() + 31) / 32) * 4, 0);
    for (size_t k = 0; k < bits.size(); ++k) {
        if (bits[k] == '1') bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    return bytes;
}

// Runs read(&cursor, &object) over an exact-size heap copy of `bytes`, checks
// what every failure must leave (null out-parameter, cursor unmoved), hands a
// success to `out` and reports how far the cursor moved.
template <class Owner, class Read>
nq_status_t deserialized(const Bytes &bytes, Owner *out, ptrdiff_t *moved, Read read) {
    using T = typename Owner::element_type;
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

// The lexicon blocks of the words a, ab and of no words.
inline const Bytes kLexiconAAb = {0x14, 0, 0,    0,    0x05, 0,    0,    0, 0xC8, 0x03,
                                  0,    0, 0x00, 0x61, 0x00, 0x62, 0x00, 0, 0,    0};
inline const Bytes kLexiconEmpty = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

inline std::vector<std::string> words_of(const nq_lexicon_t *lexicon) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < nq_lexicon_size(lexicon); ++i) out.emplace_back(nq_lexicon_decode(lexicon, i));
    return out;
}

// A lexicon of no words (no text makes one; its block does).
inline Lexicon empty_lexicon() {
    const uint8_t *cursor = kLexiconEmpty.data();
    nq_lexicon_t *lexicon = nullptr;
    EXPECT_EQ(nq_lexicon_deserialize(&cursor, &lexicon), NQ_STATUS_SUCCESS);
    return Lexicon(lexicon);
}

}  // namespace nq_test

#endif
