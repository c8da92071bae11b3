/*
 * Exercises the editable language-model trie, whose nodes live in parallel arrays of word ids,
 * forward and back-off costs, and first-child and next-sibling links, with node 0 as the root.
 * Blocks are written to scratch files, read by nq_kgram_load and compared either array by array
 * or, through linked_tree, as the pre-order tree the links describe, so that array order does not
 * matter. Stored bytes are negated costs, mapped by cost_of. Most cases round-trip: build a block,
 * load it, save it, then compare bytes, reload and check nq_kgram_is_equal, and hand the saved
 * block to the compact reader to confirm it reads the same nodes.
 */
#include "lm/kgram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lm/mgram.h"
#include "lm/ngram_writers.h"
#include "lm_test_util.h"
#include "util/owned.h"

namespace {

using nq_test::BlockNode;
using nq_test::build_block;
using nq_test::Bytes;
using nq_test::get_i32;
using nq_test::kLmExample;
using nq_test::put_i32;
using nq_test::ScratchFile;

using Kgram = nq::Owned<nq_kgram_t, nq_kgram_delete>;

nq_status_t load(const Bytes &bytes, Kgram *out) {
    const ScratchFile file("kgram.bin", bytes);
    // The non-null dummy lets the check below see that a failed load writes nullptr; it is cleared
    // again so the owner never takes the dummy, even if the load left it in place.
    nq_kgram_t *k = reinterpret_cast<nq_kgram_t *>(1);
    const nq_status_t status = nq_kgram_load(file.path(), &k);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(k, nullptr);
        k = nullptr;
    }
    out->reset(k);
    return status;
}

// On failure the expectation is recorded and an empty owner comes back, so callers ASSERT_TRUE
// before touching its arrays.
Kgram load_ok(const Bytes &bytes) {
    Kgram k;
    EXPECT_EQ(load(bytes, &k), NQ_STATUS_SUCCESS);
    return k;
}

// Writes through nq_kgram_save and returns the file's bytes, so block layouts can be compared byte
// for byte.
Bytes saved(const nq_kgram_t *k) {
    const ScratchFile file("saved.bin");
    EXPECT_EQ(nq_kgram_save(k, file.path()), NQ_STATUS_SUCCESS);
    return file.read();
}

// A stored byte is the negated cost; -128 has no int8_t negation, so it reads as 127. Example:
// stored -10 gives cost 10, and stored 127 gives -127.
int8_t cost_of(int8_t stored) { return stored == -128 ? int8_t{127} : static_cast<int8_t>(-stored); }

// The tree as its links give it, in pre-order: each node's parent (as a
// position in this list), word and cost bytes. Independent of array order.
std::vector<BlockNode> linked_tree(const nq_kgram_t *k) {
    std::vector<BlockNode> out;
    // An explicit stack rather than recursion; each entry pairs a node index with the position its
    // parent took in out, and the root starts with -1.
    std::vector<std::pair<int32_t, int32_t>> stack = {{0, -1}};  // node, parent position
    while (!stack.empty()) {
        const auto [i, parent] = stack.back();
        stack.pop_back();
        const auto at = static_cast<int32_t>(out.size());
        // forward fills the prob slot of BlockNode, so the result compares directly with as_costs
        // of a built list.
        out.push_back({parent, k->word[i], k->forward[i], k->backoff[i]});
        std::vector<int32_t> kids;
        for (int32_t c = k->first_child[i]; c >= 0; c = k->next_sibling[c]) kids.push_back(c);
        // Children are pushed in reverse so the first child is popped next, giving pre-order. For
        // kLmExample (root 0 with children 1 and 3, node 1 with child 2) the order is 0, 1, 2, 3
        // with parents -1, 0, 1, 0.
        for (auto c = kids.rbegin(); c != kids.rend(); ++c) stack.push_back({*c, at});
    }
    return out;
}

// The same list for stored nodes: costs in place of stored bytes.
std::vector<BlockNode> as_costs(std::vector<BlockNode> nodes) {
    // A node is inner when some entry names it as parent; only inner nodes have their back-off
    // compared as a cost, and leaves are expected to read 0 whatever their listed byte.
    std::vector<bool> inner(nodes.size(), false);
    for (const BlockNode &x : nodes) {
        if (x.parent >= 0) inner[static_cast<size_t>(x.parent)] = true;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].prob = cost_of(nodes[i].prob);
        nodes[i].backoff = inner[i] ? cost_of(nodes[i].backoff) : int8_t{0};
    }
    return nodes;
}

