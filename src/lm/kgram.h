// Editable back-off n-gram language model: the model that tools load from a
// language-model block, extend with new lexicon words, boost and write back.
// Children are linked through first-child / next-sibling indices, so that new
// nodes are appended at the end of the arrays and spliced into any child list
// without moving the others.
//
// The tree is given by the links, not by the order of the arrays: a loaded
// model holds its nodes in the block's pre-order; nodes added later sit at the
// end. Every child list is strictly ascending by word id in a model loaded
// from a block this library wrote, and adding words keeps it so.
//
// Cost bytes as in the compact model: 1/8 log10 units, lower is more
// probable; a stored -128 reads as 127 and a cost of -128 is written as 127.
#ifndef NQ_LM_KGRAM_H
#define NQ_LM_KGRAM_H

#include <stdint.h>

#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "nq_quintra.h"
#include "util/bit_field.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t size;           // nodes, the root included (at least 1)
    int32_t *word;          // word id of each node; -1 for the root
    int8_t *forward;        // cost of each node's n-gram probability
    int8_t *backoff;        // cost of each node's back-off weight; 0 without children
    int32_t *first_child;   // -1 when the node has no children
    int32_t *next_sibling;  // -1 for the last child
} nq_kgram_t;

// Reads the language-model block at the start of a file (bytes after it are
// ignored). *kgram is null until SUCCESS. Statuses of nq_file_load;
// INVALID_ARGUMENT for a bad header, a file shorter than the header or the
// block, a shape that makes more or fewer than n nodes or reads past its
// bits, a node deeper than NQ_LM_MAX_ORDER, back-off bytes beyond the
// block, or children of a node that do not strictly ascend by word id (as
// the compact model's reader refuses them); OUT_OF_MEMORY. Linear in the
// block.
nq_status_t nq_kgram_load(const char *path, nq_kgram_t **kgram);

// The loader's walk: reads the node at position *node (whose entering bit is
// bit *shape_index - 1) and its whole subtree from the block's arrays, links
// it under `parent` (-1 for the root; else a node already read, below *node),
// and advances the positions past it. `last_child` is scratch of `size`
// entries: the child most recently linked under each node. Iterative, with
// the open nodes on the heap. Every position is checked against the model's
// size (nodes, word fields, probability bytes; 2 * size shape bits) and the
// back-off position against `backoff_size`, and no node lies more than
// NQ_LM_MAX_ORDER levels below the first: INVALID_ARGUMENT when the walk
// would pass one, OUT_OF_MEMORY when its stack cannot grow.
nq_status_t nq_kgram_load_helper(nq_kgram_t *kgram, int32_t *last_child, int32_t parent, int32_t *node,
                                 const nq_bit_field_t *word_fields, int32_t word_bits, int32_t *word_index,
                                 const int8_t *forward_bytes, int32_t *forward_index, const int8_t *backoff_bytes,
                                 int32_t backoff_size, int32_t *backoff_index, const nq_bit_field_t *shape_bits,
                                 int64_t *shape_index);

// Writes the model as one language-model block to a new file, nodes in
// pre-order along the links. Word fields are as wide as the largest id needs
// (1 bit for a lone root). INVALID_ARGUMENT (nothing written) for a model
// whose block the readers would refuse: links that are no tree over the
// size's nodes, a node deeper than NQ_LM_MAX_ORDER, or children that do not
// strictly ascend by word id (a model put together by hand; loading and
// adding words keep them ascending). OUT_OF_MEMORY (nothing written);
// IO_ERROR when the file cannot be opened, written whole or closed.
nq_status_t nq_kgram_save(const nq_kgram_t *kgram, const char *path);

void nq_kgram_delete(nq_kgram_t *kgram);

// Moves the model from `old_lexicon` (whose ids it holds) to `new_lexicon`,
// which must hold every old word and d = size(new) - size(old) more, and
// gives each added word a unigram costing the root's back-off cost plus
// 8*log10(m/1000) truncated (m: unigrams after the first), saturated to the
// byte. New unigrams are spliced so that the root's list stays ascending.
// d = 0 changes nothing (SUCCESS). INVALID_ARGUMENT, model unchanged: d < 0,
// a root with fewer than two children (m would be 0), a node id outside the
// old lexicon, an old word missing from the new one, or a size beyond int32.
// OUT_OF_MEMORY, model unchanged (its arrays may have grown).
nq_status_t nq_kgram_add_words(nq_kgram_t *kgram, const nq_lexicon_t *old_lexicon, const nq_lexicon_t *new_lexicon);

// Lowers by 16 (a probability 100 times higher, at most 1) the cost of every
// unigram whose word is among word_ids[0 .. count) (in any order, repeats
// counting once). n log n in the list and the unigrams. Always SUCCESS.
nq_status_t nq_kgram_boost_words(nq_kgram_t *kgram, const int32_t *word_ids, int32_t count);

// 1 when the model holds the estimated model's tree (children taken in list
// order against ascending word ids), each cost byte within one unit of the
// estimated probability or back-off weight, an estimated 0 needing the cost
// 127; else 0 (also when the walk's stack cannot be had).
int nq_kgram_is_equivalent(const nq_kgram_t *kgram, const nq_ngram_t *ngram);

// 1 when both have the same size and the same five arrays, node order
// included (two models of size 0 or less count as equal); else 0.
int nq_kgram_is_equal(const nq_kgram_t *a, const nq_kgram_t *b);

#ifdef __cplusplus
}
#endif

#endif
