/*
 * Writes and reads the pre-order shape bits of a tree. The writer walks first-child / next-sibling
 * links with a vector of open nodes; it sets a 1 bit on each leave and leaves each entering bit as
 * the zero already in the array. The reader is a pull iterator over a caller-owned record: init,
 * then repeated nq_tree_shape_next calls, then delete to free the heap stack that push grows. Each
 * call either hands out the top node or reads bits until a 0 creates a node, with 1 bits popping
 * the stack. finish latches the ending event in `finished`, so later calls return it again.
 */
#include "lm/tree_shape.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Little-endian words read byte-wise: bit k of the stream is bit k % 8 of
// byte k / 8, whatever the alignment of the block in memory.
inline int32_t shape_bit(const uint8_t *bits, uint64_t k) { return (bits[k >> 3] >> (k & 7)) & 1; }

// Only END, INVALID or NO_MEMORY come here, all nonzero, so a nonzero `finished` always means the
// walk is over.
nq_tree_shape_event_t finish(nq_tree_shape_reader_t *r, nq_tree_shape_event_t event) {
    r->finished = static_cast<int32_t>(event);
    return event;
}

// Grows by doubling from 16, capped at n: for n = 20 the room goes 16, then 20.
bool push(nq_tree_shape_reader_t *r, int32_t index) {
    if (r->depth == r->capacity) {
        // Never more open nodes than nodes, so the room is capped at n.
        int64_t grown = r->capacity == 0 ? 16 : static_cast<int64_t>(r->capacity) * 2;
        if (grown > r->n) grown = r->n;
        auto *stack = static_cast<int32_t *>(std::realloc(r->stack, static_cast<size_t>(grown) * sizeof(int32_t)));
        if (stack == nullptr) return false;
        r->stack = stack;
        r->capacity = static_cast<int32_t>(grown);
    }
    r->stack[r->depth++] = index;
    return true;
}

}  // namespace

extern "C" {

uint64_t nq_tree_shape_size_uint32(uint64_t n) { return nq_bit_field_size_uint32(2 * n, 1); }

nq_status_t nq_tree_shape_write_linked(const int32_t *first_child, const int32_t *next_sibling, int32_t count,
                                       nq_bit_field_t *bits, int32_t *order) {
    if (count < 1) return NQ_STATUS_INVALID_ARGUMENT;
    try {
        std::vector<int32_t> open;
        uint64_t pos = 0;
        int32_t visited = 0;
        int32_t node = 0;
        for (;;) {
            // Entering `node`.
            if (visited == count) return NQ_STATUS_INVALID_ARGUMENT;
            if (order != nullptr) order[visited] = node;
            ++visited;
            ++pos;  // bit 0: the array is zeroed
            if (first_child[node] >= 0) {
                open.push_back(node);
                node = first_child[node];
                continue;
            }
            // Leaving `node`, then every ancestor whose last child it closes.
            nq_bit_field_write(bits, pos++, 1, 1);
            for (;;) {
                if (open.empty()) {
                    // The root has closed. Fewer visits than `count` means some node was never
                    // linked in.
                    return visited == count ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
                }
                if (next_sibling[node] >= 0) {
                    node = next_sibling[node];
                    break;
                }
                // There is no further sibling, so the parent closes too, and the loop then tries
                // the parent's sibling.
                node = open.back();
                open.pop_back();
                nq_bit_field_write(bits, pos++, 1, 1);
            }
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

void nq_tree_shape_reader_init(nq_tree_shape_reader_t *reader, const void *bits, int32_t n) {
    nq_tree_shape_reader_init_at(reader, bits, n, 0, 1);
}

void nq_tree_shape_reader_init_at(nq_tree_shape_reader_t *reader, const void *bits, int32_t n, int32_t first_index,
                                  uint64_t first_bit) {
    reader->bits = static_cast<const uint8_t *>(bits);
    reader->n = n;
    reader->created = first_index;
    reader->pos = first_bit;
    reader->stack = nullptr;
    reader->depth = 0;
    reader->capacity = 0;
    reader->started = 0;
    reader->finished = 0;
}

void nq_tree_shape_reader_delete(nq_tree_shape_reader_t *reader) {
    if (reader == nullptr) return;
    std::free(reader->stack);
    reader->stack = nullptr;
    reader->capacity = 0;
    reader->depth = 0;
}

nq_tree_shape_event_t nq_tree_shape_next(nq_tree_shape_reader_t *r, nq_tree_shape_node_t *node) {
    if (r->finished != 0) return static_cast<nq_tree_shape_event_t>(r->finished);
    if (r->n < 1) return finish(r, NQ_TREE_SHAPE_INVALID);
    // The last valid bit is 2n - 1. For n = 3 the walk may read bits 1 through 5.
    const uint64_t last = 2 * static_cast<uint64_t>(r->n) - 1;
    if (!r->started) {
        // The top node exists before any bit is read; its entering bit is
        // never looked at.
        const int32_t index = r->created;
        if (index < 0 || index >= r->n || r->pos < 1 || r->pos > last) return finish(r, NQ_TREE_SHAPE_INVALID);
        if (!push(r, index)) return finish(r, NQ_TREE_SHAPE_NO_MEMORY);
        r->started = 1;
        r->created = index + 1;
        node->index = index;
        node->parent = -1;
        node->depth = 0;
        // The leaf flag only peeks at the next bit; pos does not advance, so the next call reads
        // that bit again.
        node->leaf = shape_bit(r->bits, r->pos);
        return NQ_TREE_SHAPE_NODE;
    }
    for (;;) {
        if (r->pos > last) return finish(r, NQ_TREE_SHAPE_INVALID);
        if (shape_bit(r->bits, r->pos++) == 1) {
            // The stack holds only the open nodes of this walk. Popping its last entry means the
            // top node closed.
            if (--r->depth == 0) return finish(r, NQ_TREE_SHAPE_END);
            continue;
        }
        // A 0 bit asks for a new node, but all n indices are already used.
        if (r->created == r->n) return finish(r, NQ_TREE_SHAPE_INVALID);
        // A node entered at the last bit could never be left.
        if (r->pos > last) return finish(r, NQ_TREE_SHAPE_INVALID);
        const int32_t index = r->created++;
        node->index = index;
        // The parent is the innermost open node. The depth is the stack size before this node is
        // pushed.
        node->parent = r->stack[r->depth - 1];
        node->depth = r->depth;
        node->leaf = shape_bit(r->bits, r->pos);
        if (!push(r, index)) return finish(r, NQ_TREE_SHAPE_NO_MEMORY);
        return NQ_TREE_SHAPE_NODE;
    }
}

nq_status_t nq_tree_shape_status(nq_tree_shape_event_t event) {
    if (event == NQ_TREE_SHAPE_END) return NQ_STATUS_SUCCESS;
    return event == NQ_TREE_SHAPE_NO_MEMORY ? NQ_STATUS_OUT_OF_MEMORY : NQ_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"
