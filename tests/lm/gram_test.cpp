#include "lm/gram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "lm_test_util.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::Bytes;
using nq_test::Gram;
using nq_test::gram_of;
using nq_test::ScratchFile;
using nq_test::Sequences;
using nq_test::StoredNode;

// Sequences (0, 1), (0, 2), (2, 0) over three words: root, 0, 0-1, 0-2, 2, 2-0.
const Sequences kExample = {{0, 1}, {0, 2}, {2, 0}};
const Bytes kExampleFile = {0x06, 0, 0, 0, 0x68, 0x0E, 0, 0, 0xE4, 0x07, 0, 0};

nq_status_t load(const Bytes &bytes, const nq_lexicon_t *lexicon, Gram *out) {
    const ScratchFile file("set", bytes);
    nq_gram_t *g = reinterpret_cast<nq_gram_t *>(1);
    const nq_status_t status = nq_gram_load(file.path(), lexicon, &g);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(g, nullptr);
    }
    out->reset(status == NQ_STATUS_SUCCESS ? g : nullptr);
    return status;
}

Bytes saved(const nq_gram_t *gram) {
    const ScratchFile file("set");
    EXPECT_EQ(nq_gram_save(gram, file.path()), NQ_STATUS_SUCCESS);
    return file.read();
}

std::vector<int32_t> children(const nq_gram_t *g, const std::vector<int32_t> &path) {
    std::vector<int32_t> out;
    const auto length = static_cast<int32_t>(path.size());
    const int32_t n = nq_gram_num_children(g, path.data(), length);
    for (int32_t k = 0; k < n; ++k) out.push_back(nq_gram_child_word_index(g, path.data(), length, k));
    return out;
}

class GramTest : public testing::Test {
  protected:
    nq_test::Lexicon abc_ = nq_test::lexicon_of({"a", "b", "c"});
};

TEST_F(GramTest, WorkedExampleSavesToTheStatedBytesAndLoadsBack) {
    const Gram g = gram_of(2, abc_.get(), kExample);
    EXPECT_EQ(saved(g.get()), kExampleFile);
    Gram back;
    ASSERT_EQ(load(kExampleFile, abc_.get(), &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_gram_order(back.get()), 2);
    EXPECT_EQ(nq_gram_lexicon(back.get()), abc_.get());
    EXPECT_TRUE(nq_gram_is_equal(back.get(), g.get()));
}

TEST_F(GramTest, EmptySetAndShallowSet) {
    // A root alone is the same 12 bytes whatever the lexicon's size.
    for (int32_t size : {1, 3, 1000}) {
        std::vector<std::string> words;
        for (int32_t i = 0; i < size; ++i) words.push_back(std::to_string(100000 + i));
        const auto lexicon = nq_test::lexicon_of(words);
        const Gram empty = gram_of(3, lexicon.get(), {});
        EXPECT_EQ(saved(empty.get()), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})) << size;
        Gram back;
        ASSERT_EQ(load(saved(empty.get()), lexicon.get(), &back), NQ_STATUS_SUCCESS);
        EXPECT_EQ(nq_gram_order(back.get()), 0);
    }
    // Order 3 holding bigrams only comes back as order 2, so not equal.
    const Gram g = gram_of(3, abc_.get(), kExample);
    Gram back;
    ASSERT_EQ(load(saved(g.get()), abc_.get(), &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_gram_order(back.get()), 2);
    EXPECT_FALSE(nq_gram_is_equal(back.get(), g.get()));
}

