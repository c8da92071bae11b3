// PROPOSED TESTS, NOT BUILT YET: they fail until the tools count their work.
//
// Each case below holds a tool to the work its documents state (n log n, or
// a few searches per node) by a count, the way DictSymbols and DictTrie hold
// the dictionary's builders to theirs through `comparisons`. The set and the
// estimated model count nothing yet, so a fault that moves or searches
// quadratically many times passes every test today: the allocation counts
// that GramGrowth and NgramPrune assert do not see entries moved. Putting
// back the sorted insertion that issue 23 removed (every child straight into
// its place) or closing a pruned node up once per removal leaves the whole
// test_lm suite green.
//
// The counters these cases need (proposed):
//   nq_gram_t::moves      children moved to keep nodes in order: insertions,
//                         run merges and the merges a query makes;
//   nq_ngram_t::moves     children moved by pruning's closing up;
//   nq_ngram_t::searches  child searches made by estimation and pruning.
// Define NQ_PROPOSED_WORK_COUNTERS once they exist.
#ifdef NQ_PROPOSED_WORK_COUNTERS

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/scratch.h"
#include "lm/count.h"
#include "lm/gram.h"
#include "lm/ngram.h"
#include "lm_test_util.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::Gram;
using nq_test::Ngram;

constexpr int32_t kWords = 20000;

double n_log_n(int64_t n) { return static_cast<double>(n) * std::log2(static_cast<double>(n)); }

// The orders of GramGrowth, with and without a query of the node between
// insertions: nq_gram_child_word_index merges the node's runs into place
// today, so a query after each insertion moves n^2 / 2 children (2.0e8 here,
// in the three orders but ascending) where the insertions alone move fewer
// than the bound (1.9e6).
TEST(GramWork, InsertionsAndQueriesMoveNLogNChildrenInEveryOrder) {
    const auto lexicon = nq_test::numbered_lexicon(kWords);
    for (const bool query : {false, true}) {
        for (const auto &order : nq_test::insertion_orders(kWords, 3)) {
            const Gram g = nq_test::gram_of(1, lexicon.get(), {});
            for (int32_t k = 0; k < kWords; ++k) {
                const int32_t w = order.word(k);
                ASSERT_EQ(nq_gram_insert(g.get(), &w, 1), NQ_STATUS_SUCCESS);
                if (query) {
                    ASSERT_GE(nq_gram_child_word_index(g.get(), nullptr, 0, 0), 0);
                }
            }
            // A few places per insertion, plus a merge per level of the runs.
            EXPECT_LE(static_cast<double>(g->moves), 64.0 * kWords + 2.0 * n_log_n(kWords))
                << order.name << (query ? ", a query after each insertion" : "");
        }
    }
}

// NgramPrune.AWideNodeClosesUpOnceWhateverItLoses counts allocations only: a
// pruning that shifts the later children down at each removal asks for no
// more of them, and moves n^2 / 4 children here.
TEST(NgramWork, PruningMovesEachKeptChildOnce) {
    const auto lexicon = nq_test::numbered_lexicon(kWords);
    std::vector<nq_test::StoredNode> nodes = {{0, 0, 0}};
    for (int32_t k = 0; k < kWords; ++k) {
        nodes.push_back({1, static_cast<uint32_t>(k + 1), k % 2 == 0 ? 1u : 1000u});
        nodes[0].count += nodes.back().count;
    }
    nodes[0].count += nodes[0].count / 10;
    Ngram m;
    ASSERT_EQ(nq_test::ngram_from(nq_test::count_file(nodes, 15), lexicon.get(), &m), NQ_STATUS_SUCCESS);
    const int64_t before = m->moves;
    ASSERT_EQ(nq_ngram_prune(m.get(), 1e-6), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_root(m.get())->num_children, kWords / 2);
    EXPECT_LE(m->moves - before, kWords);
}

// The windows of 32 words of a text of distinct words: estimating a node of
// depth d looks up the d - 1 shorter histories of its history from the root
// today, d^2 / 2 searches, 154 per node here (and at 1 MB of count file,
// half a second). Back-off links found once per node make it a few.
TEST(NgramWork, DeepWindowsCostAFewSearchesPerNode) {
    constexpr int32_t kOrder = 32;
    constexpr int32_t kText = 600;
    const auto lexicon = nq_test::numbered_lexicon(kText);
    std::vector<int32_t> text(kText);
    for (int32_t i = 0; i < kText; ++i) text[static_cast<size_t>(i)] = i;
    std::shuffle(text.begin(), text.end(), std::mt19937(5));
    nq_test::Sequences windows;
    for (int32_t i = 0; i < kText; ++i) {
        windows.emplace_back(text.begin() + i, text.begin() + std::min(i + kOrder, kText));
    }
    const Gram gram = nq_test::gram_of(kOrder, lexicon.get(), windows);
    const nq_test::Count count = nq_test::count_of(gram.get(), windows);
    const nq_test::ScratchFile file("windows.counts");
    ASSERT_EQ(nq_count_save(count.get(), file.path()), NQ_STATUS_SUCCESS);
    int32_t per_order[kOrder];
    nq_gram_num_grams(gram.get(), per_order);
    int64_t nodes = 0;
    for (int32_t n : per_order) nodes += n;

    nq_ngram_t *made = nullptr;
    ASSERT_EQ(nq_ngram_init(file.path(), lexicon.get(), &made), NQ_STATUS_SUCCESS);
    const Ngram m(made);
    EXPECT_LE(m->searches, 4 * nodes);
    // Pruning everything tests every node once, as a leaf, finding the
    // contexts of each from the root again (84 searches per node today);
    // found from those of the level above, they cost one search each.
    const int64_t before = m->searches;
    ASSERT_EQ(nq_ngram_prune(m.get(), 1e9), NQ_STATUS_SUCCESS);
    EXPECT_LE(m->searches - before, kOrder * nodes);
}

}  // namespace

#endif  // NQ_PROPOSED_WORK_COUNTERS
