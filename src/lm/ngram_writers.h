// Writers of the estimated model: the ARPA back-off text, a weight text (the
// costs of every node, one line per depth) and the language-model block that
// the compact and editable models read. Nodes of one depth always come in
// pre-order, children ascending by word id, so the n-grams of one order come
// out in lexicographic order of their word ids. The model is only read.
//
// Every write, the stream's error state and the close are checked: a file
// that could not be written whole is IO_ERROR, never SUCCESS.
#ifndef NQ_LM_NGRAM_WRITERS_H
#define NQ_LM_NGRAM_WRITERS_H

#include <stdint.h>

#include "lm/ngram.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each writer refuses a model it cannot write faithfully with
// INVALID_ARGUMENT before the file is touched: a probability or back-off
// weight that is negative, infinite or not a number, and what the writer
// names below.
//
// ARPA text (mode "w"): the counts per order, then one section per order;
// numbers in "%f" (log10 values); a back-off weight is written when it is not
// 1, below the highest order (a missing weight reads as 1). Lexicon words
// without a unigram get a line with the root's back-off weight over L.
// INVALID_ARGUMENT also for a word id outside the lexicon, a value it writes
// whose logarithm is not finite (a probability or written weight of 0), and,
// for an order of 1 or more, a lexicon word that is empty or holds a blank
// (space, tab, newline, vertical tab, form feed, carriage return), which would
// read back as other words. IO_ERROR; OUT_OF_MEMORY.
nq_status_t nq_ngram_save_arpa(const nq_ngram_t *ngram, const char *path);

// Weight text (mode "w"): for each depth 0 .. order one line of "%.3f %.3f "
// pairs, the costs -log10 of each node's probability and back-off weight (16
// for a value of 0). IO_ERROR; OUT_OF_MEMORY.
nq_status_t nq_ngram_save_weights(const nq_ngram_t *ngram, const char *path);

// Language-model block (mode "wb"), word fields ceil(log2(L + 1)) bits wide
// (at least 1), each value stored as 8*log10 of it in single precision,
// truncated toward zero and saturated (0 gives -128). INVALID_ARGUMENT also
// for a word id outside the lexicon, a tree deeper than NQ_LM_MAX_ORDER or a
// block beyond int32 bytes; OUT_OF_MEMORY; IO_ERROR.
nq_status_t nq_ngram_save(const nq_ngram_t *ngram, const char *path);

#ifdef __cplusplus
}
#endif

#endif
