// The pronunciation dictionary: for every word of a lexicon, the phoneme
// sequences by which it may be spoken. Phoneme ids run from 1 to P (0 is the
// blank and epsilon). Stored as the dictionary block: one trie over phoneme
// ids whose terminal nodes carry word ids (layout: docs/model-format.md).
#ifndef NQ_LM_DICT_H
#define NQ_LM_DICT_H

#include <stdbool.h>
#include <stdint.h>

#include "lm/lexicon.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Limits far above real dictionaries, which keep a block from expanding into
// memory out of proportion to its size: every reader and builder refuses a
// pronunciation of more than NQ_DICT_MAX_PRONUNCIATION phonemes, and a block
// whose pronunciations hold more than NQ_DICT_MAX_IDS_PER_BYTE phoneme ids
// per byte of the block is neither written nor read (real dictionaries hold
// about one).
#define NQ_DICT_MAX_PRONUNCIATION 255
#define NQ_DICT_MAX_IDS_PER_BYTE 16

typedef struct {
    int32_t phoneme_set_size;     // P
    const nq_lexicon_t *lexicon;  // borrowed; outlives the dictionary, unchanged
    int32_t *phones;              // every pronunciation's ids, grouped by word id
    int32_t *pron_start;          // C + 1 entries: pronunciation k is phones[pron_start[k] .. pron_start[k+1])
    int32_t *word_first_pron;  // L + 1 entries: word w owns pronunciations [word_first_pron[w], word_first_pron[w+1])
} nq_dict_t;

// Builds a dictionary from a phoneme list (one symbol per line, line i being
// id i) and a pronunciation text (word, tab, space-separated symbols; the
// lines of one word together, words in lexicon order, every word present).
// Lines of both may end in "\r\n" instead of "\n", and either may begin
// with a UTF-8 byte-order mark, which is skipped. A symbol repeated in the
// phoneme list keeps the id of its first line. Symbols are found in
// logarithmic time, so the cost is n log n in the two files. INVALID_ARGUMENT for
// malformed input (a pronunciation longer than NQ_DICT_MAX_PRONUNCIATION, a
// NUL inside a line, a "\r" not followed by "\n" among it); RUNTIME_ERROR
// for a line longer than 1022 bytes before its end; IO_ERROR / OUT_OF_MEMORY
// otherwise.
nq_status_t nq_dict_init(const char *phonemes_path, const char *pronunciations_path, const nq_lexicon_t *lexicon,
                         nq_dict_t **dict);
void nq_dict_delete(nq_dict_t *dict);

int32_t nq_dict_phoneme_set_size(const nq_dict_t *dict);
// Unchecked: word in [0, L), index in [0, count).
int32_t nq_dict_num_pronunciations(const nq_dict_t *dict, int32_t word);
void nq_dict_pronunciation(const nq_dict_t *dict, int32_t word, int32_t index, int32_t *length, const int32_t **phones);

// Adds the listed words that the dictionary's lexicon lacks, with their
// pronunciations, and makes `lexicon` the dictionary's. `words` (n entries)
// must be strictly ascending; `counts` gives each listed word's number of
// pronunciations (ignored for words already held); `lengths` and
// `pronunciations` hold one entry per pronunciation of each lacking word, in
// list order. `lexicon` must hold exactly the old words and the lacking ones.
// INVALID_ARGUMENT (dictionary unchanged) when the list is not strictly
// ascending, a count or length is negative, a length is above
// NQ_DICT_MAX_PRONUNCIATION, a phoneme id lies outside 1..P,
// the new lexicon is not the merged word list, or the result would outgrow
// int32; OUT_OF_MEMORY (dictionary unchanged).
nq_status_t nq_dict_add(nq_dict_t *dict, const nq_lexicon_t *lexicon, int32_t n, const char *const *words,
                        const int32_t *counts, const int32_t *lengths, const int32_t *const *pronunciations);

