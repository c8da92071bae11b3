/*
 * Holds a sorted list of distinct words as NUL-terminated strings packed in one text buffer, with
 * `words` pointing into it; a word's id is its position, found by binary search. Words come from a
 * newline-separated text file, from a strictly ascending list merged in, or from a block that
 * stores them as a byte trie. That block holds the tree's shape bits followed by one label byte
 * per node, each word ending in a NUL node. Reading a block takes two walks over the shape: the
 * first checks it and sizes the buffers, the second copies the words out.
 */
#include "lm/lexicon.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/tree_shape.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace {

using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
using Shape = nq::Owned<nq_tree_shape_reader_t, nq_tree_shape_reader_delete>;

constexpr int32_t kHeaderBytes = 8;

// calloc never hands back null for an empty request here, so a lexicon of
// zero words still has its two buffers and null keeps meaning "no memory".
template <class T>
T *allocate(size_t count) {
    return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

// Points words[i] at the i-th of `size` NUL-terminated words laid end to end.
void point_words(char *text, int32_t size, char **words) {
    // The buffer must hold at least `size` NULs; each pointer starts right after the previous
    // word's NUL.
    char *p = text;
    for (int32_t i = 0; i < size; ++i) {
        words[i] = p;
        p += std::strlen(p) + 1;
    }
}

// Whether every word keeps to NQ_LEXICON_MAX_WORD_BYTES.
bool words_fit(const char *const *words, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (std::strlen(words[i]) > NQ_LEXICON_MAX_WORD_BYTES) return false;
    }
    return true;
}

// The lexicon trie being built by the writer. Children are linked in the order
// they were made; `last_child` keeps the common case, the next word sharing a
// prefix with the one before, a single comparison.
struct Trie {
    std::vector<uint8_t> label{0};
    std::vector<int32_t> first_child{-1};
    std::vector<int32_t> last_child{-1};
    std::vector<int32_t> next_sibling{-1};

    // When words are added in sorted order, the bytes under one node arrive ascending, so each new
    // child goes after last_child and every list comes out ascending. strcmp compares bytes as
    // unsigned char, the same order the census checks, and the word-end NUL sorts first.
    int32_t child(int32_t node, uint8_t byte) {
        const int32_t last = last_child[node];
        if (last >= 0 && label[last] == byte) return last;
        for (int32_t c = first_child[node]; c >= 0; c = next_sibling[c]) {
            if (label[c] == byte) return c;
        }
        const auto made = static_cast<int32_t>(label.size());
        label.push_back(byte);
        first_child.push_back(-1);
        last_child.push_back(-1);
        next_sibling.push_back(-1);
        if (last >= 0) {
            next_sibling[last] = made;
        } else {
            first_child[node] = made;
        }
        last_child[node] = made;
        return made;
    }
};

struct Header {
    int32_t total;
    int32_t n;
    uint64_t shape_words;
};

// Every header field is checked before anything is sized from it.
bool read_header(const uint8_t *block, Header *h) {
    nq_cursor_t cursor = nq_cursor_make(block, kHeaderBytes);
    if (!nq_cursor_read_i32(&cursor, &h->total) || !nq_cursor_read_i32(&cursor, &h->n)) return false;
    if (h->total <= kHeaderBytes || h->total % 4 != 0 || h->n <= 0) return false;
    h->shape_words = nq_tree_shape_size_uint32(static_cast<uint64_t>(h->n));
    return kHeaderBytes + 4 * h->shape_words + static_cast<uint64_t>(h->n) <= static_cast<uint64_t>(h->total);
}

// What the first walk over a stored trie learns: it also checks that every
// path ends in a word end, that no word end has children, and that siblings
// strictly ascend by label (so the words come out distinct and in the order
// that the look-ups' binary search needs).
struct Census {
    int32_t words = 0;
    uint64_t text_bytes = 0;
    int32_t max_depth = 0;
};

