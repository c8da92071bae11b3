// Word-history tree: the words that search hypotheses have output, kept once.
// A branch stands for the word sequence on the path from the root to it;
// every search token holds the branch of its own word sequence (one counted
// reference), and hypotheses that share a prefix of words share its branches.
// A branch lives while a token holds it or it has children; releasing the
// last reference releases it and every ancestor left unreferenced and
// childless. The tree record owns none of the branches.
//
// The tree also knows how far the word sequence is settled: `current`, the
// deepest branch whose words have been reported as partial results.
//
// Walks over the tree climb through the parent links and keep no stack, so a
// deep tree costs neither call-stack depth nor memory.
#ifndef NQ_SEARCH_TREE_H
#define NQ_SEARCH_TREE_H

#include <stdint.h>

#include "nq_quintra.h"
#include "search/graph.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_branch nq_branch_t;
struct nq_branch {
    nq_branch_t *parent;  // the branch one word shorter; null for the root
    int32_t word;         // output label of the last word (word id + 1); 0 for the root
    int32_t refcount;     // tokens holding the branch
    // Latest search step in which a token holding the branch was created, or
    // in which the branch was found again by nq_tree_insert.
    int32_t last_frame;
    int32_t child_count;
    // Exactly child_count children, ascending by word compared as unsigned,
    // with distinct words; null when there are none.
    nq_branch_t **children;
};

typedef struct {
    nq_branch_t *root;
    nq_branch_t *current;  // deepest branch already reported as settled
} nq_tree_t;

// A branch with refcount 1 (the reference of the token it is made for) and no
// children, added to the parent's children when there is a parent.
// OUT_OF_MEMORY creates nothing and leaves the parent unchanged.
nq_status_t nq_branch_init(nq_branch_t *parent, int32_t word, int32_t last_frame, nq_branch_t **out);
// Inserts child after every child of an equal or lower word, growing the array
// by one slot. OUT_OF_MEMORY leaves the branch unchanged.
nq_status_t nq_branch_add_child(nq_branch_t *branch, nq_branch_t *child);
nq_branch_t *nq_branch_find_child(const nq_branch_t *branch, int32_t word);
int32_t nq_branch_find_child_index(const nq_branch_t *branch, int32_t word);
// Takes the child out, shrinking the array to the new count (null at 0); a
// child the branch does not hold changes nothing. SUCCESS.
nq_status_t nq_branch_remove_child(nq_branch_t *branch, nq_branch_t *child);
// Releases the branch when it is unreferenced and childless, and then every
// ancestor that becomes so; otherwise nothing. Null is ignored. SUCCESS.
nq_status_t nq_branch_delete(nq_branch_t *branch);
// Branches in the subtree rooted at the branch, itself included.
int32_t nq_branch_size(const nq_branch_t *branch);

// A tree of one root (word 0, refcount 1, last_frame 0), current = root.
nq_status_t nq_tree_init(nq_tree_t **out);
// Releases the record only: the branches go with their tokens' references.
void nq_tree_delete(nq_tree_t *tree);
nq_branch_t *nq_tree_root(const nq_tree_t *tree);
nq_branch_t *nq_tree_current(const nq_tree_t *tree);
// The child of `branch` for `word`, holding one more reference: an existing
// child gains a reference and last_frame = max(last_frame, frame); otherwise
// a new one is made with refcount 1. OUT_OF_MEMORY as nq_branch_init.
nq_status_t nq_tree_insert(nq_tree_t *tree, nq_branch_t *branch, int32_t word, int32_t frame, nq_branch_t **out);
// The words settled since the last call: from `current`, while the branch at
// hand was last used before `frame` and has exactly one child, step to the
// child and collect its word; the last branch reached becomes `current`.
// *words is a new array (release with free), null when *count is 0.
// OUT_OF_MEMORY leaves `current` unchanged.
nq_status_t nq_tree_partial_outputs(nq_tree_t *tree, int32_t frame, int32_t *count, int32_t **words);
// 0 when some branch, the root included, is unreferenced and childless (it
// should have been released); 1 otherwise.
int nq_tree_is_valid(const nq_tree_t *tree);
// Debug listing through nq_log, one line per branch in pre-order: its word's
// text ("-" for the root's label 0) when a graph is given, else the label,
// after one "| " per level below the root.
void nq_tree_print(const nq_tree_t *tree, const nq_graph_t *graph);
// The listing of a subtree whose top is printed after indent / 2 copies of "| ".
void nq_tree_print_helper(const nq_branch_t *branch, const nq_graph_t *graph, int32_t indent);

#ifdef __cplusplus
}
#endif

#endif
