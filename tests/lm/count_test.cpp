/*
 * Tests the count tree, which tallies sequences within the shape of an n-gram set. The tests cover
 * counting, the validity rule, merging trees of one shape, and the binary file whose header holds
 * a node count and a word width. Trees are built from a set and sequences through the fixture
 * helpers, saved and loaded through scratch files by saved() and load(), and compared as pre-order
 * count lists through counts_of() or with nq_count_is_equal. Files are either written by the saver
 * or made by nq_test::count_file from pre-order node lists, so malformed, extreme and over-deep
 * cases can reach the loader.
 */
#include "lm/count.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lm_test_util.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::Bytes;
using nq_test::Count;
using nq_test::count_of;
using nq_test::Gram;
using nq_test::gram_of;
using nq_test::ScratchFile;
using nq_test::Sequences;
using nq_test::StoredNode;

// kSet gives a tree whose root has children 0 and 2, where 0 has children 1 and 2 and 2 has child
// 0. Counting kCounted, the root sees all 5 sequences, node 0 three, 0-1 two, 0-2 one, node 2 two,
// and 2-0 one. {2, 1} stops at node 2 because 2-1 is not in the set. In pre-order that gives 5 3 2
// 1 2 1.
const Sequences kSet = {{0, 1}, {0, 2}, {2, 0}};
const Sequences kCounted = {{0, 1}, {0, 1}, {0, 2}, {2, 0}, {2, 1}};

// The worked example's file: n 6, b 2, counts 5 3 2 1 2 1, shape, fields.
Bytes example_file() {
    // n and width are little-endian 32-bit integers, followed by the six counts as 64-bit values
    // in pre-order.
    Bytes out = {6, 0, 0, 0, 2, 0, 0, 0};
    for (uint64_t c : {5, 3, 2, 1, 2, 1}) nq_test::append_le(out, c);
    nq_test::append_bytes(out, {0x68, 0x0E, 0, 0, 0xE4, 0x07, 0, 0});
    return out;
}

nq_status_t load(const Bytes &bytes, Count *out) {
    const ScratchFile file("counts", bytes);
    // c starts non-null, so a failed load is seen to set it to nullptr. On failure out is reset to
    // null rather than taking c.
    nq_count_t *c = reinterpret_cast<nq_count_t *>(1);
    const nq_status_t status = nq_count_load(file.path(), &c);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(c, nullptr);
    }
    out->reset(status == NQ_STATUS_SUCCESS ? c : nullptr);
    return status;
}

// Saves through a scratch file and returns the bytes written.
Bytes saved(const nq_count_t *count) {
    const ScratchFile file("counts");
    EXPECT_EQ(nq_count_save(count, file.path()), NQ_STATUS_SUCCESS);
    return file.read();
}

// Counts in pre-order.
std::vector<uint64_t> counts_of(const nq_count_t *c) {
    std::vector<uint64_t> out;
    // The walk's depth argument is unused; only the order of visits matters.
    nq::word_tree::walk(c->root, [&](const nq_count_node_t *node, int32_t) {
        out.push_back(node->count);
        return true;
    });
    return out;
}

class CountTest : public testing::Test {
  protected:
    nq_test::Lexicon abc_ = nq_test::lexicon_of({"a", "b", "c"});
    // set_ is the order-2 set of kSet over a, b and c; most tests count into its shape.
    Gram set_ = gram_of(2, abc_.get(), kSet);
};

