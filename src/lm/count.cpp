/*
 * Builds count trees from a gram set, adds to their counts, checks them, and moves them to and
 * from the count file. nq_count_init copies the set's shape into nodes with zero counts.
 * nq_count_insert and nq_count_merge then change only counts, never the shape. nq_count_save
 * writes the file through wt::save_file. nq_count_load rebuilds the tree through
 * nq::read_count_file, which checks the layout with nq_count_file_parse and reads each count with
 * nq_count_file_count.
 */
#include "lm/count.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lm/block.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace wt = nq::word_tree;

namespace {

using Count = nq::Owned<nq_count_t, nq_count_delete>;

// The header is the two int32 values n and b, so the counts start 8 bytes in.
constexpr uint64_t kHeaderSize = 8;

nq_count_node_t *make_node(int32_t word) { return wt::make<nq_count_node_t>(word); }

// Bytes of a count file of n nodes at width b, in 64 bits.
uint64_t file_size(uint64_t n, int32_t b) {
    // For example, n = 3 and b = 2 give 8 + 24 + 4 + 4 = 40 bytes, since both the 6 shape bits and
    // the 6 field bits fit in one uint32.
    return kHeaderSize + 8 * n + 4 * nq_tree_shape_size_uint32(n) + 4 * nq_bit_field_size_uint32(n, b);
}

// Width of the word fields for the largest word m in the tree (the root's
// -1 included): ceil(log2 m) + 1 from m = 2 on, 2 for m = 1, 1 below.
int32_t word_bits_for(int32_t m) {
    if (m <= 0) return 1;
    if (m == 1) return 2;
    // For example, m = 5 gives ceil(log2 5 + 1) = ceil(3.32) = 4 bits.
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(m)) + 1.0));
}

nq_count_t *new_record(int32_t order, nq_count_node_t *root) {
    // calloc zeroes the record, so root stays null until it is set, and nq_count_delete accepts
    // such a record.
    auto *c = static_cast<nq_count_t *>(std::calloc(1, sizeof(nq_count_t)));
    if (c == nullptr) return nullptr;
    c->order = order;
    c->root = root;
    return c;
}

}  // namespace