// Every word and its pronunciations through nq_log.
void nq_dict_print(const nq_dict_t *dict);
// Equal lexicons and, word by word, the same pronunciations in any order
// (n log n in a word's pronunciations). False also when the room to sort a
// word's pronunciations cannot be had.
bool nq_dict_is_equal(const nq_dict_t *a, const nq_dict_t *b);

// The dictionary block in a new buffer released with free. INVALID_ARGUMENT
// (nothing made) for a dictionary beyond the limits above, or when the block
// would hold fewer pronunciations than the lexicon has words: no reader would
// take either (words without a pronunciation are fine while others make up
// for them); OUT_OF_MEMORY.
nq_status_t nq_dict_serialize(const nq_dict_t *dict, int64_t *size, uint8_t **buffer);
// Reads the block at *cursor over `lexicon` (borrowed; it must have the
// writer's size). The caller guarantees that the block's `total` bytes are
// readable (at least 20). A block beyond the limits above is INVALID_ARGUMENT.
// On SUCCESS *cursor moves on by total; on failure it stays and *dict is null.
nq_status_t nq_dict_deserialize(const nq_lexicon_t *lexicon, const uint8_t **cursor, nq_dict_t **dict);
nq_status_t nq_dict_save(const nq_dict_t *dict, const char *path);
// INVALID_ARGUMENT also for a file shorter than 20 bytes or than its block.
nq_status_t nq_dict_load(const nq_lexicon_t *lexicon, const char *path, nq_dict_t **dict);

// The two steps of the text builder and the block writer that look things
// up among many: a pronunciation's symbols among the phoneme list's, and a
// node's children while the pronunciation trie is built. Both cost
// n log n in what they hold, whatever its order; each counts the
// comparisons it made, which the tests hold to that bound.

// The phoneme list's symbols in byte order (strcmp), line order among equal
// ones, so that a symbol is found by halving and a repeated symbol keeps
// the id of its first line.
typedef struct {
    const char *const *symbols;  // borrowed: symbol i has id i + 1
    int32_t count;
    int32_t *sorted;      // owned: the indices of `symbols`, ascending
    int64_t comparisons;  // symbol comparisons made so far, sorting included
} nq_dict_symbols_t;

// OUT_OF_MEMORY (*table null) when the index cannot be had.
nq_status_t nq_dict_symbols_init(const char *const *symbols, int32_t count, nq_dict_symbols_t **table);
void nq_dict_symbols_delete(nq_dict_symbols_t *table);
// The id of the first line holding `symbol`, -1 when none does.
int32_t nq_dict_symbols_find(nq_dict_symbols_t *table, const char *symbol);

// The pronunciation trie that the block stores: pronunciations that begin
// alike share their first nodes, and each ends in a terminal node (label 0)
// carrying its word. Siblings stand in the order in which their first
// pronunciation came (words in id order, a word's pronunciations in order).
typedef struct {
    int32_t count;          // nodes; node 0 is the root
    int32_t *label;         // phoneme id; 0 for the root and terminal nodes (owned)
    int32_t *word;          // word id of a terminal node; -1 otherwise (owned)
    int32_t *first_child;   // -1 for none (owned)
    int32_t *next_sibling;  // -1 for none (owned)
    int32_t terminals;      // distinct pronunciations, each word's counted apart
    int64_t stored_ids;     // phoneme ids that those pronunciations hold
    int64_t comparisons;    // comparisons of (node, label, word) keys made to build it
} nq_dict_trie_t;

// INVALID_ARGUMENT for a pronunciation longer than NQ_DICT_MAX_PRONUNCIATION
// or a trie beyond int32 nodes; OUT_OF_MEMORY. *trie is null on failure.
nq_status_t nq_dict_trie_init(const nq_dict_t *dict, nq_dict_trie_t **trie);
void nq_dict_trie_delete(nq_dict_trie_t *trie);

#ifdef __cplusplus
}
#endif

#endif
