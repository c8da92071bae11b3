// Compact back-off n-gram language model: one trie over word ids in flat
// arrays. Node 0 is the root (the empty history); every other node is the
// n-gram of the word ids on its path and carries the cost bytes of its
// probability and of its back-off weight. The children of a node form one
// contiguous run of `children`, ascending by word id.
//
// Cost bytes are signed units of 1/8 log10, lower is more probable, 127
// impossible. The stored block holds s = 8*log10(value); a cost is -s, a
// stored -128 reading as 127 (and a cost of -128 written back as 127). The
// block's layout: docs/model-format.md, "Language-model block".
#ifndef NQ_LM_MGRAM_H
#define NQ_LM_MGRAM_H

#include <stdint.h>

#include "lm/lexicon.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// The deepest n-gram a language model may hold (its order). Every reader of
// a language-model block, n-gram set file or count file refuses a deeper tree
// as soon as its walk reaches depth NQ_LM_MAX_ORDER + 1, and every writer
// and builder of those refuses to make one: a tree's depth multiplies the
// work of estimation and of the graph build, and no real model comes close.
#define NQ_LM_MAX_ORDER 32

typedef struct {
    int32_t size;           // nodes, the root included (at least 1)
    int32_t *word;          // word id of each node; -1 for the root
    int8_t *forward;        // cost of each node's n-gram probability
    int8_t *backoff;        // cost of each node's back-off weight; 0 for a leaf
    int32_t *child_offset;  // size + 1 entries: node i's run is
                            // children[child_offset[i] .. child_offset[i+1])
    int32_t *children;      // size - 1 node indices, the runs in node order
    // Depth of the deepest node, found by the reader's shape walk: computing
    // it later would need scratch memory in an accessor that cannot fail.
    int32_t order;
} nq_mgram_t;

// Reads the language-model block at *cursor. The cursor carries no length:
// the caller guarantees that the 16-byte header is readable and then that
// the block's `total` (its first int32) bytes are. On SUCCESS *cursor moves
// on by `total`; on failure it stays and *out is null. INVALID_ARGUMENT for a
// bad header, a shape that is not one tree of n nodes, a node deeper than
// NQ_LM_MAX_ORDER, children not strictly ascending by word id, or back-off
// bytes beyond `total`; OUT_OF_MEMORY.
nq_status_t nq_mgram_deserialize(const uint8_t **cursor, nq_mgram_t **out);
// A new block in *buffer (release with free) of *size bytes. INVALID_ARGUMENT
// as nq_mgram_block_write; OUT_OF_MEMORY.
nq_status_t nq_mgram_serialize(const nq_mgram_t *mgram, int64_t *size, uint8_t **buffer);
// The block at the start of a file; bytes after it are ignored. A file shorter
// than the header or than the block's `total` is INVALID_ARGUMENT.
nq_status_t nq_mgram_load(const char *path, nq_mgram_t **out);
nq_status_t nq_mgram_save(const nq_mgram_t *mgram, const char *path);
void nq_mgram_delete(nq_mgram_t *mgram);

// Node arguments must lie in [0, size); they are not checked.
int32_t nq_mgram_size(const nq_mgram_t *mgram);
int32_t nq_mgram_order(const nq_mgram_t *mgram);
int32_t nq_mgram_word(const nq_mgram_t *mgram, int32_t node);
int8_t nq_mgram_forward(const nq_mgram_t *mgram, int32_t node);
int8_t nq_mgram_backoff(const nq_mgram_t *mgram, int32_t node);
int32_t nq_mgram_num_children(const nq_mgram_t *mgram, int32_t node);
// Borrowed; nq_mgram_num_children entries, ascending by word id.
const int32_t *nq_mgram_children(const nq_mgram_t *mgram, int32_t node);

// Node of the word sequence, 0 for an empty one, -1 when the trie lacks it.
int32_t nq_mgram_index(const nq_mgram_t *mgram, const int32_t *words, int32_t count);
// Node of the longest proper suffix that the trie holds: 0 for fewer than two
// words, -1 when no proper suffix is present.
int32_t nq_mgram_backoff_index(const nq_mgram_t *mgram, const int32_t *words, int32_t count);
// Cost, in log10 units, of the last word after the words before it, backing
// off towards a uniform price over the unigrams.
float nq_mgram_prob(const nq_mgram_t *mgram, const int32_t *words, int32_t count);