extern "C" {

nq_status_t nq_count_file_parse(const uint8_t *bytes, int32_t size, nq_count_file_t *file) {
    // A negative size counts as no bytes, so the header read fails and the call answers
    // INVALID_ARGUMENT.
    nq_cursor_t c = nq_cursor_make(bytes, size < 0 ? 0 : static_cast<size_t>(size));
    int32_t n = 0;
    int32_t b = 0;
    if (!nq_cursor_read_i32(&c, &n) || !nq_cursor_read_i32(&c, &b)) return NQ_STATUS_INVALID_ARGUMENT;
    if (n < 1 || b < 1 || b > 31) return NQ_STATUS_INVALID_ARGUMENT;
    // The 8 header bytes are already consumed, so they are added back before comparing; trailing
    // bytes beyond the layout are accepted.
    if (file_size(static_cast<uint64_t>(n), b) > nq_cursor_remaining(&c) + kHeaderSize) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    file->n = n;
    file->word_bits = b;
    file->counts = nq_cursor_here(&c);
    file->shape = file->counts + 8 * static_cast<uint64_t>(n);
    file->fields = file->shape + 4 * nq_tree_shape_size_uint32(static_cast<uint64_t>(n));
    return NQ_STATUS_SUCCESS;
}

uint64_t nq_count_file_count(const nq_count_file_t *file, int32_t i) {
    const uint8_t *p = file->counts + 8 * static_cast<uint64_t>(i);
    uint64_t v = 0;
    // The bytes are assembled from last to first, so p[0] ends up as the low byte: little-endian
    // on any host and without any alignment requirement.
    for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

nq_status_t nq_count_init(const nq_gram_t *gram, nq_count_t **count) {
    *count = nullptr;
    const int32_t order = nq_gram_order(gram);
    int32_t depth = 0;
    // The first walk sorts each gram node's children in place and records the greatest depth; a
    // failed walk is reported as OUT_OF_MEMORY.
    if (!nq::gram::walk(gram, [&](int32_t, const nq_gram_node_t *node, int32_t d) {
            nq_gram_node_sort(gram, node);
            if (d > depth) depth = d;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    // A count tree of order k holds n-grams of length k at most.
    if (depth > order) return NQ_STATUS_INVALID_ARGUMENT;

    Count c(new_record(order, nullptr));
    if (!c) return NQ_STATUS_OUT_OF_MEMORY;
    // The set's children, put in order here, are ascending: each count
    // node's array is made at its final size and filled in order.
    std::vector<nq_count_node_t *> path;
    bool ok = true;
    // In pre-order, path[d] holds the node made at depth d. Resizing to d before the push drops
    // the previous branch, so path[d - 1] is the parent. For example, after root, a and a's child,
    // visiting b at depth 1 trims path to the root and pushes b.
    const bool walked = nq::gram::walk(gram, [&](int32_t word, const nq_gram_node_t *node, int32_t d) {
        nq_count_node_t *made = make_node(word);
        if (made != nullptr && node->num_children > 0) {
            made->children = wt::allocate_children<nq_count_node_t>(node->num_children);
            if (made->children == nullptr) {
                std::free(made);
                made = nullptr;
            }
        }
        // Nodes already linked under c->root are released by Count's deleter when c goes out of
        // scope.
        if (made == nullptr) {
            ok = false;
            return false;
        }
        if (d == 0) {
            c->root = made;
        } else {
            nq_count_node_t *parent = path[static_cast<size_t>(d - 1)];
            parent->children[parent->num_children++] = made;
        }
        path.resize(static_cast<size_t>(d));
        path.push_back(made);
        return true;
    });
    if (!walked || !ok) return NQ_STATUS_OUT_OF_MEMORY;
    *count = c.release();
    return NQ_STATUS_SUCCESS;
}

void nq_count_delete(nq_count_t *count) {
    if (count == nullptr) return;
    if (count->root != nullptr) wt::release(count->root);
    std::free(count);
}

nq_status_t nq_count_insert(nq_count_t *count, const int32_t *words, int32_t length) {
    nq_count_node_t *node = count->root;
    // The root counts even an empty sequence. The walk stops at the first word with no child, so
    // only the prefix the tree holds is counted.
    ++node->count;
    for (int32_t k = 0; k < length; ++k) {
        node = wt::child(node, words[k]);
        if (node == nullptr) break;
        ++node->count;
    }
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_count_merge(nq_count_t *count, const nq_count_t *other) {
    using Frame = wt::PairFrame<nq_count_node_t, const nq_count_node_t>;
    std::vector<Frame> scratch;
    // The child at the same index k is taken as the counterpart; the check pass also requires
    // equal words and child counts at each pair.
    const auto counterpart = [](const nq_count_node_t *y, const nq_count_node_t *, int32_t k) {
        return static_cast<const nq_count_node_t *>(y->children[k]);
    };
    const nq_count_node_t *other_root = other->root;
    const int32_t checked = wt::walk_pairs(
        count->root, other_root,
        [](nq_count_node_t *x, const nq_count_node_t *y) {
            uint64_t sum = 0;
            return x->word == y->word && x->num_children == y->num_children &&
                   !__builtin_add_overflow(x->count, y->count, &sum);
        },
        counterpart, scratch);
    // A negative result is stack growth failing and zero is a failed pair check; in both cases no
    // count has changed yet.
    if (checked < 0) return NQ_STATUS_OUT_OF_MEMORY;
    if (checked == 0) return NQ_STATUS_INVALID_ARGUMENT;
    // The same walk again on the stack the check grew: it cannot fail now.
    wt::walk_pairs(
        count->root, other_root,
        [](nq_count_node_t *x, const nq_count_node_t *y) {
            // This sum was already checked for overflow in the first pass.
            x->count += y->count;
            return true;
        },
        counterpart, scratch);
    return NQ_STATUS_SUCCESS;
}

int nq_count_is_valid(const nq_count_t *count) {
    // counts_consistent gives -1 when its stack cannot grow; comparing with 1 turns that into 0.
    return nq::counts_consistent(count->root,
                                 [](const nq_count_node_t *node) { return static_cast<int64_t>(node->count); }) == 1;
}

int nq_count_is_equal(const nq_count_t *a, const nq_count_t *b) {
    if (a->order != b->order) return 0;
    return wt::same_shape(a->root, b->root,
                          [](const nq_count_node_t *x, const nq_count_node_t *y) { return x->count == y->count; }) == 1;
}

nq_status_t nq_count_save(const nq_count_t *count, const char *path) {
    uint64_t n = 0;
    // m starts at -1, which also covers the root's word.
    int32_t m = -1;
    int32_t deepest = 0;
    if (!wt::walk(count->root, [&](const nq_count_node_t *node, int32_t depth) {
            ++n;
            if (node->word > m) m = node->word;
            if (depth > deepest) deepest = depth;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    // Fields are at most 31 bits wide, and the readers refuse deeper trees.
    if (m > (1 << 30) || deepest > NQ_LM_MAX_ORDER) return NQ_STATUS_INVALID_ARGUMENT;
    const int32_t b = word_bits_for(m);
    // The header is {n, b}, and the counts take 2n uint32 slots; node k's 8 bytes go to slots 2k
    // and 2k + 1.
    return wt::save_file(path, count->root, n, b, {static_cast<uint32_t>(n), static_cast<uint32_t>(b)}, 2 * n,
                         [](const nq_count_node_t *node, uint64_t k, uint32_t *counts) {
                             std::memcpy(counts + 2 * k, &node->count, 8);
                         });
}

nq_status_t nq_count_load(const char *path, nq_count_t **count) {
    *count = nullptr;
    nq_count_node_t *root = nullptr;
    int32_t depth = 0;
    // make_node builds both the root and the other nodes. The root-field check happens inside
    // read_count_file, so this setter only stores the count.
    const nq_status_t status = nq::read_count_file(
        path, make_node, make_node,
        [](nq_count_node_t *node, uint64_t value, int32_t) {
            node->count = value;
            return NQ_STATUS_SUCCESS;
        },
        &root, &depth);
    if (status != NQ_STATUS_SUCCESS) return status;
    // The file stores no order, so the loaded tree's order is its depth.
    nq_count_t *c = new_record(depth, root);
    if (c == nullptr) {
        // If the record cannot be made, the tree it would have owned is released here.
        wt::release(root);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    *count = c;
    return NQ_STATUS_SUCCESS;
}

}  // extern "C"