void expect_same_tree(const std::vector<BlockNode> &a, const std::vector<BlockNode> &b) {
    // Sizes are checked first, as a fatal check, so the loop never indexes past b; the streamed
    // index names the node that differs.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].parent, b[i].parent) << i;
        EXPECT_EQ(a[i].word, b[i].word) << i;
        EXPECT_EQ(a[i].prob, b[i].prob) << i;
        EXPECT_EQ(a[i].backoff, b[i].backoff) << i;
    }
}

std::vector<int32_t> root_words(const nq_kgram_t *k) {
    std::vector<int32_t> out;
    // Follows the root's sibling chain, so the result is in link order, not array order.
    for (int32_t c = k->first_child[0]; c >= 0; c = k->next_sibling[c]) out.push_back(k->word[c]);
    return out;
}

template <class T>
std::vector<T> array_of(const T *a, int32_t n) {
    return std::vector<T>(a, a + n);
}

TEST(KgramLoad, ExampleGivesLinkedArraysAndSavesBackItsBytes) {
    const Kgram k = load_ok(kLmExample);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->size, 4);
    // Index 0 is the root with word -1; its forward 127 is the stored -128 read through the cost
    // mapping, and only nodes 0 and 1 have children, so leaves 2 and 3 hold back-off 0.
    EXPECT_EQ(array_of(k->word, 4), (std::vector<int32_t>{-1, 0, 1, 1}));
    EXPECT_EQ(array_of(k->forward, 4), (std::vector<int8_t>{127, 3, 2, 4}));
    EXPECT_EQ(array_of(k->backoff, 4), (std::vector<int8_t>{3, 1, 0, 0}));
    EXPECT_EQ(array_of(k->first_child, 4), (std::vector<int32_t>{1, 2, -1, -1}));
    EXPECT_EQ(array_of(k->next_sibling, 4), (std::vector<int32_t>{-1, 3, -1, -1}));
    Bytes expected = kLmExample;
    expected[24] = 0x81;  // the stored -128 reads as cost 127 and goes back as -127
    EXPECT_EQ(saved(k.get()), expected);
}

// Saved blocks are the test's own layout of the same trie with the width the
// largest id needs; the compact reader takes them, node for node.
TEST(KgramLoad, SavedBlocksAreExactAndReadByTheCompactModel) {
    // A fixed seed, so the random trees are the same on every run.
    std::mt19937 rng(11);
    std::vector<std::vector<BlockNode>> trees = {
        {{-1, -1, -128, 0}},                                   // lone root: one-bit word fields
        {{-1, -1, -128, -7}, {0, 0, -1, 0}},                   // largest id 0
        {{-1, -1, 3, -128}, {0, 6, -128, 5}, {1, 2, 127, 0}},  // -128 bytes anywhere
    };
    for (int32_t n : {2, 17, 300}) trees.push_back(nq_test::random_tree(rng, n));
    for (const auto &nodes : trees) {
        // Built 20 bits wide, wider than any id here needs, so the save has to narrow the word
        // fields to the minimum width.
        const Kgram k = load_ok(build_block(nodes, 20));
        ASSERT_TRUE(k);
        expect_same_tree(linked_tree(k.get()), as_costs(nodes));
        int32_t largest = 0;
        std::vector<BlockNode> back = nodes;
        for (BlockNode &x : back) {
            largest = std::max(largest, x.word);
            // A stored -128 reads as cost 127, which is written back as -127, so the expected
            // block holds -127 there.
            if (x.prob == -128) x.prob = -127;
            if (x.backoff == -128) x.backoff = -127;
        }
        // The smallest width with 2^bits greater than largest + 1: largest 0 gives 1 bit, largest
        // 2 gives 2 bits since 4 > 3, and largest 3 gives 3 bits. largest starts at 0, so the
        // root's -1 never lowers it.
        int32_t bits = 1;
        while ((int64_t{1} << bits) <= largest + 1) ++bits;
        const Bytes block = saved(k.get());
        EXPECT_EQ(block, build_block(back, bits)) << nodes.size();

        const ScratchFile file("compact.bin", block);
        nq_mgram_t *raw = nullptr;
        ASSERT_EQ(nq_mgram_load(file.path(), &raw), NQ_STATUS_SUCCESS) << nodes.size();
        const nq_test::Mgram m(raw);
        // Compared index by index, so the editable arrays must keep the compact model's node
        // numbering, not just the same tree.
        for (int32_t i = 0; i < k->size; ++i) {
            EXPECT_EQ(nq_mgram_word(m.get(), i), k->word[i]);
            EXPECT_EQ(nq_mgram_forward(m.get(), i), k->forward[i]);
            EXPECT_EQ(nq_mgram_backoff(m.get(), i), k->backoff[i]);
        }
        // Reloading a saved model gives the same arrays.
        const Kgram again = load_ok(block);
        EXPECT_EQ(nq_kgram_is_equal(k.get(), again.get()), 1);
    }
}

