// Tree-shape bits: the one encoding of the shape of every stored tree
// (lexicon trie, pronunciation trie, language-model trie, n-gram sets, count
// trees). A pre-order walk writes 0 on entering a node and 1 on leaving it,
// after its children: 2n bits for n nodes, bit 0 the root's entering bit and
// bit 2n - 1 its leaving bit, packed at width 1 in little-endian uint32 words.
// Node payloads live in arrays of their own, in the same pre-order. Each
// block's layout: docs/model-format.md.
//
// Both the writer and the reader walk with explicit stacks on the heap, so a
// tree shaped as a deep chain costs memory, never call-stack depth.
#ifndef NQ_LM_TREE_SHAPE_H
#define NQ_LM_TREE_SHAPE_H

#include <stdint.h>

#include "nq_quintra.h"
#include "util/bit_field.h"

#ifdef __cplusplus
extern "C" {
#endif

// uint32 words holding the shape of n nodes: ceil(2n / 32).
uint64_t nq_tree_shape_size_uint32(uint64_t n);

// Writes the shape of a tree held as first-child / next-sibling links (-1 for
// none), rooted at node 0, into `bits` (zeroed, nq_tree_shape_size_uint32(count)
// words). Children are walked in link order. When `order` is not null it
// receives the node indices in pre-order (count entries), so that the caller
// can lay out payloads in the same order. INVALID_ARGUMENT when the links
// reach more than `count` nodes or fewer (a cycle or a disconnected node),
// OUT_OF_MEMORY when the walk's stack cannot grow.
nq_status_t nq_tree_shape_write_linked(const int32_t *first_child, const int32_t *next_sibling, int32_t count,
                                       nq_bit_field_t *bits, int32_t *order);

// Pull reader over stored shape bits. The bits are read byte by byte, so they
// may sit at any alignment inside a block. The caller guarantees that
// ceil(2n/32) words are readable at `bits`; the reader never looks further.
typedef struct {
    const uint8_t *bits;
    int32_t n;         // nodes the block's header announces, root included
    int32_t created;   // index of the next node; from the root, the nodes created so far
    uint64_t pos;      // next bit to read
    int32_t *stack;    // open nodes, root at the bottom (heap)
    int32_t depth;     // entries in `stack`
    int32_t capacity;  // room in `stack`
    int32_t started;   // the root has been handed out
    int32_t finished;  // 0 while walking, else the event that ended the walk
} nq_tree_shape_reader_t;

// One node as the reader creates it. Nodes are numbered in pre-order, the
// root 0. `leaf` is 1 when the bit after the node's entering bit is 1.
typedef struct {
    int32_t index;
    int32_t parent;  // -1 for the root
    int32_t depth;   // 0 for the root
    int32_t leaf;
} nq_tree_shape_node_t;

typedef enum {
    NQ_TREE_SHAPE_NODE = 0,       // *node describes the node just created
    NQ_TREE_SHAPE_END = 1,        // the root's leaving bit was read
    NQ_TREE_SHAPE_INVALID = 2,    // a node beyond n, or a bit beyond 2n - 1
    NQ_TREE_SHAPE_NO_MEMORY = 3,  // the stack could not grow
} nq_tree_shape_event_t;

// Fills a reader record owned by the caller; n must be at least 1 (the
// caller's header check). Allocates nothing until the first step.
void nq_tree_shape_reader_init(nq_tree_shape_reader_t *reader, const void *bits, int32_t n);
// A reader over one subtree of the same stored tree: its top node takes index
// `first_index` and its entering bit is bit first_bit - 1, which is not read.
// The walk ends (END) with the top node's leaving bit and keeps the bounds of
// the whole tree: indices below n, bits up to 2n - 1. The top node comes out
// with parent -1 and depth 0. Init is init_at(0, 1).
void nq_tree_shape_reader_init_at(nq_tree_shape_reader_t *reader, const void *bits, int32_t n, int32_t first_index,
                                  uint64_t first_bit);
// Releases the reader's stack (not the record). Accepts a record never stepped.
void nq_tree_shape_reader_delete(nq_tree_shape_reader_t *reader);
// The next node in pre-order: the first call gives the root without reading
// bit 0; later calls read bits from bit 1, closing nodes on 1 bits, until a 0
// bit creates a node or the root closes. After END, INVALID or NO_MEMORY
// every further call returns the same kind of answer. A root closed before n
// nodes were made is END with reader->created < n; each format decides
// whether that is acceptable.
nq_tree_shape_event_t nq_tree_shape_next(nq_tree_shape_reader_t *reader, nq_tree_shape_node_t *node);
// The status that the event ending a walk stands for: END is SUCCESS,
// NO_MEMORY is OUT_OF_MEMORY, anything else INVALID_ARGUMENT.
nq_status_t nq_tree_shape_status(nq_tree_shape_event_t event);

#ifdef __cplusplus
}
#endif

#endif
