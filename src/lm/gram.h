// N-gram sets: word-id sequences over one lexicon, held as a prefix tree in
// which every prefix of an inserted sequence is itself an n-gram of the set.
// Tools fill a set from text, cut it down to what another set holds, and
// store it; count trees are made from sets.
//
// The n-gram set file, little-endian, no padding; n nodes with the root,
// w = ceil(log2(L + 1)) for a lexicon of L words:
//   0                      int32 n (at least 1)
//   4                      4 * ceil(2n / 32)   tree-shape bits, root first
//   4 + 4 * ceil(2n / 32)  4 * ceil(n * w / 32) word fields, id + 1 per node
//                                              in pre-order (0 for the root)
// The file holds neither w nor the order: the reader must be given a lexicon
// of the writer's size, and the order is the depth of the tree read.
#ifndef NQ_LM_GRAM_H
#define NQ_LM_GRAM_H

#include <stddef.h>
#include <stdint.h>

#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// The set keeps its nodes compact, for a corpus of 1 MB makes millions of
// them: a node is 16 bytes in blocks that the set owns, named by its index
// (the root is 0), and a child is 8 bytes in its parent's array, its word
// beside its node's index, so that a search reads that array alone. A node's
// only child lies in the node itself; arrays of 2 to 16 children come from
// slabs that the set owns, longer ones from malloc, each with room for
// room(num_children) children, the next power of two.
//
// A node's children are strictly ascending by word, except that insertions
// that would move more than a few children to keep them so leave the newest
// `pending` of them at the end, in ascending runs whose lengths are the
// binary digits of `pending`, longest first: each such insertion adds a run
// of one and merges runs of equal length, and once the runs hold as many
// children as the ascending part they are merged into it. So
// inserting n children in any order moves n log n of them at most, where
// keeping the array sorted at every insertion would move n^2 / 2 when the
// words come descending, and each look-up searches the part and the runs.
// The operations that walk children in order first merge a node's runs into
// place (nq_gram_node_sort), which changes no content. A query by position
// merges them only once the insertions and queries since the node was last
// in order pay for it (one in 16 of its children); until then it selects
// across the part and the runs, moving nothing. Queries are still queries,
// but a set is used by one thread at a time, queries included.
typedef struct {
    int32_t word;   // word id
    uint32_t node;  // index of the child's node in its set
} nq_gram_child_t;

typedef struct {
    int32_t num_children;  //
    int32_t pending;       // the newest children, not yet merged in order (0 when all are)
    union {
        nq_gram_child_t one;    // the only child (num_children 1)
        nq_gram_child_t *many;  // owned array (num_children 2 or more)
    } children;
} nq_gram_node_t;

// Nodes per block of the set's nodes (node i is blocks[i >> NQ_GRAM_BLOCK_BITS]
// at i & (NQ_GRAM_BLOCK_NODES - 1)), and the longest arrays that slabs hold.
#define NQ_GRAM_BLOCK_BITS 12
#define NQ_GRAM_BLOCK_NODES (1 << NQ_GRAM_BLOCK_BITS)
#define NQ_GRAM_SLAB_CLASSES 4  // arrays of room 2, 4, 8 and 16
#define NQ_GRAM_NO_NODE UINT32_MAX

typedef struct {
    int32_t order;                // as given to nq_gram_init; for a loaded set the depth of its tree
    const nq_lexicon_t *lexicon;  // borrowed; must outlive the set
    // Nodes: `num_nodes` made in blocks of NQ_GRAM_BLOCK_NODES (the root is
    // node 0); released ones wait in a list for reuse, linked through their
    // only child's node field.
    nq_gram_node_t **blocks;  // owned, each owned; room for `block_room` of them
    uint32_t block_room;      //
    uint32_t num_nodes;       //
    uint32_t free_node;       // the first released node; NQ_GRAM_NO_NODE when none
    // Arrays of 2 to 16 children: carved from the newest slab (`slab_left`
    // bytes left at `slab_next`), or taken from those released, listed by
    // room through their first bytes. Slabs are chained through their first
    // bytes.
    void *slabs;                                         // owned
    uint8_t *slab_next;                                  //
    size_t slab_left;                                    //
    nq_gram_child_t *free_arrays[NQ_GRAM_SLAB_CLASSES];  //
    nq_gram_child_t *scratch;                            // owned: room to merge runs of children through
    int64_t scratch_room;                                // entries it holds
    const nq_gram_node_t *queried;  // the node of the last query by position that selected (never read through)
    int32_t queries;                // such queries of it since it was last in order
    // Work done, for tests and benchmarks (nothing reads it): children moved
    // to keep nodes in order, by insertions, merges of runs and queries. Plain
    // increments, never reset.
    int64_t moves;
} nq_gram_t;

// An empty set (root only); order and lexicon are stored unchecked.
nq_status_t nq_gram_init(int32_t order, const nq_lexicon_t *lexicon, nq_gram_t **gram);
// Releases every node and the record, not the lexicon. Accepts null.
void nq_gram_delete(nq_gram_t *gram);
int32_t nq_gram_order(const nq_gram_t *gram);
const nq_lexicon_t *nq_gram_lexicon(const nq_gram_t *gram);

