/*
 * Tests the reader and writer of tree shapes stored as 2n bits taken from the lowest bit up, where
 * a 0 enters the next node in pre-order and a 1 closes the open one. The walk helper calls
 * nq_tree_shape_next until it answers something other than a node, and records the final event,
 * the reader's created count and every node with its index, parent, depth and leaf flag. The cases
 * check the bounds on n and on the bits, a root closed early, chains a million deep, and that
 * write_linked writes bits the reader accepts.
 */
#include "lm/tree_shape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lm_test_util.h"

namespace {

// What one walk yields: the event that ended it, the reader's created count at that point and the
// nodes reported before it, in pre-order.
struct Walk {
    nq_tree_shape_event_t end;
    int32_t created;
    std::vector<nq_tree_shape_node_t> nodes;
};

// Deletes the reader after the walk, whatever event ended it.
Walk walk(const std::vector<uint8_t> &bytes, int32_t n) {
    nq_tree_shape_reader_t reader;
    nq_tree_shape_reader_init(&reader, bytes.data(), n);
    Walk w{};
    nq_tree_shape_node_t node;
    nq_tree_shape_event_t event;
    while ((event = nq_tree_shape_next(&reader, &node)) == NQ_TREE_SHAPE_NODE) w.nodes.push_back(node);
    w.end = event;
    w.created = reader.created;
    // The answer stays once the walk has ended.
    EXPECT_EQ(nq_tree_shape_next(&reader, &node), event);
    nq_tree_shape_reader_delete(&reader);
    return w;
}

TEST(TreeShape, ReadsTheLexiconExampleInPreOrder) {
    // root -> 'a' -> (NUL, 'b' -> NUL): bits 0001001111 = 0x3C8.
    const uint8_t bytes[4] = {0xC8, 0x03, 0x00, 0x00};
    Walk w = walk(std::vector<uint8_t>(bytes, bytes + 4), 5);
    ASSERT_EQ(w.end, NQ_TREE_SHAPE_END);
    ASSERT_EQ(w.nodes.size(), 5u);
    const int32_t parents[] = {-1, 0, 1, 1, 3};
    const int32_t depths[] = {0, 1, 2, 2, 3};
    const int32_t leaves[] = {0, 0, 1, 0, 1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w.nodes[i].index, i);
        EXPECT_EQ(w.nodes[i].parent, parents[i]) << i;
        EXPECT_EQ(w.nodes[i].depth, depths[i]) << i;
        EXPECT_EQ(w.nodes[i].leaf, leaves[i]) << i;
    }
}

// Each case gives the bits as a string of '0' and '1', turned into words by shape_words. created
// counts the nodes entered before the reader stopped, so a refused shape can still report all n.
TEST(TreeShape, BoundsAndEarlyClose) {
    struct Case {
        const char *bits;
        int32_t n;
        nq_tree_shape_event_t end;
        int32_t created;
    } cases[] = {
        {"01", 1, NQ_TREE_SHAPE_END, 1},                                               // lone root
        {"0011", 2, NQ_TREE_SHAPE_END, 2},     {"0001", 2, NQ_TREE_SHAPE_INVALID, 2},  // a third node would be needed
        {"0000", 2, NQ_TREE_SHAPE_INVALID, 2}, {"0010", 2, NQ_TREE_SHAPE_INVALID, 2},  // root still open at bit 2n - 1
        {"0100", 2, NQ_TREE_SHAPE_END, 1},                                             // root closed before n nodes
        {"00", 1, NQ_TREE_SHAPE_INVALID, 1},                                           // node entered at the last bit
        {"000111", 3, NQ_TREE_SHAPE_END, 3},   {"001011", 3, NQ_TREE_SHAPE_END, 3},
    };
    for (const Case &c : cases) {
        Walk w = walk(nq_test::shape_words(c.bits), c.n);
        EXPECT_EQ(w.end, c.end) << c.bits;
        EXPECT_EQ(w.created, c.created) << c.bits;
    }
}