TEST_F(GramTest, InsertingWhatIsThereChangesNothing) {
    const Gram reference = gram_of(2, abc_.get(), kExample);
    const Gram g = gram_of(2, abc_.get(), kExample);
    const Sequences again = {{0, 1}, {0}, {2, 0}, {}};
    for (const auto &s : again) {
        ASSERT_EQ(nq_gram_insert(g.get(), s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
    }
    ASSERT_EQ(nq_gram_insert(g.get(), nullptr, -3), NQ_STATUS_SUCCESS);
    EXPECT_TRUE(nq_gram_is_equal(g.get(), reference.get()));
    // A word outside the lexicon refuses the whole sequence, prefix included.
    for (const std::vector<int32_t> &bad : {std::vector<int32_t>{1, 3}, {1, -1}}) {
        EXPECT_EQ(nq_gram_insert(g.get(), bad.data(), 2), NQ_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(nq_gram_is_equal(g.get(), reference.get()));
}

TEST_F(GramTest, PathQueriesAndCountsPerOrder) {
    const Gram g = gram_of(2, abc_.get(), kExample);
    struct Case {
        std::vector<int32_t> path;
        int32_t num_children;
        std::vector<int32_t> words;
    } cases[] = {
        {{}, 2, {0, 2}},     {{0}, 2, {1, 2}}, {{2}, 1, {0}}, {{0, 2}, 0, {}}, {{1}, -1, {}},  // missing word
        {{0, 1, 0}, -1, {}},                                                                   // through a leaf
    };
    for (const Case &c : cases) {
        const auto length = static_cast<int32_t>(c.path.size());
        EXPECT_EQ(nq_gram_num_children(g.get(), c.path.data(), length), c.num_children) << c.path.size();
        EXPECT_EQ(children(g.get(), c.path), c.words);
        EXPECT_EQ(nq_gram_child_word_index(g.get(), c.path.data(), length, c.num_children < 0 ? 0 : c.num_children),
                  -1);
    }
    EXPECT_EQ(nq_gram_num_children(g.get(), nullptr, -1), 2);
    EXPECT_EQ(nq_gram_child_word_index(g.get(), nullptr, 0, -1), -1);

    int32_t counts[4] = {-7, -7, -7, -7};
    nq_gram_num_grams(g.get(), counts);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 3);
    EXPECT_EQ(counts[2], -7);  // beyond the order: untouched
    const Gram three = gram_of(3, abc_.get(), kExample);
    nq_gram_num_grams(three.get(), counts);
    EXPECT_EQ(counts[2], 0);
    // Nodes deeper than the order are not counted.
    const Gram shallow = gram_of(1, abc_.get(), {{0, 1, 2}, {1}});
    counts[1] = -7;
    nq_gram_num_grams(shallow.get(), counts);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], -7);
}

TEST_F(GramTest, IntersectKeepsOnlyCommonPaths) {
    const auto six = nq_test::lexicon_of({"a", "b", "c", "d", "e", "f"});
    const Gram other = gram_of(2, six.get(), {{0, 1}, {3, 4}, {5}});
    const Gram g = gram_of(2, six.get(), {{0, 1}, {0, 2}, {3}});
    nq_gram_intersect(g.get(), other.get());
    const Gram expected = gram_of(2, six.get(), {{0, 1}, {3}});
    EXPECT_TRUE(nq_gram_is_equal(g.get(), expected.get()));
    EXPECT_TRUE(nq_gram_is_equal(other.get(), gram_of(2, six.get(), {{0, 1}, {3, 4}, {5}}).get()));

    // Every other child removed, including runs of neighbours and the last.
    const Gram wide = gram_of(5, six.get(), {{0, 0, 0}, {1}, {2, 5}, {3}, {4, 1}, {5}});
    nq_gram_intersect(wide.get(), gram_of(1, six.get(), {{0, 0}, {3}, {2, 4}}).get());
    EXPECT_TRUE(nq_gram_is_equal(wide.get(), gram_of(5, six.get(), {{0, 0}, {2}, {3}}).get()));

    const Gram empty = gram_of(7, six.get(), {});
    nq_gram_intersect(g.get(), empty.get());
    EXPECT_EQ(nq_gram_num_children(g.get(), nullptr, 0), 0);
    EXPECT_EQ(nq_gram_order(g.get()), 2);
}

TEST_F(GramTest, LoadIgnoresTheTail) {
    // Bytes after the layout, and a root closed before n nodes, are ignored.
    Bytes file = kExampleFile;
    file.push_back(0xFF);
    Gram g;
    ASSERT_EQ(load(file, abc_.get(), &g), NQ_STATUS_SUCCESS);
    file = nq_test::set_file({{0, 0}, {1, 1}, {1, 2}}, 2);
    nq_test::put_i32(file, 0, 4);
    file.resize(12);
    ASSERT_EQ(load(file, abc_.get(), &g), NQ_STATUS_SUCCESS);
    EXPECT_EQ(children(g.get(), {}), (std::vector<int32_t>{0, 1}));
}

TEST_F(GramTest, MalformedFilesAreRefused) {
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"no header", {6, 0, 0}},
        {"n = 0", {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"n < 0", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"n beyond the bytes", {0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"a child with field 0", nq_test::set_file({{0, 0}, {1, 0}}, 2)},
        {"a root with a word", nq_test::set_file({{0, 1}, {1, 1}}, 2)},
        {"more nodes than n", {2, 0, 0, 0, 0x28, 0, 0, 0, 0x24, 0, 0, 0}},  // 0 0 0 1 0 1 ...
        {"root never closed", {2, 0, 0, 0, 0x00, 0, 0, 0, 0x04, 0, 0, 0}},
        // The writer stores siblings strictly ascending.
        {"siblings 2, 0", nq_test::set_file({{0, 0}, {1, 3}, {2, 1}, {1, 1}, {2, 2}, {2, 3}}, 2)},
        {"a repeated sibling", nq_test::set_file({{0, 0}, {1, 1}, {2, 2}, {1, 1}, {2, 3}}, 2)},
        {"grandchildren 2, 1", nq_test::set_file({{0, 0}, {1, 1}, {2, 3}, {2, 2}}, 2)},
    };
    for (const Case &c : cases) {
        Gram g;
        EXPECT_EQ(load(c.bytes, abc_.get(), &g), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
    // Four words take 3 bits, which hold ids up to 6.
    const auto abcd = nq_test::lexicon_of({"a", "b", "c", "d"});
    Gram g4;
    EXPECT_EQ(load(nq_test::set_file({{0, 0}, {1, 4}}, 3), abcd.get(), &g4), NQ_STATUS_SUCCESS);
    EXPECT_EQ(load(nq_test::set_file({{0, 0}, {1, 4}, {1, 5}}, 3), abcd.get(), &g4), NQ_STATUS_INVALID_ARGUMENT);
    // Every cut of a valid file.
    for (size_t size = 0; size < kExampleFile.size(); ++size) {
        Gram g;
        EXPECT_EQ(load(Bytes(kExampleFile.begin(), kExampleFile.begin() + size), abc_.get(), &g),
                  NQ_STATUS_INVALID_ARGUMENT)
            << size;
    }
    Gram g;
    EXPECT_EQ(load(kExampleFile, nq_test::empty_lexicon().get(), &g), NQ_STATUS_INVALID_ARGUMENT);
    nq_gram_t *none = reinterpret_cast<nq_gram_t *>(1);
    EXPECT_EQ(nq_gram_load("/nonexistent/set", abc_.get(), &none), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(none, nullptr);
}

TEST_F(GramTest, SaveRefusesWhatCannotBeReadBackAndReportsFailedWrites) {
    // Word ids beyond the lexicon would be read back as other words: a set
    // of word 2 given, by hand, a lexicon of two words.
    const auto ab = nq_test::lexicon_of({"a", "b"});
    const Gram moved = gram_of(2, abc_.get(), {{2}});
    moved->lexicon = ab.get();
    const ScratchFile file("refused");
    EXPECT_EQ(nq_gram_save(moved.get(), file.path()), NQ_STATUS_INVALID_ARGUMENT);
    const auto empty = nq_test::empty_lexicon();
    const Gram none = gram_of(1, empty.get(), {});
    EXPECT_EQ(nq_gram_save(none.get(), file.path()), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(file.read().empty());

    const Gram g = gram_of(2, abc_.get(), kExample);
    EXPECT_EQ(nq_gram_save(g.get(), "/nonexistent/set"), NQ_STATUS_IO_ERROR);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(nq_gram_save(g.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
    }
}

TEST_F(GramTest, OrdersBeyondTheLimitAreNeitherMadeNorRead) {
    const auto one = nq_test::lexicon_of({"a"});
    const std::vector<int32_t> zeros(NQ_LM_MAX_ORDER + 1, 0);
    const Gram g = gram_of(NQ_LM_MAX_ORDER, one.get(), {});
    EXPECT_EQ(nq_gram_insert(g.get(), zeros.data(), NQ_LM_MAX_ORDER + 1), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_gram_num_children(g.get(), nullptr, 0), 0);
    ASSERT_EQ(nq_gram_insert(g.get(), zeros.data(), NQ_LM_MAX_ORDER), NQ_STATUS_SUCCESS);
    Gram back;
    ASSERT_EQ(load(saved(g.get()), one.get(), &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_gram_order(back.get()), NQ_LM_MAX_ORDER);

    // One level more, made by hand: not saved, and the file not read.
    nq_gram_node_t *leaf = nq::gram::node_at(g.get(), 0);
    while (leaf->num_children > 0) leaf = nq::gram::node_at(g.get(), nq::gram::children_of(leaf)[0].node);
    uint32_t deeper = 0;
    ASSERT_EQ(nq::gram::append_child(g.get(), leaf, 0, &deeper), NQ_STATUS_SUCCESS);
    const ScratchFile refused("deep");
    EXPECT_EQ(nq_gram_save(g.get(), refused.path()), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(refused.read().empty());
    for (int32_t depth : {NQ_LM_MAX_ORDER + 1, 1000000}) {
        EXPECT_EQ(load(nq_test::set_file(nq_test::stored_chain(depth, 0), 1), one.get(), &back),
                  NQ_STATUS_INVALID_ARGUMENT)
            << depth;
    }
}

// A set as plain sorted paths: every prefix of every inserted sequence.
using Paths = std::set<std::vector<int32_t>>;

Paths paths_of(const Sequences &sequences) {
    Paths paths;
    for (const auto &s : sequences) {
        for (size_t k = 1; k <= s.size(); ++k) paths.insert(std::vector<int32_t>(s.begin(), s.begin() + k));
    }
    return paths;
}

std::vector<int32_t> expected_children(const Paths &paths, const std::vector<int32_t> &path) {
    std::vector<int32_t> out;
    for (const auto &p : paths) {
        if (p.size() == path.size() + 1 && std::equal(path.begin(), path.end(), p.begin())) out.push_back(p.back());
    }
    return out;
}

TEST_F(GramTest, AnyInsertionOrderGivesTheSameSetAndTheSameFile) {
    // Random sequences in random order, with queries, intersections and
    // count trees between insertions: every answer is the sorted set's, and
    // the file is that of the same sequences inserted ascending.
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) words.push_back(std::string(1, static_cast<char>('A' + i)));
    const auto lexicon = nq_test::lexicon_of(words);
    std::mt19937 rng(5);
    for (int round = 0; round < 30; ++round) {
        Sequences sequences;
        const Gram g = gram_of(3, lexicon.get(), {});
        for (int k = 0, n = 1 + static_cast<int>(rng() % 300); k < n; ++k) {
            std::vector<int32_t> s(1 + rng() % 3);
            for (int32_t &w : s) w = static_cast<int32_t>(rng() % (round % 2 == 0 ? 40 : 6));
            sequences.push_back(s);
            ASSERT_EQ(nq_gram_insert(g.get(), s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
            if (rng() % 16 == 0) {
                const Paths paths = paths_of(sequences);
                const std::vector<int32_t> prefix(s.begin(), s.begin() + static_cast<ptrdiff_t>(rng() % s.size()));
                EXPECT_EQ(children(g.get(), prefix), expected_children(paths, prefix));
            }
        }
        const Paths paths = paths_of(sequences);
        for (const auto &p : paths) {
            EXPECT_EQ(nq_gram_num_children(g.get(), p.data(), static_cast<int32_t>(p.size())),
                      static_cast<int32_t>(expected_children(paths, p).size()));
        }
        Sequences sorted(paths.begin(), paths.end());
        const Gram ascending = gram_of(3, lexicon.get(), sorted);
        EXPECT_TRUE(nq_gram_is_equal(g.get(), ascending.get()));
        EXPECT_EQ(saved(g.get()), saved(ascending.get()));

        // A count tree from a set fresh from insertion, and an intersection
        // of two such sets.
        const Gram fresh = gram_of(3, lexicon.get(), sequences);
        const nq_test::Count from_fresh = nq_test::count_of(fresh.get(), sequences);
        const nq_test::Count from_sorted = nq_test::count_of(ascending.get(), sequences);
        EXPECT_TRUE(nq_count_is_equal(from_fresh.get(), from_sorted.get()));
        Sequences half(sequences.begin(), sequences.begin() + static_cast<ptrdiff_t>(sequences.size() / 2));
        std::reverse(half.begin(), half.end());
        const Gram cut = gram_of(3, lexicon.get(), sequences);
        nq_gram_intersect(cut.get(), gram_of(3, lexicon.get(), half).get());
        const Paths kept = paths_of(half);
        EXPECT_TRUE(nq_gram_is_equal(cut.get(), gram_of(3, lexicon.get(), Sequences(kept.begin(), kept.end())).get()));
    }
}

TEST(GramGrowth, ChildArraysGrowGeometricallyInEveryOrder) {
    // 20 000 children of the root given one by one: an array grown by one
    // entry each time asks for 20 000 blocks, and keeping it sorted at each
    // insertion moves 2e8 entries when the words come descending (counted
    // by GramWork below). The nodes come from the set's blocks of thousands:
    // a few dozen allocations in all.
    constexpr int32_t kWords = 20000;
    const auto lexicon = nq_test::numbered_lexicon(kWords);
    Bytes first;
    for (const auto &order : nq_test::insertion_orders(kWords, 3)) {
        const Gram g = gram_of(1, lexicon.get(), {});
        const int64_t before = allocfail::count();
        allocfail::reset_largest();
        for (int32_t k = 0; k < kWords; ++k) {
            const int32_t w = order.word(k);
            ASSERT_EQ(nq_gram_insert(g.get(), &w, 1), NQ_STATUS_SUCCESS);
        }
        const int64_t asked = allocfail::count() - before;
        EXPECT_LE(asked, 64) << order.name;
        EXPECT_LE(allocfail::largest(), 2u * kWords * sizeof(void *)) << order.name;
        const Bytes file = saved(g.get());
        if (first.empty()) first = file;
        EXPECT_EQ(file, first) << order.name;
    }

    // Loaders append each child in order: as few allocations for a set, a
    // node each besides for a count tree.
    std::vector<StoredNode> wide = {{0, 0, 0}};
    for (int32_t k = 0; k < kWords; ++k) wide.push_back({1, static_cast<uint32_t>(k + 1), 1});
    wide[0].count = kWords;
    const nq_test::ScratchFile set_file("wide.set", nq_test::set_file(wide, 15));
    const nq_test::ScratchFile count_file("wide.counts", nq_test::count_file(wide, 15));
    int64_t before = allocfail::count();
    nq_gram_t *loaded = nullptr;
    ASSERT_EQ(nq_gram_load(set_file.path(), lexicon.get(), &loaded), NQ_STATUS_SUCCESS);
    EXPECT_LE(allocfail::count() - before, 64);
    nq_gram_delete(loaded);
    before = allocfail::count();
    nq_count_t *counts = nullptr;
    ASSERT_EQ(nq_count_load(count_file.path(), &counts), NQ_STATUS_SUCCESS);
    EXPECT_LE(allocfail::count() - before, kWords + 64);
    nq_count_delete(counts);
}

// A child by position, asked between insertions into a node wide enough to
// keep runs pending: the answer is always the sorted children's, whether the
// query selects across the runs or merges them into place.
TEST(GramWork, QueriesBetweenInsertionsAnswerAsTheSortedChildren) {
    constexpr int32_t kWords = 3000;
    constexpr int32_t kUnder = kWords;  // the last word, parent of a second wide node
    const auto lexicon = nq_test::numbered_lexicon(kWords + 1);
    std::mt19937 rng(11);
    for (const auto &order : nq_test::insertion_orders(kWords, 7)) {
        const Gram g = gram_of(2, lexicon.get(), {{kUnder}});
        std::vector<int32_t> sorted;  // the second node's children; the root's, then kUnder
        for (int32_t k = 0; k < kWords; ++k) {
            const int32_t w = order.word(k);
            const int32_t pair[] = {kUnder, w};
            ASSERT_EQ(nq_gram_insert(g.get(), &w, 1), NQ_STATUS_SUCCESS);
            ASSERT_EQ(nq_gram_insert(g.get(), pair, 2), NQ_STATUS_SUCCESS);
            sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), w), w);
            const auto n = static_cast<int32_t>(sorted.size());
            // The two nodes are asked in turn, so that neither query pays for
            // merging the other's runs.
            for (int32_t index : {0, n - 1, static_cast<int32_t>(rng() % static_cast<uint32_t>(n)), n}) {
                const int32_t expected = index < n ? sorted[static_cast<size_t>(index)] : kUnder;
                ASSERT_EQ(nq_gram_child_word_index(g.get(), nullptr, 0, index), expected)
                    << order.name << ", " << n << " children, index " << index;
                if (index < n) {
                    ASSERT_EQ(nq_gram_child_word_index(g.get(), &kUnder, 1, index), expected)
                        << order.name << ", under the last word, " << n << " children, index " << index;
                }
            }
            EXPECT_EQ(nq_gram_child_word_index(g.get(), nullptr, 0, n + 1), -1);
            EXPECT_EQ(nq_gram_child_word_index(g.get(), &kUnder, 1, n), -1);
        }
        EXPECT_EQ(children(g.get(), {kUnder}), sorted) << order.name;
    }
}

double n_log_n(int64_t n) { return static_cast<double>(n) * std::log2(static_cast<double>(n)); }

// Children moved to keep nodes in order, with and without a query by
// position after each insertion. A node kept sorted at every insertion, or
// merged into place at every query, moves n^2 / 2 of them (2.0e8 here) when
// the words come descending: the bound is a few places per insertion plus a
// merge per level of the runs.
TEST(GramWork, InsertionsAndQueriesMoveNLogNChildrenInEveryOrder) {
    constexpr int32_t kWords = 20000;
    const auto lexicon = nq_test::numbered_lexicon(kWords);
    for (const bool query : {false, true}) {
        for (const auto &order : nq_test::insertion_orders(kWords, 3)) {
            const Gram g = gram_of(1, lexicon.get(), {});
            for (int32_t k = 0; k < kWords; ++k) {
                const int32_t w = order.word(k);
                ASSERT_EQ(nq_gram_insert(g.get(), &w, 1), NQ_STATUS_SUCCESS);
                if (query) {
                    ASSERT_GE(nq_gram_child_word_index(g.get(), nullptr, 0, 0), 0);
                }
            }
            EXPECT_LE(static_cast<double>(g->moves), 64.0 * kWords + 2.0 * n_log_n(kWords))
                << order.name << (query ? ", a query after each insertion" : "");
        }
    }
}

}  // namespace
