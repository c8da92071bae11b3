// Count trees: one unsigned 64-bit count per n-gram of a set, in a word tree
// (lm/word_tree.h) of the set's shape. The root counts every sequence
// counted; a node counts the counted sequences that begin with its word path,
// so in a tree filled by counting and merging a node's count is at least the
// sum of its children's. The shape never changes after the tree is made.
//
// The count file, little-endian, no padding; n nodes with the root, b the
// width of the word fields:
//   0                         int32 n (at least 1)
//   4                         int32 b (1 to 31)
//   8                         8n        uint64 counts in pre-order, the root's first
//   8 + 8n                    4 * ceil(2n / 32)   tree-shape bits, root first
//   8 + 8n + 4 * ceil(2n/32)  4 * ceil(n * b / 32) word fields, id + 1 per node
//                                                  in pre-order (0 for the root)
// The order is the depth of the tree read; nothing of a lexicon is stored.
#ifndef NQ_LM_COUNT_H
#define NQ_LM_COUNT_H

#include <stdint.h>

#include "lm/gram.h"
#include "lm/mgram.h"
#include "lm/word_tree.h"
#include "nq_quintra.h"
#include "util/file.h"
#include "util/owned.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_count_node nq_count_node_t;
struct nq_count_node {
    int32_t word;                // word id; -1 in the root
    int32_t num_children;        //
    uint64_t count;              //
    nq_count_node_t **children;  // owned, strictly ascending by word; null without children
};

typedef struct {
    int32_t order;          // the set's order; for a loaded tree the depth of its deepest node
    nq_count_node_t *root;  // owned; its count is the number of sequences counted
} nq_count_t;

// A tree of the set's order, words and child order, every count 0. The set
// is only read and may go once this returns. INVALID_ARGUMENT for a set
// deeper than its order; OUT_OF_MEMORY.
nq_status_t nq_count_init(const nq_gram_t *gram, nq_count_t **count);
void nq_count_delete(nq_count_t *count);

// Counts one sequence: the root, then each node along the part of its path
// that the tree holds. Always SUCCESS; allocates nothing.
nq_status_t nq_count_insert(nq_count_t *count, const int32_t *words, int32_t length);
// Adds the other tree's counts into the first, node by node. Checked whole
// before anything changes: INVALID_ARGUMENT (nothing changed) when the two
// differ in shape (words or child counts) or a sum would pass 2^64 - 1;
// OUT_OF_MEMORY when the walk's stack cannot grow (nothing changed).
nq_status_t nq_count_merge(nq_count_t *count, const nq_count_t *other);
// 1 when every count, as a signed 64-bit value, is at least 1 and at least
// the sum of its children's counts (a sum beyond 64 bits fails); else 0.
int nq_count_is_valid(const nq_count_t *count);
// 1 when both have the same order and identical trees, counts included.
int nq_count_is_equal(const nq_count_t *a, const nq_count_t *b);

// Writes the count file. INVALID_ARGUMENT for a word id above 2^30 (its
// field would not fit in 31 bits), a tree deeper than NQ_LM_MAX_ORDER or a
// file beyond 2^31 - 1 bytes; OUT_OF_MEMORY; IO_ERROR when the file cannot
// be opened, a write or the close fails.
nq_status_t nq_count_save(const nq_count_t *count, const char *path);
// Reads a count file; the counts are not checked (see nq_count_is_valid).
// *count is null first and holds the tree only on SUCCESS. Statuses of reading
// the file; INVALID_ARGUMENT for a file shorter than 8 bytes or than the
// layout its header announces, n < 1, b outside 1..31, a shape of more than n
// nodes or past its 2n bits, a node deeper than NQ_LM_MAX_ORDER, siblings not
// strictly ascending by word, a root field other than 0 or a child field of
// 0; OUT_OF_MEMORY.
nq_status_t nq_count_load(const char *path, nq_count_t **count);

// The count file's layout, checked against the bytes held (sizes in 64 bits),
// shared by every reader of count files.
typedef struct {
    int32_t n;
    int32_t word_bits;
    const uint8_t *counts;  // n little-endian uint64
    const uint8_t *shape;
    const uint8_t *fields;
} nq_count_file_t;

// INVALID_ARGUMENT for the header and size faults listed at nq_count_load.
nq_status_t nq_count_file_parse(const uint8_t *bytes, int32_t size, nq_count_file_t *file);
// The count of the node at pre-order position i (i < n).
uint64_t nq_count_file_count(const nq_count_file_t *file, int32_t i);

#ifdef __cplusplus
}

namespace nq {

// Reads the count file at `path` into a word tree: root(word) makes the
// root, create(word) other nodes, set(node, count, word) stores a node's count
// and checks its word (a status other than SUCCESS ends the read). Statuses
// of reading the file and of nq_count_file_parse; INVALID_ARGUMENT for a
// shape beyond its bounds, a node deeper than NQ_LM_MAX_ORDER, siblings not
// strictly ascending, a root field other than 0 or a child field of 0.
template <class Node, class Root, class Create, class Set>
nq_status_t read_count_file(const char *path, Root root, Create create, Set set, Node **out, int32_t *depth) {
    *out = nullptr;
    *depth = 0;
    int32_t length = 0;
    uint8_t *data = nullptr;
    const nq_status_t loaded = nq_file_load(path, &length, &data);
    if (loaded != NQ_STATUS_SUCCESS) return loaded;
    Malloced<uint8_t> bytes(data);
    nq_count_file_t file;
    const nq_status_t parsed = nq_count_file_parse(data, length, &file);
    if (parsed != NQ_STATUS_SUCCESS) return parsed;
    nq_word_tree_reader_t reader;
    nq_word_tree_reader_init(&reader, file.shape, file.fields, file.word_bits, file.n);
    const nq_status_t status = word_tree::build(
        &reader, NQ_LM_MAX_ORDER, root, create,
        [&](Node *node, const nq_tree_shape_node_t &at, int32_t word) {
            // The root's field is 0; every other holds id + 1 >= 1.
            if ((at.parent < 0) != (word == -1)) return NQ_STATUS_INVALID_ARGUMENT;
            return set(node, nq_count_file_count(&file, at.index), word);
        },
        out, depth);
    nq_word_tree_reader_delete(&reader);
    return status;
}

// Checks counts as count trees and the estimator require: every count, as
// a signed 64-bit value, at least 1 and at least the sum of its children's,
// a sum beyond 64 bits failing. 1, 0, or -1 when the walk's stack cannot grow.
template <class Node, class CountOf>
int32_t counts_consistent(Node *root, CountOf count_of) {
    bool ok = true;
    const bool walked = word_tree::walk(root, [&](Node *node, int32_t) {
        const int64_t own = count_of(node);
        int64_t sum = 0;
        for (int32_t k = 0; k < node->num_children && ok; ++k) {
            if (__builtin_add_overflow(sum, count_of(node->children[k]), &sum)) ok = false;
        }
        if (own < 1 || own < sum) ok = false;
        return ok;
    });
    if (!walked) return -1;
    return ok ? 1 : 0;
}

}  // namespace nq
#endif

#endif