TEST(TreeShape, BitsBeyondTheShapeAreNeverRead) {
    // Exactly ceil(2n/8) bytes on the heap: the sanitizer build catches any
    // read past them, whatever the bits say.
    for (int32_t n : {1, 3, 4, 5, 16, 17}) {
        for (uint8_t fill : {0x00, 0xFF, 0x55, 0xAA}) {
            // This is ceil(2n/8): n = 5 needs 10 bits, so 2 bytes, and the fill patterns set the 6
            // bits past the shape to each value.
            const size_t bytes = (2 * static_cast<size_t>(n) + 7) / 8;
            std::vector<uint8_t> bits(bytes, fill);
            // Copied to an array of exactly that size, so that any read past it lands outside the
            // allocation.
            uint8_t *exact = new uint8_t[bytes];
            std::memcpy(exact, bits.data(), bytes);
            nq_tree_shape_reader_t reader;
            nq_tree_shape_reader_init(&reader, exact, n);
            nq_tree_shape_node_t node;
            int steps = 0;
            while (nq_tree_shape_next(&reader, &node) == NQ_TREE_SHAPE_NODE) ++steps;
            // Whatever the fill, the reader reports at most n nodes before it ends or refuses.
            EXPECT_LE(steps, n);
            nq_tree_shape_reader_delete(&reader);
            delete[] exact;
        }
    }
}

TEST(TreeShape, DeepChainWalksWithoutRecursion) {
    const int32_t n = 1000000;
    // n entries then n closes make one chain whose last node, at depth n - 1, is the only leaf.
    std::string bits(n, '0');
    bits += std::string(n, '1');
    Walk w = walk(nq_test::shape_words(bits), n);
    ASSERT_EQ(w.end, NQ_TREE_SHAPE_END);
    ASSERT_EQ(w.created, n);
    EXPECT_EQ(w.nodes.back().depth, n - 1);
    EXPECT_EQ(w.nodes.back().leaf, 1);
}

// Links for: 0 -> {1 -> {3}, 2}; written bits 0 0 0 1 1 0 1 1.
TEST(TreeShape, WritesLinkedTreesAndReadsThemBack) {
    // Node 0's first child is 1, whose next sibling is 2, and node 1's first child is 3; -1 marks
    // none.
    const int32_t first_child[] = {1, 3, -1, -1};
    const int32_t next_sibling[] = {-1, 2, -1, -1};
    uint32_t bits[1] = {0};
    int32_t order[4];
    // order receives the node numbers in the pre-order in which the bits write them.
    ASSERT_EQ(nq_tree_shape_write_linked(first_child, next_sibling, 4, bits, order), NQ_STATUS_SUCCESS);
    // Lowest bit first, 0,0,0,1,1,0,1,1 is 11011000 = 0xD8: enter 0, 1 and 3, close 3 and 1, enter
    // 2, close 2 and 0.
    EXPECT_EQ(bits[0], 0xD8u);
    const int32_t expected_order[] = {0, 1, 3, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(order[i], expected_order[i]);

    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), bits, 4);
    Walk w = walk(bytes, 4);
    ASSERT_EQ(w.end, NQ_TREE_SHAPE_END);
    EXPECT_EQ(w.created, 4);
}

TEST(TreeShape, WriterRefusesLinksThatDoNotFormTheTree) {
    uint32_t bits[1] = {0};
    // Node 2 unreachable.
    const int32_t fc1[] = {1, -1, -1};
    const int32_t ns1[] = {-1, -1, -1};
    // No link from a reachable node names node 2, so the links do not make a tree of 3 nodes.
    EXPECT_EQ(nq_tree_shape_write_linked(fc1, ns1, 3, bits, nullptr), NQ_STATUS_INVALID_ARGUMENT);
    // A sibling cycle.
    bits[0] = 0;
    const int32_t fc2[] = {1, -1};
    const int32_t ns2[] = {-1, 1};
    // Node 1 names itself as its next sibling, so following the siblings never ends.
    EXPECT_EQ(nq_tree_shape_write_linked(fc2, ns2, 2, bits, nullptr), NQ_STATUS_INVALID_ARGUMENT);
}

TEST(TreeShape, DeepChainWritesWithoutRecursion) {
    const int32_t n = 1000000;
    std::vector<int32_t> first_child(n), next_sibling(n, -1);
    for (int32_t i = 0; i < n; ++i) first_child[i] = i + 1 < n ? i + 1 : -1;
    // Zeroed words sized by nq_tree_shape_size_uint32. n = 1000000 gives 2000000 bits, which fill
    // the last word exactly.
    std::vector<uint32_t> bits(nq_tree_shape_size_uint32(n), 0);
    ASSERT_EQ(nq_tree_shape_write_linked(first_child.data(), next_sibling.data(), n, bits.data(), nullptr),
              NQ_STATUS_SUCCESS);
    // The first 32 bits are all entries down the chain and the last 32 are all closes.
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(bits.back(), 0xFFFFFFFFu);
}

}  // namespace
