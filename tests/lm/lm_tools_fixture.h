// Fixtures of the language-model tools' tests: owners of sets, count trees
// and estimated models, sets filled from word-id sequences, and stored word
// trees (set and count files) spelled out node by node, independently of the
// library's writers.
#ifndef NQ_TESTS_LM_LM_TOOLS_FIXTURE_H
#define NQ_TESTS_LM_LM_TOOLS_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "lm/count.h"
#include "lm/gram.h"
#include "lm/ngram.h"
#include "lm_test_util.h"
#include "util/owned.h"

namespace nq_test {

using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;
using Count = nq::Owned<nq_count_t, nq_count_delete>;
using Ngram = nq::Owned<nq_ngram_t, nq_ngram_delete>;
using Sequences = std::vector<std::vector<int32_t>>;

inline Gram gram_of(int32_t order, const nq_lexicon_t *lexicon, const Sequences &sequences) {
    nq_gram_t *g = nullptr;
    EXPECT_EQ(nq_gram_init(order, lexicon, &g), NQ_STATUS_SUCCESS);
    Gram gram(g);
    for (const auto &s : sequences) {
        EXPECT_EQ(nq_gram_insert(g, s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
    }
    return gram;
}

// A count tree made from the set, with the sequences counted into it.
inline Count count_of(const nq_gram_t *gram, const Sequences &sequences) {
    nq_count_t *c = nullptr;
    EXPECT_EQ(nq_count_init(gram, &c), NQ_STATUS_SUCCESS);
    Count count(c);
    for (const auto &s : sequences) {
        EXPECT_EQ(nq_count_insert(c, s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
    }
    return count;
}

// One node of a stored tree, in pre-order: its depth (the root 0), the value
// of its word field (id + 1, 0 for the root) and, for count files, its count.
struct StoredNode {
    int32_t depth;
    uint32_t field;
    uint64_t count = 0;
};

// A chain of `depth` nodes of word 0 below the root, each counted `count`
// times.
inline std::vector<StoredNode> stored_chain(int32_t depth, uint64_t count) {
    std::vector<StoredNode> nodes;
    for (int32_t d = 0; d <= depth; ++d) nodes.push_back({d, d == 0 ? 0u : 1u, count});
    return nodes;
}

// Hangs a node of word 0 below the end of the first-child path from `root`:
// one level more than the tree had, made by hand past what builders allow.
template <class Node>
void deepen(Node *root) {
    Node *leaf = root;
    while (leaf->num_children > 0) leaf = leaf->children[0];
    Node *deeper = nullptr;
    ASSERT_EQ(nq::word_tree::insert(leaf, 0, nq::word_tree::make<Node>, &deeper), NQ_STATUS_SUCCESS);
}

// Tree-shape bits of nodes given in pre-order by depth.
inline std::string shape_bits(const std::vector<StoredNode> &nodes) {
    std::string bits;
    int32_t open = 0;
    for (const StoredNode &node : nodes) {
        for (; open > node.depth; --open) bits += '1';
        bits += '0';
        ++open;
    }
    for (; open > 0; --open) bits += '1';
    return bits;
}

// n fields of width b, packed little-endian into uint32 words.
inline Bytes packed_fields(const std::vector<StoredNode> &nodes, int32_t b) {
    Bytes out(((nodes.size() * static_cast<size_t>(b) + 31) / 32) * 4, 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (int32_t j = 0; j < b; ++j) {
            if ((nodes[i].field >> j) & 1) {
                const size_t bit = i * static_cast<size_t>(b) + static_cast<size_t>(j);
                out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
        }
    }
    return out;
}

// The n-gram set file of the nodes at width w.
inline Bytes set_file(const std::vector<StoredNode> &nodes, int32_t w) {
    Bytes out;
    append_le(out, static_cast<int32_t>(nodes.size()));
    append_bytes(out, shape_words(shape_bits(nodes)));
    append_bytes(out, packed_fields(nodes, w));
    return out;
}

// The count file of the nodes at width b.
inline Bytes count_file(const std::vector<StoredNode> &nodes, int32_t b) {
    Bytes out;
    append_le(out, static_cast<int32_t>(nodes.size()));
    append_le(out, b);
    for (const StoredNode &node : nodes) append_le(out, node.count);
    append_bytes(out, shape_words(shape_bits(nodes)));
    append_bytes(out, packed_fields(nodes, b));
    return out;
}

// A copy of the bytes with the int32 at `at` replaced.
inline Bytes with_i32(Bytes bytes, size_t at, int32_t value) {
    put_i32(bytes, at, value);
    return bytes;
}

// nq_ngram_init over a count file holding `bytes`; on failure the
// out-parameter must be null.
inline nq_status_t ngram_from(const Bytes &bytes, const nq_lexicon_t *lexicon, Ngram *out) {
    const ScratchFile file("counts", bytes);
    nq_ngram_t *n = reinterpret_cast<nq_ngram_t *>(1);
    const nq_status_t status = nq_ngram_init(file.path(), lexicon, &n);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(n, nullptr);
        n = nullptr;
    }
    out->reset(n);
    return status;
}

// The orders in which the children of one node are given to a set: the k-th
// insertion (k = 0 .. words - 1) gives word(k).
struct InsertionOrder {
    const char *name;
    std::function<int32_t(int32_t)> word;
};

// Ascending, descending, from both ends inward, and shuffled (by `seed`).
inline std::vector<InsertionOrder> insertion_orders(int32_t words, uint32_t seed) {
    std::vector<int32_t> shuffled(static_cast<size_t>(words));
    for (int32_t i = 0; i < words; ++i) shuffled[static_cast<size_t>(i)] = i;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    return {
        {"ascending", [](int32_t k) { return k; }},
        {"descending", [words](int32_t k) { return words - 1 - k; }},
        {"from both ends inward", [words](int32_t k) { return k % 2 == 0 ? k / 2 : words - 1 - k / 2; }},
        {"shuffled", [shuffled](int32_t k) { return shuffled[static_cast<size_t>(k)]; }},
    };
}

}  // namespace nq_test

#endif
