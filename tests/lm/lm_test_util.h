// Helpers shared by the lexicon, dictionary and language-model tests, on top
// of the common ones: blocks spelled out as byte lists and the checks every
// deserialiser's failure must pass.
#ifndef NQ_TESTS_LM_TEST_UTIL_H
#define NQ_TESTS_LM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/model.h"
#include "common/scratch.h"
#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "lm/word_tree.h"
#include "util/owned.h"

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

// The lexicon of the words w00000, w00001, ... (`count` of them, below a
// million): word i has id i.
inline Lexicon numbered_lexicon(int32_t count) {
    std::vector<std::string> words;
    char word[16];
    for (int32_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "w%06d", i);
        words.push_back(word);
    }
    return lexicon_of(words);
}

// A lexicon of no words (no text makes one; its block does).
inline Lexicon empty_lexicon() {
    const uint8_t *cursor = kLexiconEmpty.data();
    nq_lexicon_t *lexicon = nullptr;
    EXPECT_EQ(nq_lexicon_deserialize(&cursor, &lexicon), NQ_STATUS_SUCCESS);
    return Lexicon(lexicon);
}

// The language-model block of the root, a, a b, b over the lexicon a (0),
// b (1); stored probabilities -128, -3, -2, -4, back-offs -3 (root) and -1 (a).
inline const Bytes kLmExample = {0x1E, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00,
                                 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00,
                                 0xD8, 0x00, 0x00, 0x00, 0x80, 0xFD, 0xFE, 0xFC, 0xFD, 0xFF};

// A node of a test trie, given in pre-order: its parent's index (-1 for the
// root), word id and the bytes as stored.
struct BlockNode {
    int32_t parent;
    int32_t word;
    int8_t prob;
    int8_t backoff;
};

inline void set_bit(Bytes &b, size_t base, uint64_t k) { b[base + k / 8] |= static_cast<uint8_t>(1u << (k % 8)); }

// Lays a pre-order trie out as a language-model block, written here
// independently of the library's writers so that the readers have a second
// opinion to agree with.
inline Bytes build_block(const std::vector<BlockNode> &nodes, int32_t word_bits) {
    const auto n = static_cast<int32_t>(nodes.size());
    std::vector<int32_t> kids(nodes.size(), 0);
    for (const BlockNode &x : nodes) {
        if (x.parent >= 0) ++kids[x.parent];
    }
    int32_t leaves = 0;
    for (int32_t k : kids) leaves += k == 0;
    const size_t w = (static_cast<size_t>(n) * word_bits + 31) / 32;
    const size_t s = (2 * static_cast<size_t>(n) + 31) / 32;
    const size_t total = 16 + 4 * w + 4 * s + n + (n - leaves);
    Bytes b(total, 0);
    put_i32(b, 0, static_cast<int32_t>(total));
    put_i32(b, 4, n);
    put_i32(b, 8, leaves);
    put_i32(b, 12, word_bits);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t field = static_cast<uint32_t>(nodes[i].word + 1);
        for (int32_t j = 0; j < word_bits; ++j) {
            if ((field >> j) & 1) set_bit(b, 16, static_cast<uint64_t>(i) * word_bits + j);
        }
    }
    const size_t shape = 16 + 4 * w;
    uint64_t pos = 1;  // bit 0, the root's entering bit, is 0
    std::vector<int32_t> open = {0};
    for (int32_t i = 1; i < n; ++i) {
        while (open.back() != nodes[i].parent) {
            open.pop_back();
            set_bit(b, shape, pos++);
        }
        ++pos;
        open.push_back(i);
    }
    for (; !open.empty(); open.pop_back()) set_bit(b, shape, pos++);
    size_t at = shape + 4 * s;
    for (const BlockNode &x : nodes) b[at++] = static_cast<uint8_t>(x.prob);
    for (int32_t i = 0; i < n; ++i) {
        if (kids[i] > 0) b[at++] = static_cast<uint8_t>(nodes[i].backoff);
    }
    return b;
}

// A random trie in pre-order with children ascending by word id.
inline std::vector<BlockNode> random_tree(std::mt19937 &rng, int32_t n) {
    std::vector<BlockNode> nodes = {{-1, -1, static_cast<int8_t>(rng()), static_cast<int8_t>(rng())}};
    std::vector<int32_t> last_word = {-1};
    std::vector<int32_t> path = {0};
    for (int32_t i = 1; i < n; ++i) {
        const size_t up = rng() % path.size();
        path.resize(path.size() - up);
        const int32_t parent = path.back();
        const int32_t word = last_word[parent] + 1 + static_cast<int32_t>(rng() % 3);
        last_word[parent] = word;
        nodes.push_back({parent, word, static_cast<int8_t>(rng()), static_cast<int8_t>(rng())});
        last_word.push_back(-1);
        path.push_back(i);
    }
    return nodes;
}

using Ngram = nq::Owned<nq_ngram_t, nq_ngram_delete>;

// One node of an estimated model: its word path from the root, probability
// and back-off weight (the nodes on the way are made with prob 0, back-off 1).
struct NgramNode {
    std::vector<int32_t> path;
    double prob;
    double backoff;
};

// An estimated model over `lexicon` (borrowed) built node by node, with the
// given order and root back-off weight.
inline Ngram ngram_of(const nq_lexicon_t *lexicon, int32_t order, double root_backoff,
                      const std::vector<NgramNode> &nodes) {
    const auto create = [](int32_t word) {
        auto *node = nq::word_tree::make<nq_ngram_node_t>(word);
        if (node != nullptr) node->backoff = 1.0;
        return node;
    };
    Ngram ngram(static_cast<nq_ngram_t *>(std::calloc(1, sizeof(nq_ngram_t))));
    ngram->lexicon = lexicon;
    ngram->order = order;
    ngram->root = create(-1);
    ngram->root->backoff = root_backoff;
    for (const NgramNode &spec : nodes) {
        nq_ngram_node_t *node = ngram->root;
        for (int32_t w : spec.path) {
            nq_ngram_node_t *next = nullptr;
            EXPECT_EQ(nq::word_tree::insert(node, w, create, &next), NQ_STATUS_SUCCESS);
            node = next;
        }
        node->prob = spec.prob;
        node->backoff = spec.backoff;
    }
    return ngram;
}

}  // namespace nq_test

#endif