nq_status_t take_census(const uint8_t *bits, const uint8_t *labels, int32_t n, Census *census) {
    nq_tree_shape_reader_t state;
    nq_tree_shape_reader_init(&state, bits, n);
    Shape reader(&state);
    nq_tree_shape_node_t node;
    nq_tree_shape_event_t event;
    // last_label[k]: label of the latest node at depth k under the current
    // parent, -1 before its first child.
    std::vector<int32_t> last_label;
    // The root (index 0) has no label of its own and is skipped; its children are at depth 1.
    while ((event = nq_tree_shape_next(reader.get(), &node)) == NQ_TREE_SHAPE_NODE) {
        if (node.index == 0) continue;
        // A word's bytes and its NUL: this deep at most.
        if (node.depth > NQ_LEXICON_MAX_WORD_BYTES + 1) return NQ_STATUS_INVALID_ARGUMENT;
        const auto depth = static_cast<size_t>(node.depth);
        // Slot depth + 1 is needed too: it is cleared as each node starts, so that node's own
        // children compare from -1.
        if (last_label.size() < depth + 2) {
            try {
                last_label.resize(depth + 2, -1);
            } catch (const std::bad_alloc &) {
                return NQ_STATUS_OUT_OF_MEMORY;
            }
        }
        // Example: labels 97 at depth 1, then 0 and 98 at depth 2, then 99 at depth 1. Under the
        // first node, 0 and then 98 ascend; meeting 97 had cleared depth 2, and 99 > 97 at depth
        // 1.
        const int32_t label = labels[node.index];
        if (label <= last_label[depth]) return NQ_STATUS_INVALID_ARGUMENT;
        last_label[depth] = label;
        last_label[depth + 1] = -1;
        const bool word_end = label == 0;
        // A NUL label marks a word end and must be a leaf, and any other label must have children,
        // so every root-to-leaf path spells exactly one word.
        if (word_end != (node.leaf != 0)) return NQ_STATUS_INVALID_ARGUMENT;
        if (node.depth > census->max_depth) census->max_depth = node.depth;
        if (!word_end) continue;
        ++census->words;
        // A word of depth d holds d - 1 bytes and its NUL.
        census->text_bytes += static_cast<uint64_t>(node.depth);
        if (census->text_bytes > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    }
    return nq_tree_shape_status(event);
}

// Relies on the census having passed: max_depth sizes the path, and the output must hold
// census.text_bytes.
nq_status_t rebuild_text(const uint8_t *bits, const uint8_t *labels, int32_t n, int32_t max_depth, char *text) {
    std::vector<char> path;
    try {
        path.resize(static_cast<size_t>(max_depth) + 1);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    nq_tree_shape_reader_t state;
    nq_tree_shape_reader_init(&state, bits, n);
    Shape reader(&state);
    nq_tree_shape_node_t node;
    nq_tree_shape_event_t event;
    char *out = text;
    while ((event = nq_tree_shape_next(reader.get(), &node)) == NQ_TREE_SHAPE_NODE) {
        if (node.index == 0) continue;
        const auto label = static_cast<char>(labels[node.index]);
        // Pre-order overwrites path[depth - 1] while the ancestors' bytes at lower positions stay
        // put, so path always holds the current prefix.
        path[node.depth - 1] = label;
        if (label == 0) {
            // At a NUL node the prefix plus its NUL is one word; siblings ascend, so the words
            // come out in sorted order.
            std::memcpy(out, path.data(), static_cast<size_t>(node.depth));
            out += node.depth;
        }
    }
    return nq_tree_shape_status(event);
}

}  // namespace

extern "C" {

void nq_lexicon_delete(nq_lexicon_t *lexicon) {
    if (lexicon == nullptr) return;
    std::free(lexicon->text);
    std::free(lexicon->words);
    std::free(lexicon);
}

// The text file becomes the lexicon's own buffer and is split into words in place; the guard frees
// it along with everything else on each failing check.
nq_status_t nq_lexicon_init(const char *path, nq_lexicon_t **out) {
    *out = nullptr;
    Lexicon lexicon(allocate<nq_lexicon_t>(1));
    if (!lexicon) return NQ_STATUS_OUT_OF_MEMORY;
    int32_t length = 0;
    uint8_t *bytes = nullptr;
    const nq_status_t status = nq_file_load(path, &length, &bytes);
    if (status != NQ_STATUS_SUCCESS) return status;
    lexicon->text = reinterpret_cast<char *>(bytes);
    char *text = lexicon->text;

    // Example: a file of just "\n" gives one empty word, which the next check rejects, so a text
    // file never gives an empty lexicon.
    const int32_t size = nq_lexicon_text_lines(text, length);
    if (size < 0) return NQ_STATUS_INVALID_ARGUMENT;
    lexicon->words = allocate<char *>(static_cast<size_t>(size));
    if (lexicon->words == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    lexicon->size = size;
    point_words(text, size, lexicon->words);
    for (int32_t i = 0; i < size; ++i) {
        if (lexicon->words[i][0] == '\0') return NQ_STATUS_INVALID_ARGUMENT;
    }
    // Strictly ascending order is what encode's binary search needs, and it also rules out
    // repeats.
    for (int32_t i = 1; i < size; ++i) {
        if (std::strcmp(lexicon->words[i - 1], lexicon->words[i]) >= 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    if (!words_fit(lexicon->words, size)) return NQ_STATUS_INVALID_ARGUMENT;
    *out = lexicon.release();
    return NQ_STATUS_SUCCESS;
}

int32_t nq_lexicon_text_end(const char *text, int32_t length) {
    // Returns the length before a final newline, which may be followed by one NUL; text without a
    // final newline gives -1.
    if (length >= 1 && text[length - 1] == '\n') return length - 1;
    if (length >= 2 && text[length - 1] == '\0' && text[length - 2] == '\n') return length - 2;
    return -1;
}

// Length of a leading byte-order mark to skip, or 0.
int32_t nq_lexicon_text_bom(const char *text, int32_t length) {
    return length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

// Compacts the text in place into NUL-separated words and returns their count, one more than the
// newlines before the final one. Example: "a\r\nb\n" leaves a, NUL, b, NUL and returns 2. Writes
// never pass reads, since kept stays at or below i.
int32_t nq_lexicon_text_lines(char *text, int32_t length) {
    const int32_t start = nq_lexicon_text_bom(text, length);
    const int32_t end = nq_lexicon_text_end(text + start, length - start);
    if (end < 0) return -1;
    // The byte-order mark and the "\r" of each "\r\n" are dropped as the
    // lines close up.
    int32_t lines = 1;
    int32_t kept = 0;
    for (int32_t i = start; i < start + end; ++i) {
        char c = text[i];
        if (c == '\r') {
            // text[i + 1] is in range even for the last content byte, because the final newline
            // sits there.
            if (text[i + 1] != '\n') return -1;
            continue;
        }
        if (c == '\0') return -1;
        if (c == '\n') {
            c = '\0';
            ++lines;
        }
        text[kept++] = c;
    }
    text[kept] = '\0';
    return lines;
}

int32_t nq_lexicon_size(const nq_lexicon_t *lexicon) { return lexicon->size; }

// Returns -1 for an absent word; mid is computed without lo + hi so the sum cannot overflow.
int32_t nq_lexicon_encode(const nq_lexicon_t *lexicon, const char *word) {
    int32_t lo = 0;
    int32_t hi = lexicon->size - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = std::strcmp(word, lexicon->words[mid]);
        if (c == 0) return mid;
        if (c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return -1;
}

// id must be from 0 to size - 1.
const char *nq_lexicon_decode(const nq_lexicon_t *lexicon, int32_t id) { return lexicon->words[id]; }

// Merges in `added`, which must be strictly ascending but may repeat existing words; a word found
// in both is kept once. Nothing changes until both new buffers exist. Example: {b, d} plus {a, b,
// c} gives {a, b, c, d}.
nq_status_t nq_lexicon_add(nq_lexicon_t *lexicon, const char *const *added, int32_t count) {
    if (count < 0 || (count > 0 && added == nullptr)) return NQ_STATUS_INVALID_ARGUMENT;
    if (static_cast<int64_t>(lexicon->size) + count > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    uint64_t bytes = 0;
    // Sizes the text before any copying; repeats are counted too, so the buffer may be a little
    // larger than needed.
    for (int32_t i = 0; i < lexicon->size; ++i) bytes += std::strlen(lexicon->words[i]) + 1;
    for (int32_t k = 0; k < count; ++k) {
        if (added[k] == nullptr) return NQ_STATUS_INVALID_ARGUMENT;
        if (k > 0 && std::strcmp(added[k - 1], added[k]) >= 0) return NQ_STATUS_INVALID_ARGUMENT;
        bytes += std::strlen(added[k]) + 1;
    }
    if (!words_fit(added, count)) return NQ_STATUS_INVALID_ARGUMENT;
    nq::Malloced<char> text(allocate<char>(bytes));
    // Room for size + count pointers; duplicates leave the tail unused and the final size smaller.
    nq::Malloced<char *> words(allocate<char *>(static_cast<size_t>(lexicon->size) + count));
    if (!text || !words) return NQ_STATUS_OUT_OF_MEMORY;

    char *out = text.get();
    int32_t size = 0;
    auto copy = [&](const char *word) {
        const size_t length = std::strlen(word) + 1;
        std::memcpy(out, word, length);
        words.get()[size++] = out;
        out += length;
    };
    int32_t i = 0;
    int32_t k = 0;
    while (i < lexicon->size && k < count) {
        const int c = std::strcmp(lexicon->words[i], added[k]);
        if (c < 0) {
            copy(lexicon->words[i++]);
        } else if (c > 0) {
            copy(added[k++]);
        } else {
            ++k;
        }
    }
    while (i < lexicon->size) copy(lexicon->words[i++]);
    while (k < count) copy(added[k++]);

    std::free(lexicon->text);
    std::free(lexicon->words);
    lexicon->text = text.release();
    lexicon->words = words.release();
    lexicon->size = size;
    return NQ_STATUS_SUCCESS;
}

// Builds a trie from the words, each word's NUL becoming its leaf. It then writes the header, the
// shape and the labels, reordered by write_linked's order, into one zeroed block padded to a
// 4-byte multiple. Any bad_alloc from the vectors becomes OUT_OF_MEMORY.
nq_status_t nq_lexicon_serialize(const nq_lexicon_t *lexicon, int64_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    if (!words_fit(lexicon->words, lexicon->size)) return NQ_STATUS_INVALID_ARGUMENT;
    try {
        Trie trie;
        for (int32_t id = 0; id < lexicon->size; ++id) {
            const auto *word = reinterpret_cast<const uint8_t *>(lexicon->words[id]);
            int32_t node = 0;
            // The terminating NUL is the word-end node.
            for (size_t j = 0;; ++j) {
                node = trie.child(node, word[j]);
                if (word[j] == 0) break;
            }
            // Checked after each word, so the node count still fits int32.
            if (trie.label.size() > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
        }
        const auto n = static_cast<int32_t>(trie.label.size());
        const uint64_t shape_words = nq_tree_shape_size_uint32(static_cast<uint64_t>(n));
        // Example: one shape word and 5 nodes need 8 + 4 + 5 = 17 bytes, rounded up to 20.
        const uint64_t total = (kHeaderBytes + 4 * shape_words + static_cast<uint64_t>(n) + 3) / 4 * 4;
        if (total > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;

        std::vector<int32_t> order(static_cast<size_t>(n));
        std::vector<nq_bit_field_t> shape(shape_words, 0);
        nq_status_t status = nq_tree_shape_write_linked(trie.first_child.data(), trie.next_sibling.data(), n,
                                                        shape.data(), order.data());
        if (status != NQ_STATUS_SUCCESS) return status;

        nq::Malloced<uint8_t> block(allocate<uint8_t>(total));
        if (!block) return NQ_STATUS_OUT_OF_MEMORY;
        uint8_t *p = block.get();
        const auto total32 = static_cast<int32_t>(total);
        std::memcpy(p, &total32, 4);
        std::memcpy(p + 4, &n, 4);
        std::memcpy(p + kHeaderBytes, shape.data(), 4 * shape_words);
        uint8_t *labels = p + kHeaderBytes + 4 * shape_words;
        // order[k] is the trie node that the shape puts at position k, so label k is taken from
        // it.
        for (int32_t k = 0; k < n; ++k) labels[k] = trie.label[order[k]];
        *size = static_cast<int64_t>(total);
        *buffer = block.release();
        return NQ_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

// Two walks: the census checks the tree and counts words and bytes so both buffers get their exact
// size, then rebuild_text fills them. The cursor moves past the block only on success.
nq_status_t nq_lexicon_deserialize(const uint8_t **cursor, nq_lexicon_t **out) {
    *out = nullptr;
    const uint8_t *block = *cursor;
    Header h;
    if (!read_header(block, &h)) return NQ_STATUS_INVALID_ARGUMENT;
    const uint8_t *bits = block + kHeaderBytes;
    const uint8_t *labels = bits + 4 * h.shape_words;

    Census census;
    nq_status_t status = take_census(bits, labels, h.n, &census);
    if (status != NQ_STATUS_SUCCESS) return status;

    Lexicon lexicon(allocate<nq_lexicon_t>(1));
    if (!lexicon) return NQ_STATUS_OUT_OF_MEMORY;
    lexicon->text = allocate<char>(census.text_bytes);
    lexicon->words = allocate<char *>(static_cast<size_t>(census.words));
    if (lexicon->text == nullptr || lexicon->words == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    status = rebuild_text(bits, labels, h.n, census.max_depth, lexicon->text);
    if (status != NQ_STATUS_SUCCESS) return status;
    lexicon->size = census.words;
    point_words(lexicon->text, lexicon->size, lexicon->words);

    *cursor = block + h.total;
    *out = lexicon.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_lexicon_save(const nq_lexicon_t *lexicon, const char *path) {
    return nq::save_block(path,
                          [&](int64_t *size, uint8_t **block) { return nq_lexicon_serialize(lexicon, size, block); });
}

// *out stays null until the block has been read in full.
nq_status_t nq_lexicon_load(const char *path, nq_lexicon_t **out) {
    *out = nullptr;
    return nq::load_block(path, kHeaderBytes,
                          [&](const uint8_t **cursor) { return nq_lexicon_deserialize(cursor, out); });
}

// Words are compared by content in id order, so separately allocated buffers can still be equal.
int nq_lexicon_is_equal(const nq_lexicon_t *a, const nq_lexicon_t *b) {
    if (a->size != b->size) return 0;
    for (int32_t i = 0; i < a->size; ++i) {
        if (std::strcmp(a->words[i], b->words[i]) != 0) return 0;
    }
    return 1;
}

}  // extern "C"
