/*
 * Tests the nq::word_tree helpers on a small node type. The cases cover insertion that keeps each
 * node's children in strictly ascending word order, lookup by word and place, removal by index,
 * and a walk with enter and leave callbacks whose enter answer can stop descent. They also cover
 * build and store between a node tree and its stored form: shape bits plus one field of fixed
 * width per node. Tree owns a root made with word -1, and build releases the root it replaces.
 * Further cases cover a failed node creation, refused shapes, a million-node chain and a bushy
 * tree for the sanitizer build.
 */
#include "lm/word_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lm_test_util.h"

namespace {

namespace wt = nq::word_tree;

// The node layout the word_tree templates work on. payload holds whatever a build callback stores
// there, here the node's pre-order index.
struct TNode {
    int32_t word;
    int32_t num_children;
    int32_t payload;
    TNode **children;
};

// The creation callback passed to insert and build. A callback that returns null is how the
// failure case forces NQ_STATUS_OUT_OF_MEMORY.
TNode *make(int32_t word) { return wt::make<TNode>(word); }

struct Tree {
    TNode *root = make(-1);
    ~Tree() {
        // A null root is skipped because build nulls the root before reading, and a refused build
        // leaves it null.
        if (root != nullptr) wt::release(root);
    }
};

std::vector<int32_t> words_of(const TNode *node) {
    std::vector<int32_t> out;
    for (int32_t k = 0; k < node->num_children; ++k) out.push_back(node->children[k]->word);
    return out;
}

// Pre-order "word(children...)" rendering, written with the library's walk.
std::string render(TNode *root) {
    std::string out;
    // The enter callback returns true to descend into every node, and the leave callback closes a
    // node's bracket after its children. walk's result must be true.
    EXPECT_TRUE(wt::walk(
        root,
        [&](TNode *n, int32_t) {
            out += std::to_string(n->word) + "(";
            return true;
        },
        [&](TNode *, int32_t) { out += ")"; }));
    return out;
}

TEST(WordTree, InsertKeepsChildrenStrictlyAscending) {
    Tree t;
    TNode *c = nullptr;
    bool inserted = false;
    // The repeated 1 and 9 are found, not added, which leaves six children in ascending order.
    for (int32_t w : {5, 1, 9, 3, 1, 7, 0, 9}) ASSERT_EQ(wt::insert(t.root, w, make, &c, &inserted), NQ_STATUS_SUCCESS);
    EXPECT_EQ(words_of(t.root), (std::vector<int32_t>{0, 1, 3, 5, 7, 9}));
    // A present word is found, not added.
    ASSERT_EQ(wt::insert(t.root, 3, make, &c, &inserted), NQ_STATUS_SUCCESS);
    EXPECT_FALSE(inserted);
    // 3 sits at index 2 of {0,1,3,5,7,9}, and c points to that existing child.
    EXPECT_EQ(c, t.root->children[2]);
    // Absent words below, between and above the stored ones all find -1.
    for (int32_t w : {-1, 2, 4, 10}) EXPECT_EQ(wt::find(t.root, w), -1) << w;
    for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(wt::find(t.root, t.root->children[k]->word), k);

    // Removal closes the gap in order and releases the array at zero.
    wt::remove(t.root, 0);
    wt::remove(t.root, 2);
    EXPECT_EQ(words_of(t.root), (std::vector<int32_t>{1, 3, 7, 9}));
    while (t.root->num_children > 0) wt::remove(t.root, t.root->num_children - 1);
    EXPECT_EQ(t.root->children, nullptr);
}

TEST(WordTree, LocateGivesThePlaceOfAWordFromAnyStart) {
    Tree t;
    TNode *c = nullptr;
    for (int32_t w : {2, 4, 6, 8, 10, 12, 14}) ASSERT_EQ(wt::insert(t.root, w, make, &c), NQ_STATUS_SUCCESS);
    struct Case {
        int32_t word;
        int32_t from;
        int32_t at;
        bool found;
    } cases[] = {
        {1, 0, 0, false},  {2, 0, 0, true},  {3, 0, 1, false},  {8, 0, 3, true},
        {13, 0, 6, false}, {14, 0, 6, true}, {15, 0, 7, false}, {8, 3, 3, true},
        {9, 3, 4, false},  {14, 5, 6, true}, {15, 6, 7, false}, {14, 7, 7, false},  // nothing left to search
    };
    for (const Case &k : cases) {
        // at is where the word is, or where it would go, searching from index from. For example, 3
        // from 0 lands at 1, before 4, and 15 lands at 7, past the seventh child. With from = 7
        // nothing is left to search, so the result is 7, not found.
        const wt::Place place = wt::locate(t.root, k.word, k.from);
        EXPECT_EQ(place.at, k.at) << k.word << " from " << k.from;
        EXPECT_EQ(place.found, k.found) << k.word << " from " << k.from;
    }
    Tree empty;
    // With no children, locate gives place 0, not found.
    EXPECT_EQ(wt::locate(empty.root, 3).at, 0);
    EXPECT_FALSE(wt::locate(empty.root, 3).found);
}

TEST(WordTree, FailedCreationLeavesChildrenAsTheyWere) {
    Tree t;
    TNode *c = nullptr;
    ASSERT_EQ(wt::insert(t.root, 4, make, &c), NQ_STATUS_SUCCESS);
    // The array pointer before the failing insert. Comparing it afterwards shows the array was
    // neither grown nor replaced.
    TNode **before = t.root->children;
    EXPECT_EQ(wt::insert(
                  t.root, 2, [](int32_t) -> TNode * { return nullptr; }, &c),
              NQ_STATUS_OUT_OF_MEMORY);
    // The out child is set to null when creation fails.
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(t.root->children, before);
    EXPECT_EQ(words_of(t.root), (std::vector<int32_t>{4}));
}

TEST(WordTree, DeepChainsAndWideNodesWalkAndReleaseWithoutRecursion) {
    // A million-node chain: recursion would overflow the call stack.
    Tree chain;
    TNode *node = chain.root;
    // Each insert writes the new child into node, so the next word goes one level lower. Any word
    // serves, since every node gets one child.
    for (int32_t i = 0; i < 1000000; ++i) ASSERT_EQ(wt::insert(node, i % 7, make, &node), NQ_STATUS_SUCCESS);
    int32_t deepest = 0;
    int64_t visited = 0;
    ASSERT_TRUE(wt::walk(chain.root, [&](TNode *, int32_t depth) {
        ++visited;
        if (depth > deepest) deepest = depth;
        return true;
    }));
    // The count is one million inserted nodes plus the root, and depth counts from 0 at the root.
    EXPECT_EQ(visited, 1000001);
    EXPECT_EQ(deepest, 1000000);
    // Comparing the chain with itself, with a callback that accepts every pair, gives 1.
    EXPECT_EQ(wt::same_shape(chain.root, chain.root, [](TNode *, TNode *) { return true; }), 1);

    // Bushy tree: release must reach every node (the sanitizer build checks leaks).
    Tree bush;
    for (int32_t a = 0; a < 50; ++a) {
        TNode *x = nullptr;
        ASSERT_EQ(wt::insert(bush.root, a, make, &x), NQ_STATUS_SUCCESS);
        // Child a gets a % 5 children, words 0 upward, and each of those has one child with word
        // 3.
        for (int32_t b = 0; b < a % 5; ++b) {
            TNode *y = nullptr;
            ASSERT_EQ(wt::insert(x, b, make, &y), NQ_STATUS_SUCCESS);
            TNode *z = nullptr;
            ASSERT_EQ(wt::insert(y, 3, make, &z), NQ_STATUS_SUCCESS);
        }
    }
    // Index 4 is word 4, which has four children that each have a child, so removal has three
    // levels to release.
    wt::remove(bush.root, 4);  // a subtree with children of its own
    EXPECT_EQ(bush.root->num_children, 49);
}

TEST(WordTree, WalkCanStopDescending) {
    Tree t;
    TNode *a = nullptr;
    TNode *b = nullptr;
    ASSERT_EQ(wt::insert(t.root, 1, make, &a), NQ_STATUS_SUCCESS);
    ASSERT_EQ(wt::insert(a, 2, make, &b), NQ_STATUS_SUCCESS);
    ASSERT_EQ(wt::insert(t.root, 3, make, &b), NQ_STATUS_SUCCESS);
    EXPECT_EQ(render(t.root), "-1(1(2())3())");
    std::vector<int32_t> seen;
    ASSERT_TRUE(wt::walk(t.root, [&](TNode *n, int32_t depth) {
        seen.push_back(n->word);
        // Descends only from depth 0: the root's children 1 and 3 are entered, but 2, below 1, is
        // never reached.
        return depth < 1;
    }));
    EXPECT_EQ(seen, (std::vector<int32_t>{-1, 1, 3}));
}

// The stored form: shape bits and fields of width b, id + 1 per node.
struct Stored {
    nq_test::Bytes shape;
    nq_test::Bytes fields;
};

Stored stored(const std::string &bits, const std::vector<uint32_t> &fields, int32_t b) {
    // Packs field i's b bits from bit i*b upward, lowest bit first, into bytes padded to whole
    // 32-bit words. With width 31, field 1 spans bits 31 to 61 and so crosses a word boundary.
    Stored s{nq_test::shape_words(bits), nq_test::Bytes(((fields.size() * b + 31) / 32) * 4, 0)};
    for (size_t i = 0; i < fields.size(); ++i) {
        for (int32_t j = 0; j < b; ++j) {
            if ((fields[i] >> j) & 1) {
                const size_t bit = i * b + j;
                s.fields[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
        }
    }
    return s;
}

// Replaces t's root with the tree built from s, given n nodes, width b and depth limit max_depth.
// The callback records each node's pre-order index in payload, and depth receives the deepest
// level built.
nq_status_t build(const Stored &s, int32_t n, int32_t b, Tree *t, int32_t *depth, int32_t max_depth = 3) {
    // Released and nulled first, so a refused build can be shown to leave the root null.
    wt::release(t->root);
    t->root = nullptr;
    nq_test::Exact shape(s.shape);
    nq_test::Exact fields(s.fields);
    nq_word_tree_reader_t reader;
    nq_word_tree_reader_init(&reader, shape.data.get(), fields.data.get(), b, n);
    const nq_status_t status = wt::build<TNode>(
        &reader, max_depth, make, make,
        [](TNode *node, const nq_tree_shape_node_t &at, int32_t) {
            node->payload = at.index;
            return NQ_STATUS_SUCCESS;
        },
        &t->root, depth);
    nq_word_tree_reader_delete(&reader);
    return status;
}

TEST(WordTree, BuildReadsAscendingSiblingsUpToTheDepthLimit) {
    struct Case {
        const char *bits;
        std::vector<uint32_t> fields;
        int32_t b;
        const char *tree;
        int32_t depth;
    } cases[] = {
        {"01", {0}, 1, "-1()", 0},
        // root, 0, 0-1, 0-2, 2, 2-0 (the fields of width 2 straddle nothing)
        {"000101100111", {0, 1, 2, 3, 3, 1}, 2, "-1(0(1()2())2(0()))", 2},
        // width 31 fields run over word boundaries
        {"000111", {0, 0x7FFFFFFE, 5}, 31, "-1(2147483645(4()))", 2},
        // as deep as the limit (3 here)
        {"00001111", {0, 1, 1, 1}, 1, "-1(0(0(0())))", 3},
    };
    for (const Case &c : cases) {
        // One field per node, so n is the number of fields.
        const auto n = static_cast<int32_t>(c.fields.size());
        Tree t;
        int32_t depth = -1;
        // Each word is its field minus 1. In the second case, fields 0,1,2,3,3,1 give the root -1,
        // then 0, 1, 2, 2 and 0. In the third, 0x7FFFFFFE gives 2147483645 and 5 gives 4.
        ASSERT_EQ(build(stored(c.bits, c.fields, c.b), n, c.b, &t, &depth), NQ_STATUS_SUCCESS) << c.bits;
        EXPECT_EQ(render(t.root), c.tree) << c.bits;
        EXPECT_EQ(depth, c.depth) << c.bits;
    }
}

TEST(WordTree, BuildRefusesShapesBeyondTheirBoundsAndReleases) {
    // More nodes than announced, a root never closed, siblings that do not
    // strictly ascend, a node below the depth limit (3 here): INVALID_ARGUMENT
    // and nothing left (the sanitizer build sees leaks).
    struct Case {
        const char *what;
        const char *bits;
        std::vector<uint32_t> fields;
    } cases[] = {
        {"more nodes than n", "0001", {0, 1}},
        {"root never closed", "0000", {0, 1}},
        {"root never closed after a child", "0010", {0, 1}},
        {"shape past its bits", "000011", {0, 1, 1}},
        {"siblings 2, 0", "001011", {0, 3, 1}},
        {"a repeated sibling", "0001100111", {0, 2, 3, 2, 3}},
        {"a child out of order below", "000101100111", {0, 1, 3, 2, 3, 1}},
        {"one level too deep", "0000011111", {0, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        const std::string bits(c.bits);
        Tree t;
        int32_t depth = -1;
        // Every case uses width 2, with n as half the bit count: 2 nodes for the first three
        // cases.
        EXPECT_EQ(build(stored(bits, c.fields, 2), static_cast<int32_t>(bits.size() / 2), 2, &t, &depth),
                  NQ_STATUS_INVALID_ARGUMENT)
            << c.what;
        // A refused build leaves no root and reports depth 0.
        EXPECT_EQ(t.root, nullptr) << c.what;
        EXPECT_EQ(depth, 0) << c.what;
    }
}

TEST(WordTree, StoreWritesWhatBuildReads) {
    Tree t;
    // The paths root-0-1, root-0-2 and root-2-0 share node 0, which gives six nodes in all.
    for (const std::vector<int32_t> &path : std::vector<std::vector<int32_t>>{{0, 1}, {0, 2}, {2, 0}}) {
        TNode *node = t.root;
        for (int32_t w : path) ASSERT_EQ(wt::insert(node, w, make, &node), NQ_STATUS_SUCCESS);
    }
    std::vector<nq_bit_field_t> shape(2, 0);
    std::vector<nq_bit_field_t> fields(2, 0);
    std::vector<TNode *> order;
    // The callback gets each node with its pre-order number k, counted from 0.
    ASSERT_TRUE(wt::store(t.root, shape.data(), fields.data(), 2, [&](TNode *n, uint64_t k) {
        EXPECT_EQ(k, order.size());
        order.push_back(n);
    }));
    // Pre-order enters root, 0 and 1, closes 1, enters and closes 2, closes 0, enters 2 and 0,
    // then closes three times. That is 000101100111 lowest bit first, which is 0xE68.
    EXPECT_EQ(shape[0], 0x0E68u);
    // Fields are words plus 1 at width 2: 0,1,2,3,3,1 packed from the low end give 4 + 32 + 192 +
    // 768 + 1024 = 0x7E4.
    EXPECT_EQ(fields[0], 0x07E4u);
    ASSERT_EQ(order.size(), 6u);
    // order[3] is node 0's child 2, the fourth node in pre-order.
    EXPECT_EQ(order[3]->word, 2);
}

}  // namespace
