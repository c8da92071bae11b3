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
//
// The search may make a branch pending instead (nq_tree_insert_pending): it
// is a child of its parent for every purpose but the parent's array, which
// it joins when nq_tree_link_pending runs at the end of the step, unless it
// was released by then. A state with tens of thousands of word arcs makes as
// many branches in a step, nearly all of them released again by pruning:
// kept out of the sorted arrays they cost no shifting, and the arrays only
// ever hold branches that outlived a step.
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
    // child_count children, ascending by word compared as unsigned, with
    // distinct words, in room for child_capacity (grown and shrunk
    // geometrically); null when there is no room.
    nq_branch_t **children;
    int32_t child_capacity;
    // Pending children: made in this step, not yet in `children`, each with
    // room kept for it there. They hold the branch as children do.
    int32_t pending_children;
    uint8_t pending;  // 1 while the branch itself is pending
};

typedef struct nq_tree_pending nq_tree_pending_t;

typedef struct {
    nq_branch_t *root;
    nq_branch_t *current;  // deepest branch already reported as settled
    nq_tree_pending_t *pending;  // the step's pending branches; null until the first
} nq_tree_t;

// A branch with refcount 1 (the reference of the token it is made for) and no
// children, added to the parent's children when there is a parent.
// OUT_OF_MEMORY creates nothing and leaves the parent unchanged.
nq_status_t nq_branch_init(nq_branch_t *parent, int32_t word, int32_t last_frame, nq_branch_t **out);
// Inserts child after every child of an equal or lower word, growing the
// array's room geometrically. OUT_OF_MEMORY leaves the branch unchanged.
nq_status_t nq_branch_add_child(nq_branch_t *branch, nq_branch_t *child);
nq_branch_t *nq_branch_find_child(const nq_branch_t *branch, int32_t word);
int32_t nq_branch_find_child_index(const nq_branch_t *branch, int32_t word);
// Takes the child out, shifting the later ones down and giving back room
// that has become more than four times what is used (the array is released
// at 0); a child the branch does not hold changes nothing. SUCCESS.
nq_status_t nq_branch_remove_child(nq_branch_t *branch, nq_branch_t *child);
// Releases the branch when it is unreferenced and childless, and then every
// ancestor that becomes so; otherwise nothing. A pending branch is left for
// nq_tree_link_pending. Null is ignored. SUCCESS.
nq_status_t nq_branch_delete(nq_branch_t *branch);
// Branches in the subtree rooted at the branch, itself included.
int32_t nq_branch_size(const nq_branch_t *branch);

// A tree of one root (word 0, refcount 1, last_frame 0), current = root.
nq_status_t nq_tree_init(nq_tree_t **out);
// Releases the record only: the branches go with their tokens' references.
// (No branch may be pending: nq_tree_link_pending runs first.)
void nq_tree_delete(nq_tree_t *tree);
nq_branch_t *nq_tree_root(const nq_tree_t *tree);
nq_branch_t *nq_tree_current(const nq_tree_t *tree);
// The child of `branch` for `word`, holding one more reference: an existing
// child gains a reference and last_frame = max(last_frame, frame); otherwise
// a new one is made with refcount 1. OUT_OF_MEMORY as nq_branch_init.
nq_status_t nq_tree_insert(nq_tree_t *tree, nq_branch_t *branch, int32_t word, int32_t frame, nq_branch_t **out);
// As nq_tree_insert, but a new child is made pending (see above): found by
// later calls of the step, and by nothing else until nq_tree_link_pending.
// OUT_OF_MEMORY changes nothing.
nq_status_t nq_tree_insert_pending(nq_tree_t *tree, nq_branch_t *branch, int32_t word, int32_t frame,
                                   nq_branch_t **out);
// Ends the step's pending branches: those still referenced or with children
// join their parents' arrays (in the room kept for them, so this cannot
// fail), the others are released with every ancestor they leave
// unreferenced and childless.
void nq_tree_link_pending(nq_tree_t *tree);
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
