// The lexicon: the vocabulary as a list of distinct words in ascending byte
// order (strcmp), a word's position being its word id everywhere. Stored as
// the lexicon block: the words' byte-labelled prefix tree as tree-shape bits
// and one label byte per node (layout: docs/model-format.md).
#ifndef NQ_LM_LEXICON_H
#define NQ_LM_LEXICON_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// The longest word in bytes. Every reader and builder refuses a longer one,
// so that a block's words hold at most 256 bytes of text per word end.
#define NQ_LEXICON_MAX_WORD_BYTES 255

typedef struct {
    char *text;    // every word followed by its NUL, in id order (owned)
    int32_t size;  // number of words
    char **words;  // `size` pointers into `text`; words[i] has id i (owned)
} nq_lexicon_t;

// Builds a lexicon from a text of one word per line, lines ascending under
// strcmp, the text ending in '\n' or in '\n' and one NUL. A line may end in
// "\r\n" instead of '\n', and a UTF-8 byte-order mark at the start of the
// text is skipped. Linear in the text. INVALID_ARGUMENT for any other ending, an empty
// line, a line longer than NQ_LEXICON_MAX_WORD_BYTES, lines not strictly
// ascending, a NUL byte inside a line, or a '\r' not followed by '\n';
// IO_ERROR / OUT_OF_MEMORY from reading the file.
nq_status_t nq_lexicon_init(const char *path, nq_lexicon_t **lexicon);
void nq_lexicon_delete(nq_lexicon_t *lexicon);

// The ending rule of the one-item-per-line text files (lexicon text, phoneme
// list): the last byte is '\n', or a NUL right after a '\n'. Gives the index
// of that final '\n', -1 for a text that does not end so (an empty one too).
int32_t nq_lexicon_text_end(const char *text, int32_t length);
// Splits such a text in place into its lines, laid end to end from the
// text's first byte, each ended by one NUL: a line may end in "\n" or "\r\n"
// (a text saved on Windows), and a UTF-8 byte-order mark (EF BB BF) at the
// very start of the text is dropped. Gives the number of lines; -1 for a text
// that does not end as above, a NUL inside a line, or a '\r' not followed by
// '\n' (which would stay in a line).
int32_t nq_lexicon_text_lines(char *text, int32_t length);
// 3 when the text of `length` bytes begins with a UTF-8 byte-order mark
// (some Windows editors write one), else 0. Only the text's start is looked
// at: those bytes anywhere else are part of a line.
int32_t nq_lexicon_text_bom(const char *text, int32_t length);

int32_t nq_lexicon_size(const nq_lexicon_t *lexicon);
// Word id of `word`, -1 when absent.
int32_t nq_lexicon_encode(const nq_lexicon_t *lexicon, const char *word);
// The word of id `id` in [0, size), borrowed; the id is not checked.
const char *nq_lexicon_decode(const nq_lexicon_t *lexicon, int32_t id);

// Merges `count` new words, strictly ascending, into the lexicon; words it
// already holds are skipped. Ids of old words after an inserted one move up,
// and words decoded before the call are no longer valid. INVALID_ARGUMENT
// (lexicon unchanged) when the new words are not strictly ascending, a word
// pointer is null, a word is longer than NQ_LEXICON_MAX_WORD_BYTES, count < 0,
// or the merged lexicon would outgrow int32; OUT_OF_MEMORY (lexicon
// unchanged).
nq_status_t nq_lexicon_add(nq_lexicon_t *lexicon, const char *const *words, int32_t count);

// The lexicon block in a new buffer released with free. INVALID_ARGUMENT for
// a word longer than NQ_LEXICON_MAX_WORD_BYTES, which no reader would take.
nq_status_t nq_lexicon_serialize(const nq_lexicon_t *lexicon, int64_t *size, uint8_t **buffer);
// Reads the block at *cursor; the caller guarantees that the block's `total`
// bytes are readable there (at least 8). A word longer than
// NQ_LEXICON_MAX_WORD_BYTES is INVALID_ARGUMENT. On SUCCESS *cursor moves on
// by total; on failure it stays and *lexicon is null.
nq_status_t nq_lexicon_deserialize(const uint8_t **cursor, nq_lexicon_t **lexicon);
nq_status_t nq_lexicon_save(const nq_lexicon_t *lexicon, const char *path);
// INVALID_ARGUMENT also for a file shorter than its block's header or total.
nq_status_t nq_lexicon_load(const char *path, nq_lexicon_t **lexicon);

// 1 when both hold the same words with the same ids, else 0.
int nq_lexicon_is_equal(const nq_lexicon_t *a, const nq_lexicon_t *b);

#ifdef __cplusplus
}
#endif

#endif