// Debug view of the node of a word history: the words that may follow it, its
// back-off node and the words that may follow that, as a DOT file at `path`
// (handed to fopen as bytes), each word inside its quoted label with double
// quotes and backslashes escaped by a backslash. The history is echoed to
// standard output as it is.
// INVALID_ARGUMENT when a history word is not on the trie's path, or a word to
// be named is not an id of `lexicon` (no file is written then); IO_ERROR when
// the file cannot be written whole.
nq_status_t nq_mgram_create_dot(const nq_mgram_t *mgram, const char *path, const nq_lexicon_t *lexicon, int32_t count,
                                const int32_t *words);

// Stored byte to cost byte and back: the same negation both ways, with -128
// (which has no positive twin) meaning "impossible", 127.
static inline int8_t nq_mgram_flip_cost(int8_t v) { return v == -128 ? (int8_t)127 : (int8_t)-v; }

// A byte from a value in 1/8 log10 units: truncated toward zero, saturated
// to -128..127; a value that is not a number gives -128.
static inline int8_t nq_mgram_saturate_byte(float v) {
    if (v >= 127.0f) return 127;
    if (v <= -128.0f || v != v) return -128;
    return (int8_t)v;
}

// The language-model block beyond this model: the editable model and the
// estimated model's writer read or write the same layout (its header: int32
// total, n, leaves, word_bits; the rest in docs/model-format.md).
typedef struct {
    int32_t total;
    int32_t n;
    int32_t leaves;
    int32_t word_bits;
    uint64_t word_words;   // W
    uint64_t shape_words;  // S
} nq_mgram_block_header_t;

// Reads and checks the 16 header bytes at `block`: total > 16, n > 0,
// leaves > 0, 1 <= word_bits <= 31, and the header, word fields, shape bits
// and probability bytes within total (summed in 64 bits). 1 when it passes.
int nq_mgram_block_read_header(const uint8_t *block, nq_mgram_block_header_t *header);

// Width of word fields whose largest value is `largest_field`:
// ceil(log2(largest_field + 1)) in double precision, at least 1, so that even
// a block of a lone root (whose only field is 0) can be read back.
int32_t nq_mgram_block_word_bits(int64_t largest_field);

// Where the parts of a block lie (byte offsets; the word fields start at 16).
typedef struct {
    uint64_t total;
    uint64_t shape_at;
    uint64_t prob_at;
    uint64_t backoff_at;
} nq_mgram_block_layout_t;

// A zeroed block (release with free) for n nodes, `leaves` of them without
// children, with word fields of width b: header written, *layout filled.
// INVALID_ARGUMENT for n < 1, leaves outside 1..n, b outside 1..31 or a
// block beyond int32 bytes; OUT_OF_MEMORY.
nq_status_t nq_mgram_block_create(int32_t n, int32_t leaves, int32_t word_bits, nq_mgram_block_layout_t *layout,
                                  uint8_t **buffer);

// A trie to be written as a block: `size` nodes rooted at node 0, held as
// first-child / next-sibling links (-1 for none), children in link order.
// `costs` is 1 when `forward` and `backoff` hold cost bytes (written back as
// stored bytes), 0 when they hold the stored bytes themselves.
typedef struct {
    int32_t size;
    int32_t word_bits;
    const int32_t *word;
    const int8_t *forward;
    const int8_t *backoff;
    const int32_t *first_child;
    const int32_t *next_sibling;
    int32_t costs;
} nq_mgram_block_source_t;

// The block in a new buffer (release with free) of *size bytes.
// INVALID_ARGUMENT when a word id + 1 does not fit the width, the links do not
// make one tree of `size` nodes, the tree is deeper than NQ_LM_MAX_ORDER, a
// node's children do not strictly ascend by word id, or the block would
// outgrow int32: nothing is written that nq_mgram_deserialize refuses;
// OUT_OF_MEMORY.
nq_status_t nq_mgram_block_write(const nq_mgram_block_source_t *source, int64_t *size, uint8_t **buffer);

#ifdef __cplusplus
}
#endif

#endif