TEST(KgramLoad, RefusesBadBlocks) {
    // Copies of kLmExample with one 32-bit header field overwritten; the byte length stays the
    // same.
    const auto with = [](size_t offset, int32_t value) {
        Bytes b = kLmExample;
        put_i32(b, offset, value);
        return b;
    };
    // Sets total and truncates to it, so the header agrees with the file and only the inner sizes
    // can fail: 27 stops one short of the probability bytes at 24 to 27, and 29 holds only the
    // first of the two back-off bytes from 28.
    const auto cut_to_total = [](int32_t total) {
        Bytes b = kLmExample;
        put_i32(b, 0, total);
        b.resize(static_cast<size_t>(total));
        return b;
    };
    Bytes all_entering = kLmExample;
    all_entering[20] = 0;  // every shape bit 0: more nodes than announced
    // Two nodes announced, with room for both, but the root closes at once.
    Bytes closes_early = build_block({{-1, -1, -1, -1}, {0, 0, -1, 0}}, 1);
    closes_early[20] = 0x02;
    const struct {
        const char *what;
        Bytes block;
    } cases[] = {
        {"shorter than the header", Bytes(kLmExample.begin(), kLmExample.begin() + 12)},
        {"shorter than its total", Bytes(kLmExample.begin(), kLmExample.end() - 1)},
        {"total of 16", with(0, 16)},
        {"no nodes", with(4, 0)},
        {"no leaves", with(8, 0)},
        {"word bits 0", with(12, 0)},
        {"word bits 32", with(12, 32)},
        {"total too small for the probability bytes", cut_to_total(27)},
        {"root closed before n nodes", closes_early},
        {"more nodes than announced", with(4, 3)},
        {"shape running past its bits", all_entering},
        {"back-off byte beyond total", cut_to_total(29)},
    };
    // Every case must give INVALID_ARGUMENT, and load itself checks that the output was set to
    // nullptr.
    for (const auto &c : cases) {
        Kgram k;
        EXPECT_EQ(load(c.block, &k), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
    // A path that cannot be opened is an I/O error, not a format error, and the dummy output is
    // still nulled.
    nq_kgram_t *k = reinterpret_cast<nq_kgram_t *>(1);
    EXPECT_EQ(nq_kgram_load("/nonexistent/kgram.bin", &k), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(k, nullptr);
}

TEST(KgramLoad, SiblingsMustStrictlyAscendAsTheCompactModelWantsThem) {
    // Words a b c d = 0 1 2 3. The editable model's reader and the compact
    // model's agree on every block, and a model loaded saves a block that
    // both read.
    const BlockNode root = {-1, -1, -128, -3};
    const struct {
        const char *what;
        std::vector<BlockNode> nodes;
        nq_status_t status;
    } cases[] = {
        {"unigrams d c c", {root, {0, 3, -5, 0}, {0, 2, -6, 0}, {0, 2, -7, 0}}, NQ_STATUS_INVALID_ARGUMENT},
        {"unigrams c c", {root, {0, 2, -6, 0}, {0, 2, -7, 0}}, NQ_STATUS_INVALID_ARGUMENT},
        {"unigrams d c", {root, {0, 3, -5, 0}, {0, 2, -6, 0}}, NQ_STATUS_INVALID_ARGUMENT},
        {"bigrams after a: c b", {root, {0, 0, -5, -1}, {1, 2, -6, 0}, {1, 1, -7, 0}, {0, 1, -6, 0}},
         NQ_STATUS_INVALID_ARGUMENT},
        {"unigrams c d", {root, {0, 2, -6, 0}, {0, 3, -5, 0}}, NQ_STATUS_SUCCESS},
        {"bigrams after a: b c, after b: a", {root, {0, 0, -5, -1}, {1, 1, -7, 0}, {1, 2, -6, 0}, {0, 1, -6, -2},
                                               {4, 0, -3, 0}}, NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        // Each block goes to both readers, which must give the case's status.
        const Bytes block = build_block(c.nodes, 3);
        Kgram k;
        EXPECT_EQ(load(block, &k), c.status) << c.what;
        const ScratchFile file("block.bin", block);
        nq_mgram_t *m = nullptr;
        EXPECT_EQ(nq_mgram_load(file.path(), &m), c.status) << c.what;
        nq_mgram_delete(m);
        // On refusal there is nothing to save; otherwise the saved block must be one the compact
        // reader takes.
        if (!k) continue;
        const ScratchFile out("saved.bin");
        ASSERT_EQ(nq_kgram_save(k.get(), out.path()), NQ_STATUS_SUCCESS) << c.what;
        ASSERT_EQ(nq_mgram_load(out.path(), &m), NQ_STATUS_SUCCESS) << c.what;
        nq_mgram_delete(m);
    }

    // A model put together out of order by hand is not written: its block
    // would be refused.
    Kgram k = load_ok(build_block(cases[4].nodes, 3));
    // Swapping the two unigram words of "unigrams c d" leaves d before c, a descent that save
    // refuses without leaving any bytes in the file.
    std::swap(k->word[1], k->word[2]);
    const ScratchFile out("refused.bin");
    EXPECT_EQ(nq_kgram_save(k.get(), out.path()), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(out.read().empty());
    // Both unigrams now carry d, a repeat rather than a descent, which is refused the same way.
    k->word[2] = k->word[1];
    EXPECT_EQ(nq_kgram_save(k.get(), out.path()), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(out.read().empty());
}

TEST(KgramLoad, EveryTruncationGivesAStatus) {
    for (size_t len = 0; len < kLmExample.size(); ++len) {
        Bytes cut(kLmExample.begin(), kLmExample.begin() + static_cast<ptrdiff_t>(len));
        Kgram k;
        // Every proper prefix, the empty file included, is refused.
        EXPECT_EQ(load(cut, &k), NQ_STATUS_INVALID_ARGUMENT) << len;
        // The same bytes claiming to be a whole block.
        if (len >= 16) {
            // With total rewritten to the cut length, once the 16 header bytes are present, the
            // header no longer gives the cut away, so the refusal must come from the bounds inside
            // the block.
            put_i32(cut, 0, static_cast<int32_t>(len));
            EXPECT_EQ(load(cut, &k), NQ_STATUS_INVALID_ARGUMENT) << len;
        }
    }
}

// Whatever is accepted is a sound tree that saves and reads back the same.
TEST(KgramLoad, RandomCorruptionsGiveAStatusAndOnlySoundModels) {
    std::mt19937 rng(5);
    // Alternates the fixed example with a 50-node random tree built 6 bits wide, so corruptions
    // hit both a tiny and a larger block.
    const Bytes sources[] = {kLmExample, build_block(nq_test::random_tree(rng, 50), 6)};
    for (int iter = 0; iter < 600; ++iter) {
        Bytes block = sources[iter % 2];
        // One to three single-bit flips at random positions.
        for (int f = 1 + static_cast<int>(rng() % 3); f > 0; --f) {
            block[rng() % block.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Kgram k;
        const nq_status_t status = load(block, &k);
        // Any other status fails the test; a refusal moves on to the next round.
        ASSERT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_INVALID_ARGUMENT) << status;
        if (status != NQ_STATUS_SUCCESS) continue;
        // An accepted model must be a tree whose links from the root reach as many nodes as size
        // counts, and whose save reloads to equal arrays.
        EXPECT_EQ(linked_tree(k.get()).size(), static_cast<size_t>(k->size));
        const Kgram again = load_ok(saved(k.get()));
        ASSERT_TRUE(again);
        EXPECT_EQ(nq_kgram_is_equal(k.get(), again.get()), 1);
    }
}

TEST(KgramLoad, ChainsAsDeepAsTheOrderLimitAndNoDeeper) {
    const auto chain = [](int32_t levels) {
        std::vector<BlockNode> nodes(static_cast<size_t>(levels) + 1);
        // Node i hangs under node i - 1, so the chain has one node per level below the root; word
        // ids cycle through 0 to 4.
        for (int32_t i = 0; i <= levels; ++i) nodes[static_cast<size_t>(i)] = {i - 1, i == 0 ? -1 : i % 5, -1, -2};
        return build_block(nodes, 3);
    };
    // A chain exactly NQ_LM_MAX_ORDER levels deep loads and saves back to the same bytes.
    const Bytes block = chain(NQ_LM_MAX_ORDER);
    const Kgram k = load_ok(block);
    ASSERT_TRUE(k);
    // The deepest link: the last node, at depth NQ_LM_MAX_ORDER, is the first child of its
    // predecessor.
    EXPECT_EQ(k->first_child[NQ_LM_MAX_ORDER - 1], NQ_LM_MAX_ORDER);
    EXPECT_EQ(saved(k.get()), block);
    // One level more, or a chain deep enough that one call frame per level
    // would exhaust the stack: refused as the walk passes the limit.
    for (int32_t levels : {NQ_LM_MAX_ORDER + 1, 1000000}) {
        Kgram deep;
        EXPECT_EQ(load(chain(levels), &deep), NQ_STATUS_INVALID_ARGUMENT) << levels;
    }
}

// The loader's walk on its own: a subtree read at given positions, and every
// position that would leave the block's arrays refused.
TEST(KgramLoadHelper, ReadsASubtreeAndChecksEveryBound) {
    // Copied into 32-bit words so that the block starts at a 4-byte-aligned address for the
    // pointer casts below.
    std::vector<uint32_t> aligned((kLmExample.size() + 3) / 4);
    std::memcpy(aligned.data(), kLmExample.data(), kLmExample.size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(aligned.data());
    // The sections of kLmExample: word fields at 16, shape bits at 20, probability bytes at 24 and
    // back-off bytes at 28.
    const auto *fields = reinterpret_cast<const nq_bit_field_t *>(bytes + 16);
    const auto *shape = reinterpret_cast<const nq_bit_field_t *>(bytes + 20);
    const auto *prob = reinterpret_cast<const int8_t *>(bytes + 24);
    const auto *backoff = reinterpret_cast<const int8_t *>(bytes + 28);

    struct Positions {
        // Cursor values for the helper: the parent, the node index, the word field, the
        // probability byte and the back-off byte, how many back-off bytes exist, and the shape
        // bit.
        int32_t parent, node, word, forward, backoff_size, backoff;
        int64_t shape;
    };
    // last_child starts zeroed on each call; the cursors are passed by address, and the advanced
    // copy is returned with the status.
    const auto run = [&](Positions p, nq_kgram_t *k) {
        int32_t last_child[4] = {};
        const nq_status_t status =
            nq_kgram_load_helper(k, last_child, p.parent, &p.node, fields, 2, &p.word, prob, &p.forward, backoff,
                                 p.backoff_size, &p.backoff, shape, &p.shape);
        return std::make_pair(status, p);
    };
    int32_t word[4], first[4], next[4];
    int8_t forward[4], back[4];
    nq_kgram_t k = {4, word, forward, back, first, next};
    // The root starts with no children, so the helper's linking of a under it shows in first[0].
    first[0] = -1;
    // Node a (1) and its child a b (2), under the root: a's entering bit is 1.
    const auto [status, after] = run({0, 1, 1, 1, 2, 1, 2}, &k);
    ASSERT_EQ(status, NQ_STATUS_SUCCESS);
    // Two nodes are read: the node, word and probability cursors each move by two, the back-off
    // cursor by one since only a has a child, and the shape cursor by three bits.
    EXPECT_EQ(after.node, 3);
    EXPECT_EQ(after.word, 3);
    EXPECT_EQ(after.forward, 3);
    EXPECT_EQ(after.backoff, 2);
    EXPECT_EQ(after.shape, 5);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 2);
    EXPECT_EQ(word[1], 0);
    EXPECT_EQ(word[2], 1);
    EXPECT_EQ(back[1], 1);

    // Each case puts one cursor at or past its end, or names a parent after the node being read.
    const struct {
        const char *what;
        Positions p;
    } bad[] = {
        {"no back-off bytes held", {-1, 0, 0, 0, 0, 0, 1}},
        {"back-off bytes run out", {-1, 0, 0, 0, 1, 0, 1}},
        {"word fields run out", {-1, 0, 1, 0, 2, 0, 1}},
        {"probability bytes run out", {-1, 0, 0, 1, 2, 0, 1}},
        {"node position beyond the size", {-1, 4, 0, 0, 2, 0, 1}},
        {"shape position beyond the bits", {0, 1, 0, 0, 2, 0, 8}},
        {"parent not read yet", {2, 1, 1, 1, 2, 1, 2}},
    };
    for (const auto &c : bad) {
        // Cleared so that each case starts from a root without children.
        first[0] = -1;
        EXPECT_EQ(run(c.p, &k).first, NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
}

TEST(KgramSave, FailedWritesAreIoErrors) {
    const Kgram k = load_ok(kLmExample);
    EXPECT_EQ(nq_kgram_save(k.get(), "/nonexistent/kgram.bin"), NQ_STATUS_IO_ERROR);
    // /dev/full accepts the open but fails the writes; the check only runs where it can be opened.
    if (FILE *full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        EXPECT_EQ(nq_kgram_save(k.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
    }
}

// Root (back-off cost 3) with unigrams b, d, f over the lexicon b, d, f, and
// the bigram b d. m = 2 unigrams after the first: 1000 / 2 costs
// -8 log10 500 = -21.6, so a new word costs 3 - 21 = -18.
const std::vector<BlockNode> kBdf = {
    {-1, -1, -128, -3}, {0, 0, -10, -1}, {1, 1, -5, 0}, {0, 1, -12, 0}, {0, 2, -20, 0},
};

TEST(KgramAddWords, NewUnigramsKeepTheRootListAscending) {
    const struct {
        std::vector<std::string> words;
        std::vector<int32_t> root;  // word ids of the root's list after the call
        int equal_after_reload;     // only when no new word goes before an old one
    } cases[] = {
        {{"a", "b", "d", "f"}, {0, 1, 2, 3}, 0},  // before the first unigram: the new head
        {{"b", "c", "d", "f"}, {0, 1, 2, 3}, 0},
        {{"b", "d", "f", "g"}, {0, 1, 2, 3}, 1},
        {{"a", "b", "c", "d", "e", "f", "g"}, {0, 1, 2, 3, 4, 5, 6}, 0},
    };
    const nq_test::Lexicon old_lexicon = nq_test::lexicon_of({"b", "d", "f"});
    for (const auto &c : cases) {
        const nq_test::Lexicon new_lexicon = nq_test::lexicon_of(c.words);
        const Kgram k = load_ok(build_block(kBdf, 2));
        ASSERT_EQ(nq_kgram_add_words(k.get(), old_lexicon.get(), new_lexicon.get()), NQ_STATUS_SUCCESS);
        // Each case keeps b, d and f and adds the rest, so the model must gain one node per added
        // word.
        const auto added = static_cast<int32_t>(c.words.size()) - 3;
        ASSERT_EQ(k->size, 5 + added);
        EXPECT_EQ(root_words(k.get()), c.root) << c.words.size();
        // Old nodes keep their places and costs under their new ids; new
        // ones follow them, leaves costing -18.
        const int32_t b = nq_lexicon_encode(new_lexicon.get(), "b");
        const int32_t d = nq_lexicon_encode(new_lexicon.get(), "d");
        EXPECT_EQ(array_of(k->word, 5), (std::vector<int32_t>{-1, b, d, d, nq_lexicon_encode(new_lexicon.get(), "f")}));
        EXPECT_EQ(array_of(k->forward, 5), (std::vector<int8_t>{127, 10, 5, 12, 20}));
        EXPECT_EQ(array_of(k->backoff, 5), (std::vector<int8_t>{3, 1, 0, 0, 0}));
        EXPECT_EQ(k->first_child[1], 2);
        // New nodes take indices from 5 on and are leaves priced as worked out above kBdf, for
        // words the old lexicon lacks.
        for (int32_t s = 5; s < k->size; ++s) {
            EXPECT_EQ(k->forward[s], -18);
            EXPECT_EQ(k->backoff[s], 0);
            EXPECT_EQ(k->first_child[s], -1);
            EXPECT_EQ(nq_lexicon_encode(old_lexicon.get(), nq_lexicon_decode(new_lexicon.get(), k->word[s])), -1);
        }

        // Saved and read again: the same tree, now in pre-order, so not equal
        // where a new node went in front of an old one; the compact reader,
        // which refuses unsorted runs, takes it.
        const Bytes block = saved(k.get());
        const Kgram again = load_ok(block);
        ASSERT_TRUE(again);
        expect_same_tree(linked_tree(again.get()), linked_tree(k.get()));
        EXPECT_EQ(nq_kgram_is_equal(again.get(), k.get()), c.equal_after_reload);
        const ScratchFile file("compact.bin", block);
        nq_mgram_t *m = nullptr;
        EXPECT_EQ(nq_mgram_load(file.path(), &m), NQ_STATUS_SUCCESS);
        nq_mgram_delete(m);
    }
}

std::vector<std::string> numbered_words(int32_t count) {
    std::vector<std::string> words;
    // Zero padding makes byte order follow numeric order, so the words come out ascending; 16
    // bytes hold w, seven digits and the NUL for counts below ten million.
    char text[16];
    for (int32_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "w%07d", i);
        words.emplace_back(text);
    }
    return words;
}

TEST(KgramAddWords, NewWordCostIsTheRootBackOffPlusTheTermOfM) {
    const struct {
        int32_t m;
        int8_t root_backoff;  // cost
        int8_t cost;
    } cases[] = {
        {1, 0, -24},        {10, 0, -16},    {1000, 3, 3},
        {100000, 0, 16},    {123456, 0, 16}, {1, -110, -128},  // saturated at the bottom
        {123456, 120, 127},                                    // and at the top
    };
    for (const auto &c : cases) {
        // A root with back-off cost root_backoff, stored negated, and unigrams 0 to m, that is, m
        // after the first.
        std::vector<BlockNode> nodes = {{-1, -1, -128, static_cast<int8_t>(-c.root_backoff)}};
        for (int32_t w = 0; w <= c.m; ++w) nodes.push_back({0, w, -1, 0});
        const Kgram k = load_ok(build_block(nodes, 17));
        std::vector<std::string> words = numbered_words(c.m + 1);
        const nq_test::Lexicon old_lexicon = nq_test::lexicon_of(words);
        // x sorts after every w word, so it takes the last id and its node lands at index m + 2.
        words.push_back("x");
        const nq_test::Lexicon new_lexicon = nq_test::lexicon_of(words);
        ASSERT_EQ(nq_kgram_add_words(k.get(), old_lexicon.get(), new_lexicon.get()), NQ_STATUS_SUCCESS);
        // Examples: m = 10 gives 1000 / 10 = 100 and -8 log10 100 = -16; m = 1000 gives 0, so the
        // cost is the root back-off 3; m = 123456 gives 16.7, kept as 16; root -110 with m = 1
        // gives -134, held at -128, and 120 + 16 = 136 is held at 127.
        EXPECT_EQ(k->forward[c.m + 2], c.cost) << c.m << " " << int{c.root_backoff};
        // The root's own back-off stays as it was.
        EXPECT_EQ(k->backoff[0], c.root_backoff);
    }
}

TEST(KgramAddWords, EqualSizesAndRefusedCallsLeaveTheModelAsItWas) {
    const nq_test::Lexicon bdf = nq_test::lexicon_of({"b", "d", "f"});
    const std::vector<BlockNode> lone_root = {{-1, -1, -128, 0}};
    const std::vector<BlockNode> one_unigram = {{-1, -1, -128, -3}, {0, 1, -10, -1}, {1, 0, -5, 0}};
    const std::vector<BlockNode> id_beyond = {{-1, -1, -128, -3}, {0, 0, -10, 0}, {0, 3, -12, 0}};
    const struct {
        const char *what;
        std::vector<BlockNode> nodes;
        std::vector<std::string> new_words;
        nq_status_t status;
    } cases[] = {
        {"equal sizes, other words", kBdf, {"x", "y", "z"}, NQ_STATUS_SUCCESS},
        {"new lexicon smaller", kBdf, {"b", "d"}, NQ_STATUS_INVALID_ARGUMENT},
        {"an old word missing", kBdf, {"a", "b", "c", "d"}, NQ_STATUS_INVALID_ARGUMENT},
        {"root without children", lone_root, {"a", "b", "d", "f"}, NQ_STATUS_INVALID_ARGUMENT},
        // m = 0 unigrams after the first: 1000 / 0 has no price to give.
        {"a single unigram", one_unigram, {"b", "c", "d", "f"}, NQ_STATUS_INVALID_ARGUMENT},
        {"id outside the old lexicon", id_beyond, {"b", "c", "d", "f"}, NQ_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        const Bytes block = build_block(c.nodes, 3);
        const Kgram k = load_ok(block);
        // A second load of the same block is the reference the called model is compared against.
        const Kgram before = load_ok(block);
        const nq_test::Lexicon new_lexicon = nq_test::lexicon_of(c.new_words);
        EXPECT_EQ(nq_kgram_add_words(k.get(), bdf.get(), new_lexicon.get()), c.status) << c.what;
        // Equal afterwards in every case, the successful equal-size call included.
        EXPECT_EQ(nq_kgram_is_equal(k.get(), before.get()), 1) << c.what;
    }
}

TEST(KgramBoostWords, LowersListedUnigramsBySixteenDownToZero) {
    // Unigrams 0..4 with costs 10, 40, 127, 2, and -128 (stored 127); the
    // bigram 0 -> 1 costs 30.
    const std::vector<BlockNode> nodes = {
        {-1, -1, -128, -3}, {0, 0, -10, -1}, {1, 1, -30, 0}, {0, 1, -40, 0},
        {0, 2, -128, 0},    {0, 3, -2, 0},   {0, 4, 127, 0},
    };
    const struct {
        std::vector<int32_t> ids;
        std::vector<int8_t> forward;
    } cases[] = {
        {{}, {127, 10, 30, 40, 127, 2, -127}},
        {{0, 1, 1, 1}, {127, 0, 30, 24, 127, 2, -127}},  // listed thrice, boosted once
        {{2, 4, 3, 7}, {127, 10, 30, 40, 111, 0, 0}},
    };
    // Takes 16 off the cost of each listed unigram, once however often it is listed, and never
    // below 0: 10 gives 0, 40 gives 24, 127 gives 111, 2 gives 0, and cost -127 also comes out 0.
    // The bigram costing 30 keeps its cost though its word 1 is listed, and id 7, found in no
    // unigram, changes nothing.
    for (const auto &c : cases) {
        const Kgram k = load_ok(build_block(nodes, 3));
        ASSERT_EQ(nq_kgram_boost_words(k.get(), c.ids.data(), static_cast<int32_t>(c.ids.size())), NQ_STATUS_SUCCESS);
        EXPECT_EQ(array_of(k->forward, k->size), c.forward) << testing::PrintToString(c.ids);
        // Back-offs are untouched by boosting.
        EXPECT_EQ(array_of(k->backoff, k->size), (std::vector<int8_t>{3, 1, 0, 0, 0, 0, 0}));
    }
}

TEST(KgramIsEqual, EveryArrayAndTheSizeCount) {
    const Kgram a = load_ok(kLmExample);
    const Kgram b = load_ok(kLmExample);
    EXPECT_EQ(nq_kgram_is_equal(a.get(), b.get()), 1);
    const struct {
        const char *what;
        void (*change)(nq_kgram_t *);
    } cases[] = {
        {"size", [](nq_kgram_t *k) { k->size = 3; }},
        {"word", [](nq_kgram_t *k) { k->word[3] = 0; }},
        {"forward", [](nq_kgram_t *k) { k->forward[2] = 1; }},
        {"backoff", [](nq_kgram_t *k) { k->backoff[0] = 0; }},
        {"first child", [](nq_kgram_t *k) { k->first_child[0] = 3; }},
        {"next sibling", [](nq_kgram_t *k) { k->next_sibling[3] = 1; }},
    };
    // Each change alters one field of a fresh copy, which must then be unequal to a.
    for (const auto &c : cases) {
        const Kgram changed = load_ok(kLmExample);
        c.change(changed.get());
        EXPECT_EQ(nq_kgram_is_equal(a.get(), changed.get()), 0) << c.what;
    }
    // Two empty models with null arrays compare equal.
    nq_kgram_t empty_a = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
    nq_kgram_t empty_b = empty_a;
    EXPECT_EQ(nq_kgram_is_equal(&empty_a, &empty_b), 1);
}

}  // namespace

// An estimated model written as a block and read back is equivalent to it;
// each cost byte may be off by one unit, not two.
TEST(KgramIsEquivalent, WithinOneCostUnitOfTheEstimatedModel) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c"});
    // Probabilities on whole cost units: 0.1 is cost 8, 0.01 cost 16.
    const nq_test::Ngram ngram =
        nq_test::ngram_of(lexicon.get(), 2, 0.1, {{{0}, 0.1, 0.01}, {{0, 2}, 0.01, 1.0}, {{2}, 0.1, 1.0}});
    // The estimated model is written by its own writer, and every case loads a fresh copy of that
    // block.
    const ScratchFile file("estimated.lm");
    ASSERT_EQ(nq_ngram_save(ngram.get(), file.path()), NQ_STATUS_SUCCESS);
    const Bytes block = file.read();
    // Nodes in pre-order: root, a, a c, c.
    const struct {
        const char *what;
        void (*change)(nq_kgram_t *);
        int equivalent;
    } cases[] = {
        {"as written", [](nq_kgram_t *) {}, 1},
        {"probability one unit up", [](nq_kgram_t *k) { ++k->forward[1]; }, 1},
        {"probability one unit down", [](nq_kgram_t *k) { --k->forward[2]; }, 1},
        {"back-off one unit down", [](nq_kgram_t *k) { --k->backoff[1]; }, 1},
        {"probability two units up", [](nq_kgram_t *k) { k->forward[3] += 2; }, 0},
        {"back-off two units down", [](nq_kgram_t *k) { k->backoff[0] -= 2; }, 0},
        {"an estimated 0 needs the cost 127", [](nq_kgram_t *k) { k->forward[0] = 126; }, 0},
        {"another word", [](nq_kgram_t *k) { k->word[2] = 1; }, 0},
        {"a child missing", [](nq_kgram_t *k) { k->first_child[1] = -1; }, 0},
        {"children in another order",
         [](nq_kgram_t *k) {
             // c becomes the root's first child with a after it: the same nodes in a sibling order
             // the written model does not have.
             k->first_child[0] = 3;
             k->next_sibling[3] = 1;
             k->next_sibling[1] = -1;
         },
         0},
    };
    for (const auto &c : cases) {
        const Kgram k = load_ok(block);
        ASSERT_TRUE(k);
        // The root's probability reads as cost 127 before any change.
        EXPECT_EQ(k->forward[0], 127);
        c.change(k.get());
        // 1 when every cost is within one unit and the tree matches, 0 otherwise.
        EXPECT_EQ(nq_kgram_is_equivalent(k.get(), ngram.get()), c.equivalent) << c.what;
    }
}