// Adds the sequence and all its prefixes, each word in O(log^2 k) for a
// node of k children, plus O(log k) moves amortised. A length of 0 or less changes
// nothing. INVALID_ARGUMENT (nothing changed) for a sequence longer than
// NQ_LM_MAX_ORDER or a word id outside the lexicon; OUT_OF_MEMORY keeps the
// nodes added for the earlier words.
nq_status_t nq_gram_insert(nq_gram_t *gram, const int32_t *words, int32_t length);
// counts[k - 1] = number of n-grams of length k, k = 1 .. order (none
// written for an order of 0 or less; deeper nodes are not counted).
void nq_gram_num_grams(const nq_gram_t *gram, int32_t *counts);
// Children of the node of the word path (the root for a length of 0 or less);
// -1 when the set lacks the path.
int32_t nq_gram_num_children(const nq_gram_t *gram, const int32_t *words, int32_t length);
// Word of the child at `index` (ascending word order) of the node of the word
// path; -1 when the set lacks the path or the node has no such child. A
// search per word of the path, then for a node with runs pending either a
// selection across them (O(log^3 k) comparisons, nothing moved) or, once
// paid for as above, one merge of them into place.
int32_t nq_gram_child_word_index(const nq_gram_t *gram, const int32_t *words, int32_t length, int32_t index);
// Puts the children of one of the set's nodes in ascending order, merging
// the runs that insertions left (see nq_gram_node_t); linear in them.
// Changes no content. Whoever walks a set's children arrays in order calls
// it on each node first.
void nq_gram_node_sort(const nq_gram_t *gram, const nq_gram_node_t *node);
// Keeps in `gram` only the n-grams that `other` also holds; order and lexicon
// stay. Words are compared as numbers. OUT_OF_MEMORY, with the set unchanged,
// when the walk's stack cannot be had.
nq_status_t nq_gram_intersect(nq_gram_t *gram, const nq_gram_t *other);
// 1 when both have the same order and identical trees (lexicons not compared).
int nq_gram_is_equal(const nq_gram_t *a, const nq_gram_t *b);

// Writes the set file. INVALID_ARGUMENT for an empty lexicon, a word id
// outside it or a tree deeper than NQ_LM_MAX_ORDER (no file is written);
// OUT_OF_MEMORY; IO_ERROR when the file cannot be opened, a write or the
// close fails.
nq_status_t nq_gram_save(const nq_gram_t *gram, const char *path);
// Reads a set file over `lexicon` (borrowed; its size gives w). *gram is null
// first and holds the set only on SUCCESS. Statuses of reading the file;
// INVALID_ARGUMENT for an empty lexicon, a file shorter than 4 bytes or than
// the layout its n announces, n < 1, a shape of more than n nodes or past its
// 2n bits, a node deeper than NQ_LM_MAX_ORDER, siblings not strictly
// ascending by word, a root field other than 0 or a word outside the
// lexicon; OUT_OF_MEMORY. Anything after the root's closing bit is ignored.
nq_status_t nq_gram_load(const char *path, const nq_lexicon_t *lexicon, nq_gram_t **gram);

#ifdef __cplusplus
}

#include <new>
#include <vector>

namespace nq::gram {

// The set's node of index `index` (below num_nodes).
inline nq_gram_node_t *node_at(const nq_gram_t *gram, uint32_t index) {
    return gram->blocks[index >> NQ_GRAM_BLOCK_BITS] + (index & (NQ_GRAM_BLOCK_NODES - 1));
}

// A node's children: its only one, or its array.
inline nq_gram_child_t *children_of(nq_gram_node_t *node) {
    return node->num_children <= 1 ? &node->children.one : node->children.many;
}
inline const nq_gram_child_t *children_of(const nq_gram_node_t *node) {
    return node->num_children <= 1 ? &node->children.one : node->children.many;
}

// Appends to a node of the set a new child whose word is above every child's
// (as a loader reads them), its index in *child. On OUT_OF_MEMORY the node
// keeps exactly the children it had.
nq_status_t append_child(nq_gram_t *gram, nq_gram_node_t *parent, int32_t word, uint32_t *child);

// Pre-order walk from the root, children in array order: enter(word, node,
// depth) returns whether to walk the node's children, which it may put in
// order first (the root's word is -1); leave(node, depth) runs after them.
// False only when the walk's stack could not grow (the walk stops there).
template <class Enter, class Leave>
bool walk(const nq_gram_t *gram, Enter enter, Leave leave) {
    struct Frame {
        const nq_gram_node_t *node;
        int32_t next;
    };
    try {
        std::vector<Frame> stack;
        const nq_gram_node_t *root = node_at(gram, 0);
        if (!enter(-1, root, 0)) {
            leave(root, 0);
            return true;
        }
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            const int32_t count = top.node->num_children;
            if (top.next == count) {
                const nq_gram_node_t *done = top.node;
                stack.pop_back();
                leave(done, static_cast<int32_t>(stack.size()));
                continue;
            }
            const nq_gram_child_t *children = children_of(top.node);
            // The node of a later sibling is fetched while this one is walked.
            if (top.next + 4 < count) __builtin_prefetch(node_at(gram, children[top.next + 4].node));
            const nq_gram_child_t c = children[top.next++];
            const nq_gram_node_t *child = node_at(gram, c.node);
            const auto depth = static_cast<int32_t>(stack.size());
            if (enter(c.word, child, depth)) {
                stack.push_back({child, 0});
            } else {
                leave(child, depth);
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

template <class Enter>
bool walk(const nq_gram_t *gram, Enter enter) {
    return walk(gram, enter, [](const nq_gram_node_t *, int32_t) {});
}

}  // namespace nq::gram
#endif

#endif