TEST_F(CountTest, WorkedExampleCountsSavesAndLoadsBack) {
    const Count c = count_of(set_.get(), kCounted);
    EXPECT_EQ(counts_of(c.get()), (std::vector<uint64_t>{5, 3, 2, 1, 2, 1}));
    EXPECT_TRUE(nq_count_is_valid(c.get()));
    // A path inside a missing directory must fail with an I/O error, while the save below
    // succeeds.
    EXPECT_EQ(nq_count_save(c.get(), "/nonexistent/counts"), NQ_STATUS_IO_ERROR);
    const Bytes file = saved(c.get());
    EXPECT_EQ(file, example_file());
    // count_file takes the nodes in pre-order with the depth first and the count last; the saver
    // must produce the same bytes as this hand-written list.
    EXPECT_EQ(file, nq_test::count_file({{0, 0, 5}, {1, 1, 3}, {2, 2, 2}, {2, 3, 1}, {1, 3, 2}, {2, 1, 1}}, 2));
    Count back;
    ASSERT_EQ(load(file, &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(back->order, 2);
    EXPECT_TRUE(nq_count_is_equal(back.get(), c.get()));

    // A sequence leaving the tree at once counts at the root only.
    const int32_t other[] = {1, 0};
    // {1, 0} starts with 1, which is not a child of the root, so only the root rises. The empty
    // sequence also counts once at the root, which takes the root from 5 to 7.
    EXPECT_EQ(nq_count_insert(c.get(), other, 2), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_count_insert(c.get(), nullptr, 0), NQ_STATUS_SUCCESS);
    EXPECT_EQ(counts_of(c.get()), (std::vector<uint64_t>{7, 3, 2, 1, 2, 1}));
    EXPECT_TRUE(nq_count_is_valid(c.get()));
    EXPECT_FALSE(nq_count_is_equal(back.get(), c.get()));
}

TEST_F(CountTest, Validity) {
    // Together the cases require each node's count to be positive and below 2^63, and at least the
    // sum of its children's counts, with that sum also below 2^63. For example, 9 over children 3
    // and 2 passes, but 3 over 2 and 2 fails.
    struct Case {
        const char *what;
        std::vector<StoredNode> nodes;
        bool valid;
    } cases[] = {
        {"consistent", {{0, 0, 5}, {1, 1, 3}, {2, 2, 3}, {1, 2, 2}}, true},
        {"root below its children", {{0, 0, 4}, {1, 1, 3}, {1, 2, 2}}, false},
        {"inner node below its children", {{0, 0, 9}, {1, 1, 3}, {2, 2, 2}, {2, 3, 2}}, false},
        {"an n-gram never counted", {{0, 0, 5}, {1, 1, 5}, {1, 2, 0}}, false},
        {"root never counted", {{0, 0, 0}}, false},
        {"lone root counted", {{0, 0, 1}}, true},
        {"a count of 2^63", {{0, 0, uint64_t{1} << 63}}, false},
        {"largest signed count", {{0, 0, INT64_MAX}, {1, 1, INT64_MAX}}, true},
        {"children summing past 2^63",
         {{0, 0, INT64_MAX}, {1, 1, uint64_t{1} << 62}, {1, 2, uint64_t{1} << 62}},
         false},
    };
    for (const Case &c : cases) {
        Count count;
        ASSERT_EQ(load(nq_test::count_file(c.nodes, 2), &count), NQ_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(nq_count_is_valid(count.get()), c.valid ? 1 : 0) << c.what;
    }
    // Counting no sequences leaves the root at 0, which the rule refuses.
    EXPECT_FALSE(nq_count_is_valid(count_of(set_.get(), {}).get()));
}

TEST_F(CountTest, MergeAddsTreesOfOneShapeAndRefusesOthersUntouched) {
    const Count c = count_of(set_.get(), kCounted);
    const Count zero = count_of(set_.get(), {});
    // Merging an all-zero tree of the same shape changes nothing.
    ASSERT_EQ(nq_count_merge(c.get(), zero.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(counts_of(c.get()), (std::vector<uint64_t>{5, 3, 2, 1, 2, 1}));
    // more counts {2, 0} and {1}: the root gets 2, node 2 and 2-0 get one each, and {1} stops at
    // the root. Added to c, that gives root 5+2=7, node 2 2+1=3 and 2-0 1+1=2, while more itself
    // stays as counted.
    const Count more = count_of(set_.get(), {{2, 0}, {1}});
    ASSERT_EQ(nq_count_merge(c.get(), more.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(counts_of(c.get()), (std::vector<uint64_t>{7, 3, 2, 1, 3, 2}));
    EXPECT_EQ(counts_of(more.get()), (std::vector<uint64_t>{2, 0, 0, 0, 1, 1}));

    Count huge;
    // huge has c's shape, and its fifth node in pre-order, node 2, holds UINT64_MAX - 2, so adding
    // c's 3 there passes 2^64 - 1.
    ASSERT_EQ(
        load(nq_test::count_file({{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {2, 3, 1}, {1, 3, UINT64_MAX - 2}, {2, 1, 1}}, 2),
             &huge),
        NQ_STATUS_SUCCESS);
    struct Case {
        const char *what;
        const nq_count_t *other;
    };
    const Gram wider = gram_of(2, abc_.get(), {{0, 1}, {0, 2}, {2, 0}, {2, 1}});
    const Gram renamed = gram_of(2, abc_.get(), {{0, 1}, {0, 2}, {1, 0}});
    const Count wider_count = count_of(wider.get(), {});
    const Count renamed_count = count_of(renamed.get(), {});
    const Case refused[] = {
        {"an extra leaf", wider_count.get()},
        {"another word in one place", renamed_count.get()},
        {"a sum past 2^64 - 1 in the last node checked but one", huge.get()},
    };
    // Each refusal must happen before any count is added: c keeps 7 3 2 1 3 2 after all three
    // attempts.
    for (const Case &r : refused) {
        EXPECT_EQ(nq_count_merge(c.get(), r.other), NQ_STATUS_INVALID_ARGUMENT) << r.what;
        EXPECT_EQ(counts_of(c.get()), (std::vector<uint64_t>{7, 3, 2, 1, 3, 2})) << r.what;
    }
}

TEST_F(CountTest, WordWidthFollowsTheLargestWord) {
    // Unigrams 0 and 1: m = 1 gives width 2.
    const Gram unigrams = gram_of(1, abc_.get(), {{0}, {1}});
    const Bytes file = saved(count_of(unigrams.get(), {{0}, {1}}).get());
    // The file holds an 8-byte header, three 8-byte counts (the root and two unigrams) and 8 bytes
    // after them.
    ASSERT_EQ(file.size(), 8u + 24u + 8u);
    EXPECT_EQ(nq_test::get_i32(file, 4), 2);
    EXPECT_EQ(nq_test::get_i32(file, 32), 0x34);
    EXPECT_EQ(nq_test::get_i32(file, 36), 0x24);

    // No n-grams: 24 bytes, width 1, and order 0 when read back.
    const Gram empty = gram_of(3, abc_.get(), {});
    Bytes expected = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    // None of the four sequences enters the empty set, so only the root is stored, with count 4.
    const Bytes root_only = saved(count_of(empty.get(), {{}, {1}, {2, 2}, {0}}).get());
    EXPECT_EQ(root_only, expected);
    Count back;
    ASSERT_EQ(load(root_only, &back), NQ_STATUS_SUCCESS);
    // The order is read back from the stored tree's depth, so the saved order 3 returns as 0.
    EXPECT_EQ(back->order, 0);

    // Widths at the edges; the largest id whose field fits 31 bits is 2^30.
    struct Case {
        int32_t m;
        int32_t b;
    } widths[] = {{0, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {8, 4}, {9, 5}, {16, 5}, {17, 6}, {32, 6}, {1 << 30, 31}};
    const Gram one = gram_of(1, abc_.get(), {{0}});
    for (const Case &w : widths) {
        const Count c = count_of(one.get(), {{0}});
        // The lone unigram's word id is set directly so the saver sees each largest id m; the
        // loader must give the id back unchanged.
        c->root->children[0]->word = w.m;
        const Bytes bytes = saved(c.get());
        EXPECT_EQ(nq_test::get_i32(bytes, 4), w.b) << w.m;
        Count read;
        ASSERT_EQ(load(bytes, &read), NQ_STATUS_SUCCESS) << w.m;
        EXPECT_EQ(read->root->children[0]->word, w.m);
    }
    const Count c = count_of(one.get(), {{0}});
    // An id one past the last id in the table is refused by the saver.
    c->root->children[0]->word = (1 << 30) + 1;
    const ScratchFile refused("wide");
    EXPECT_EQ(nq_count_save(c.get(), refused.path()), NQ_STATUS_INVALID_ARGUMENT);
}

TEST_F(CountTest, ShallowSetsAndSetsDeeperThanTheirOrder) {
    const Gram three = gram_of(3, abc_.get(), kSet);
    const Count c = count_of(three.get(), kCounted);
    // kSet holds only bigrams, so the tree saved from this order-3 set loads back with order 2 and
    // no longer equals the original.
    EXPECT_EQ(c->order, 3);
    Count back;
    ASSERT_EQ(load(saved(c.get()), &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(back->order, 2);
    EXPECT_FALSE(nq_count_is_equal(back.get(), c.get()));

    const Gram deep = gram_of(1, abc_.get(), kSet);
    nq_count_t *none = reinterpret_cast<nq_count_t *>(1);
    // An order-1 set that holds bigrams is deeper than its order, and nq_count_init refuses it and
    // sets out to nullptr.
    EXPECT_EQ(nq_count_init(deep.get(), &none), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

TEST_F(CountTest, MalformedFilesAreRefused) {
    const Bytes good = example_file();
    const auto with = [&](size_t at, int32_t v) { return nq_test::with_i32(good, at, v); };
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"n = 0", with(0, 0)},
        {"n < 0", with(0, -6)},
        {"n beyond the bytes", with(0, 0x7FFFFFFF)},
        {"width 0", with(4, 0)},
        {"width 32", with(4, 32)},
        {"width -1", with(4, -1)},
        {"more nodes than n",  // n = 2, then a shape of three nested nodes
         {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x02, 0, 0, 0}},
        {"a child with field 0", nq_test::count_file({{0, 0, 2}, {1, 0, 1}}, 2)},
        {"a root with a word", nq_test::count_file({{0, 1, 2}}, 2)},
        // The writer stores siblings strictly ascending.
        {"siblings 2, 0", nq_test::count_file({{0, 0, 9}, {1, 3, 4}, {1, 1, 2}}, 2)},
        {"a repeated sibling", nq_test::count_file({{0, 0, 9}, {1, 1, 2}, {2, 2, 1}, {1, 1, 5}, {2, 3, 2}}, 2)},
    };
    for (const Case &c : cases) {
        Count count;
        EXPECT_EQ(load(c.bytes, &count), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
    // Every proper prefix of a good file, down to no bytes at all, is refused as malformed.
    for (size_t size = 0; size < good.size(); ++size) {
        Count count;
        EXPECT_EQ(load(Bytes(good.begin(), good.begin() + size), &count), NQ_STATUS_INVALID_ARGUMENT) << size;
    }
    nq_count_t *none = reinterpret_cast<nq_count_t *>(1);
    EXPECT_EQ(nq_count_load("/nonexistent/counts", &none), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(none, nullptr);
}

TEST_F(CountTest, FullDiskIsAnIoError) {
    // /dev/full can be opened for writing but fails the writes, so the saver must report an I/O
    // error; systems without it skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(nq_count_save(count_of(set_.get(), kCounted).get(), "/dev/full"), NQ_STATUS_IO_ERROR);
}

TEST_F(CountTest, OrdersBeyondTheLimitAreNeitherWrittenNorRead) {
    const auto one = nq_test::lexicon_of({"a"});
    const std::vector<int32_t> zeros(NQ_LM_MAX_ORDER, 0);
    // A one-word set whose single chain runs exactly NQ_LM_MAX_ORDER deep still saves and loads
    // with that order.
    const Gram chain = gram_of(NQ_LM_MAX_ORDER, one.get(), {zeros});
    const Count c = count_of(chain.get(), {zeros});
    Count back;
    ASSERT_EQ(load(saved(c.get()), &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(back->order, NQ_LM_MAX_ORDER);
    EXPECT_TRUE(nq_count_is_equal(back.get(), c.get()));

    // One level more, made by hand: not saved, and the file not read.
    nq_test::deepen(c->root);
    const ScratchFile refused("deep");
    // A refused save writes nothing, so the file stays empty.
    EXPECT_EQ(nq_count_save(c.get(), refused.path()), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(refused.read().empty());
    // The loader refuses both a stored chain one level too deep and a chain far too deep.
    for (int32_t depth : {NQ_LM_MAX_ORDER + 1, 1000000}) {
        EXPECT_EQ(load(nq_test::count_file(nq_test::stored_chain(depth, 1), 1), &back), NQ_STATUS_INVALID_ARGUMENT)
            << depth;
    }
}

}  // namespace
