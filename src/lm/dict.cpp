#include "lm/dict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/tree_shape.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/log.h"
#include "util/owned.h"

namespace {

using Dict = nq::Owned<nq_dict_t, nq_dict_delete>;
using Shape = nq::Owned<nq_tree_shape_reader_t, nq_tree_shape_reader_delete>;

constexpr int32_t kHeaderBytes = 20;
// fgets buffer: a line holds at most 1022 bytes before its newline.
constexpr int kLineBuffer = 1024;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// calloc that never answers an empty request with null, so that null keeps
// meaning "no memory" for arrays that may hold nothing.
int32_t *allocate_ints(int64_t count) {
    return static_cast<int32_t *>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(int32_t)));
}

// An int32 array from malloc that doubles its room as it fills, so the
// finished array can go straight into the record.
struct Growing {
    nq::Malloced<int32_t> data;
    int64_t room = 0;
    int64_t used = 0;

    bool init(int64_t initial) {
        room = initial > 0 ? initial : 1;
        data.reset(allocate_ints(room));
        return data != nullptr;
    }
    bool make_room(int64_t more) {
        int64_t wanted = room;
        while (used + more >= wanted) wanted *= 2;
        if (wanted == room) return true;
        auto *grown = static_cast<int32_t *>(std::realloc(data.get(), static_cast<size_t>(wanted) * sizeof(int32_t)));
        if (grown == nullptr) return false;
        data.release();
        data.reset(grown);
        room = wanted;
        return true;
    }
    // A failed shrink keeps the longer array.
    int32_t *trimmed() {
        const int64_t keep = used > 0 ? used : 1;
        if (keep < room) {
            auto *shrunk =
                static_cast<int32_t *>(std::realloc(data.get(), static_cast<size_t>(keep) * sizeof(int32_t)));
            if (shrunk != nullptr) {
                data.release();
                data.reset(shrunk);
            }
        }
        return data.release();
    }
};

// Splits a loaded phoneme list into its symbols, in place; no line may be
// empty.
nq_status_t split_symbols(char *text, int32_t length, std::vector<const char *> *symbols) {
    const int32_t lines = nq_lexicon_text_lines(text, length);
    if (lines < 0) return NQ_STATUS_INVALID_ARGUMENT;
    for (int32_t i = 0; i < lines; ++i) {
        if (*text == '\0') return NQ_STATUS_INVALID_ARGUMENT;
        symbols->push_back(text);
        text += std::strlen(text) + 1;
    }
    return NQ_STATUS_SUCCESS;
}

int32_t find_symbol(const std::vector<const char *> &symbols, const char *symbol) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (std::strcmp(symbols[i], symbol) == 0) return static_cast<int32_t>(i + 1);
    }
    return -1;
}

// The next line of the pronunciation text, as fgets reads it into a buffer
// of kLineBuffer bytes, without its line end ("\n" or "\r\n", so that a text
// saved on Windows reads as on Linux): *got is false at the end of the file.
// RUNTIME_ERROR for a line longer than kLineBuffer - 2 bytes before its end;
// INVALID_ARGUMENT for a NUL (which would cut the line) or a "\r" anywhere
// but right before its "\n".
nq_status_t read_line(FILE *file, char *line, bool *got) {
    const size_t room = kLineBuffer - 1;
    size_t length = 0;
    int c = 0;
    while (length < room && (c = std::getc(file)) != EOF) {
        line[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    *got = length > 0;
    bool ended = length > 0 && line[length - 1] == '\n';
    if (ended) {
        --length;
    } else if (length == room) {
        // A full buffer is a longer line, unless its last byte and the next
        // one make a "\r\n".
        c = line[length - 1] == '\r' ? std::getc(file) : EOF;
        if (c != '\n') return NQ_STATUS_RUNTIME_ERROR;
        ended = true;
    }
    if (ended && length > 0 && line[length - 1] == '\r') --length;
    line[length] = '\0';
    if (std::memchr(line, '\0', length) != nullptr || std::memchr(line, '\r', length) != nullptr) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    return NQ_STATUS_SUCCESS;
}

// Reads the pronunciation lines into the dictionary's arrays.
nq_status_t read_pronunciations(FILE *file, const std::vector<const char *> &symbols, nq_dict_t *dict) {
    const nq_lexicon_t *lexicon = dict->lexicon;
    const int32_t words = nq_lexicon_size(lexicon);
    Growing phones;
    Growing pron_start;
    if (!phones.init(words) || !pron_start.init(static_cast<int64_t>(words) + 1)) return NQ_STATUS_OUT_OF_MEMORY;
    pron_start.used = 1;  // pron_start[0] = 0
    int32_t *first = dict->word_first_pron;

    char line[kLineBuffer];
    int32_t ids[kLineBuffer];  // one symbol takes at least one byte
    int32_t started = 0;
    int32_t previous = -1;
    for (;;) {
        bool got = false;
        const nq_status_t read = read_line(file, line, &got);
        if (read != NQ_STATUS_SUCCESS) return read;
        if (!got) break;

        char *p = line;
        while (*p == '\t') ++p;
        if (*p == '\0') return NQ_STATUS_INVALID_ARGUMENT;
        const char *word_text = p;
        while (*p != '\0' && *p != '\t') ++p;
        if (*p == '\t') *p++ = '\0';
        const int32_t word = nq_lexicon_encode(lexicon, word_text);
        if (word < 0) return NQ_STATUS_INVALID_ARGUMENT;

        int32_t count = 0;
        for (;;) {
            while (*p == ' ') ++p;
            if (*p == '\0') break;
            const char *symbol = p;
            while (*p != '\0' && *p != ' ') ++p;
            if (*p == ' ') *p++ = '\0';
            const int32_t id = find_symbol(symbols, symbol);
            if (id < 0) return NQ_STATUS_INVALID_ARGUMENT;
            ids[count++] = id;
        }
        if (count > NQ_DICT_MAX_PRONUNCIATION) return NQ_STATUS_INVALID_ARGUMENT;

        if (phones.used + count > INT32_MAX || pron_start.used >= INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
        if (!phones.make_room(count) || !pron_start.make_room(1)) return NQ_STATUS_OUT_OF_MEMORY;
        std::memcpy(phones.data.get() + phones.used, ids, static_cast<size_t>(count) * sizeof(int32_t));
        phones.used += count;
        pron_start.data.get()[pron_start.used++] = static_cast<int32_t>(phones.used);

        if (word == previous) {
            ++first[started];
        } else {
            if (word != started) return NQ_STATUS_INVALID_ARGUMENT;
            first[started + 1] = first[started] + 1;
            ++started;
        }
        previous = word;
    }
    if (std::ferror(file)) return NQ_STATUS_IO_ERROR;
    if (started != words) return NQ_STATUS_INVALID_ARGUMENT;
    dict->phones = phones.trimmed();
    dict->pron_start = pron_start.trimmed();
    return NQ_STATUS_SUCCESS;
}

nq_status_t build_from_text(const char *phonemes_path, const char *pronunciations_path, nq_dict_t *dict) {
    int32_t length = 0;
    uint8_t *bytes = nullptr;
    nq_status_t status = nq_file_load(phonemes_path, &length, &bytes);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq::Malloced<char> list(reinterpret_cast<char *>(bytes));
    std::vector<const char *> symbols;
    status = split_symbols(list.get(), length, &symbols);
    if (status != NQ_STATUS_SUCCESS) return status;
    dict->phoneme_set_size = static_cast<int32_t>(symbols.size());

    dict->word_first_pron = allocate_ints(static_cast<int64_t>(nq_lexicon_size(dict->lexicon)) + 1);
    if (dict->word_first_pron == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    // The C library's own fopen: this path is handed over as bytes.
    File file(std::fopen(pronunciations_path, "r"));
    if (!file) return NQ_STATUS_IO_ERROR;
    return read_pronunciations(file.get(), symbols, dict);
}

// The phoneme ids that a block of `total` bytes may expand into. Terminals
// under a deep node each add the whole path, so without this a block of a
// few kilobytes could ask for gigabytes.
int64_t max_ids(int64_t total) { return std::min<int64_t>(NQ_DICT_MAX_IDS_PER_BYTE * total, INT32_MAX); }

// ceil(log2(count + 1)) in double precision: the bits that the values 0..count need.
int32_t width_for(int64_t count) {
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(count) + 1.0)));
}

// The pronunciation trie of the writer: children linked in creation order.
struct Trie {
    std::vector<int32_t> label{0};
    std::vector<int32_t> word{-1};
    std::vector<int32_t> first_child{-1};
    std::vector<int32_t> last_child{-1};
    std::vector<int32_t> next_sibling{-1};

    int32_t child(int32_t node, int32_t with_label, int32_t with_word) {
        for (int32_t c = first_child[node]; c >= 0; c = next_sibling[c]) {
            if (label[c] == with_label && word[c] == with_word) return c;
        }
        const auto made = static_cast<int32_t>(label.size());
        label.push_back(with_label);
        word.push_back(with_word);
        first_child.push_back(-1);
        last_child.push_back(-1);
        next_sibling.push_back(-1);
        if (last_child[node] >= 0) {
            next_sibling[last_child[node]] = made;
        } else {
            first_child[node] = made;
        }
        last_child[node] = made;
        return made;
    }
};

struct Header {
    int32_t total, phonemes, nodes, label_bits, terminals;
};

// The block as the reader sees it once the header has passed its checks.
struct View {
    const uint32_t *labels;    // aligned copy of the label fields
    const uint32_t *word_ids;  // aligned copy of the word-id fields
    const uint8_t *shape;
    Header h;
    int32_t word_bits;
    int32_t words;
};

// Walks the stored trie in pre-order, checking every node, and hands each
// pronunciation to `visit(word, length, ids)`. The children of a terminal node
// are checked but give no pronunciation. `path` keeps the labels from the
// root down; the walk itself keeps its stack on the heap.
template <class Visit>
nq_status_t walk(const View &v, std::vector<int32_t> &path, Visit visit) {
    nq_tree_shape_reader_t state;
    nq_tree_shape_reader_init(&state, v.shape, v.h.nodes);
    Shape reader(&state);
    nq_tree_shape_node_t node;
    nq_tree_shape_event_t event;
    int64_t word_fields = 0;
    int32_t inside_terminal = INT32_MAX;  // depth of the terminal whose subtree is being skipped
    while ((event = nq_tree_shape_next(reader.get(), &node)) == NQ_TREE_SHAPE_NODE) {
        if (node.index == 0) continue;
        // The phonemes of a pronunciation and its terminal: this deep at most.
        if (node.depth > NQ_DICT_MAX_PRONUNCIATION + 1) return NQ_STATUS_INVALID_ARGUMENT;
        const uint32_t label = nq_bit_field_read(v.labels, static_cast<uint64_t>(node.index), v.h.label_bits);
        int32_t word = -1;
        if (label == 0) {
            // With no words there is no word id to give (and no field width).
            if (word_fields == v.h.terminals || v.word_bits == 0) return NQ_STATUS_INVALID_ARGUMENT;
            const uint32_t id = nq_bit_field_read(v.word_ids, static_cast<uint64_t>(word_fields++), v.word_bits);
            if (id >= static_cast<uint32_t>(v.words)) return NQ_STATUS_INVALID_ARGUMENT;
            word = static_cast<int32_t>(id);
        } else if (label > static_cast<uint32_t>(v.h.phonemes)) {
            return NQ_STATUS_INVALID_ARGUMENT;
        }
        if (node.depth > inside_terminal) continue;
        inside_terminal = INT32_MAX;
        if (label == 0) {
            if (!visit(word, node.depth - 1, path.data())) return NQ_STATUS_INVALID_ARGUMENT;
            inside_terminal = node.depth;
            continue;
        }
        if (path.size() < static_cast<size_t>(node.depth)) path.resize(static_cast<size_t>(node.depth));
        path[static_cast<size_t>(node.depth) - 1] = static_cast<int32_t>(label);
    }
    return nq_tree_shape_status(event);
}

bool read_header(const uint8_t *block, int32_t words, Header *h, uint64_t *label_words, uint64_t *word_words,
                 uint64_t *shape_words) {
    nq_cursor_t cursor = nq_cursor_make(block, kHeaderBytes);
    if (!nq_cursor_read_i32(&cursor, &h->total) || !nq_cursor_read_i32(&cursor, &h->phonemes) ||
        !nq_cursor_read_i32(&cursor, &h->nodes) || !nq_cursor_read_i32(&cursor, &h->label_bits) ||
        !nq_cursor_read_i32(&cursor, &h->terminals)) {
        return false;
    }
    if (h->total <= kHeaderBytes || h->phonemes < 1 || h->nodes < 1) return false;
    if (h->label_bits < 1 || h->label_bits > 31) return false;
    if (h->terminals < words || h->terminals > h->nodes) return false;
    *label_words = nq_bit_field_size_uint32(static_cast<uint64_t>(h->nodes), h->label_bits);
    *word_words = nq_bit_field_size_uint32(static_cast<uint64_t>(h->terminals), width_for(words));
    *shape_words = nq_tree_shape_size_uint32(static_cast<uint64_t>(h->nodes));
    return kHeaderBytes + 4 * (*label_words + *word_words + *shape_words) <= static_cast<uint64_t>(h->total);
}

// The merge of the dictionary's words with an ascending list: old(i) for an
// old word, listed(j) for a listed word that the old lexicon lacks, in merged
// order; a listed word equal to an old one is skipped. Stops at the first
// call that answers false.
template <class Old, class Listed>
bool merge_words(const nq_lexicon_t *old_lexicon, int32_t n, const char *const *words, Old old, Listed listed) {
    const int32_t old_words = nq_lexicon_size(old_lexicon);
    int32_t i = 0;
    int32_t j = 0;
    while (j < n && i < old_words) {
        const int c = std::strcmp(nq_lexicon_decode(old_lexicon, i), words[j]);
        if (c == 0) {
            ++j;
        } else if (c < 0) {
            if (!old(i++)) return false;
        } else {
            if (!listed(j++)) return false;
        }
    }
    while (i < old_words) {
        if (!old(i++)) return false;
    }
    while (j < n) {
        if (!listed(j++)) return false;
    }
    return true;
}

}  // namespace

extern "C" {

void nq_dict_delete(nq_dict_t *dict) {
    if (dict == nullptr) return;
    std::free(dict->phones);
    std::free(dict->pron_start);
    std::free(dict->word_first_pron);
    std::free(dict);
}

nq_status_t nq_dict_init(const char *phonemes_path, const char *pronunciations_path, const nq_lexicon_t *lexicon,
                         nq_dict_t **out) {
    *out = nullptr;
    Dict dict(static_cast<nq_dict_t *>(std::calloc(1, sizeof(nq_dict_t))));
    if (!dict) return NQ_STATUS_OUT_OF_MEMORY;
    dict->lexicon = lexicon;
    try {
        const nq_status_t status = build_from_text(phonemes_path, pronunciations_path, dict.get());
        if (status != NQ_STATUS_SUCCESS) return status;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    *out = dict.release();
    return NQ_STATUS_SUCCESS;
}

int32_t nq_dict_phoneme_set_size(const nq_dict_t *dict) { return dict->phoneme_set_size; }

int32_t nq_dict_num_pronunciations(const nq_dict_t *dict, int32_t word) {
    return dict->word_first_pron[word + 1] - dict->word_first_pron[word];
}

void nq_dict_pronunciation(const nq_dict_t *dict, int32_t word, int32_t index, int32_t *length,
                           const int32_t **phones) {
    const int32_t k = dict->word_first_pron[word] + index;
    *length = dict->pron_start[k + 1] - dict->pron_start[k];
    *phones = dict->phones + dict->pron_start[k];
}

nq_status_t nq_dict_add(nq_dict_t *dict, const nq_lexicon_t *lexicon, int32_t n, const char *const *words,
                        const int32_t *counts, const int32_t *lengths, const int32_t *const *pronunciations) {
    if (n < 0 || (n > 0 && (words == nullptr || counts == nullptr))) return NQ_STATUS_INVALID_ARGUMENT;
    for (int32_t j = 0; j < n; ++j) {
        if (words[j] == nullptr) return NQ_STATUS_INVALID_ARGUMENT;
        if (j > 0 && std::strcmp(words[j - 1], words[j]) >= 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    const nq_lexicon_t *old_lexicon = dict->lexicon;
    const int32_t *old_first = dict->word_first_pron;
    const int32_t *old_start = dict->pron_start;

    // First merge: check every entry taken and size the result in 64 bits.
    int64_t new_words = 0;
    int64_t new_prons = 0;
    int64_t new_phones = 0;
    int64_t entry = 0;
    const bool sized = merge_words(
        old_lexicon, n, words,
        [&](int32_t i) {
            ++new_words;
            new_prons += old_first[i + 1] - old_first[i];
            new_phones += old_start[old_first[i + 1]] - old_start[old_first[i]];
            return true;
        },
        [&](int32_t j) {
            if (counts[j] < 0) return false;
            if (counts[j] > 0 && (lengths == nullptr || pronunciations == nullptr)) return false;
            for (int32_t r = 0; r < counts[j]; ++r, ++entry) {
                const int32_t length = lengths[entry];
                if (length < 0 || length > NQ_DICT_MAX_PRONUNCIATION) return false;
                if (length > 0 && pronunciations[entry] == nullptr) return false;
                for (int32_t q = 0; q < length; ++q) {
                    const int32_t id = pronunciations[entry][q];
                    if (id < 1 || id > dict->phoneme_set_size) return false;
                }
                new_phones += length;
                if (new_phones > INT32_MAX) return false;
            }
            ++new_words;
            new_prons += counts[j];
            return new_prons < INT32_MAX;
        });
    // Old words merged after the last new one add to the sums as well.
    if (!sized || new_phones > INT32_MAX || new_prons >= INT32_MAX || nq_lexicon_size(lexicon) != new_words) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }

    nq::Malloced<int32_t> phones(allocate_ints(new_phones));
    nq::Malloced<int32_t> pron_start(allocate_ints(new_prons + 1));
    nq::Malloced<int32_t> first(allocate_ints(new_words + 1));
    if (!phones || !pron_start || !first) return NQ_STATUS_OUT_OF_MEMORY;

    // Second merge: copy. Each new word must be the new lexicon's word of its id.
    int32_t k = 0;  // next new word
    int32_t p = 0;  // pronunciations copied
    int32_t q = 0;  // phoneme ids copied
    auto place = [&](const char *text, int32_t prons, auto length_of, auto ids_of) {
        if (std::strcmp(nq_lexicon_decode(lexicon, k), text) != 0) return false;
        for (int32_t r = 0; r < prons; ++r) {
            const int32_t length = length_of(r);
            if (length > 0) std::memcpy(phones.get() + q, ids_of(r), static_cast<size_t>(length) * sizeof(int32_t));
            q += length;
            pron_start.get()[++p] = q;
        }
        first.get()[k + 1] = first.get()[k] + prons;
        ++k;
        return true;
    };
    entry = 0;
    const bool placed = merge_words(
        old_lexicon, n, words,
        [&](int32_t i) {
            const int32_t from = old_first[i];
            return place(
                nq_lexicon_decode(old_lexicon, i), old_first[i + 1] - from,
                [&](int32_t r) { return old_start[from + r + 1] - old_start[from + r]; },
                [&](int32_t r) { return dict->phones + old_start[from + r]; });
        },
        [&](int32_t j) {
            const int64_t from = entry;
            entry += counts[j];
            return place(
                words[j], counts[j], [&](int32_t r) { return lengths[from + r]; },
                [&](int32_t r) { return pronunciations[from + r]; });
        });
    if (!placed) return NQ_STATUS_INVALID_ARGUMENT;

    std::free(dict->phones);
    std::free(dict->pron_start);
    std::free(dict->word_first_pron);
    dict->phones = phones.release();
    dict->pron_start = pron_start.release();
    dict->word_first_pron = first.release();
    dict->lexicon = lexicon;
    return NQ_STATUS_SUCCESS;
}

void nq_dict_print(const nq_dict_t *dict) {
    const int32_t words = nq_lexicon_size(dict->lexicon);
    for (int32_t w = 0; w < words; ++w) {
        nq_log(NQ_LOG_GREEN "%s >>> " NQ_LOG_RESET, nq_lexicon_decode(dict->lexicon, w));
        for (int32_t i = 0; i < nq_dict_num_pronunciations(dict, w); ++i) {
            int32_t length = 0;
            const int32_t *ids = nullptr;
            nq_dict_pronunciation(dict, w, i, &length, &ids);
            nq_log(NQ_LOG_GREEN "[ " NQ_LOG_RESET);
            for (int32_t q = 0; q < length; ++q) nq_log(NQ_LOG_GREEN "%d " NQ_LOG_RESET, ids[q]);
            nq_log(NQ_LOG_GREEN "] " NQ_LOG_RESET);
        }
        nq_log(NQ_LOG_GREEN "\n" NQ_LOG_RESET);
    }
}

bool nq_dict_is_equal(const nq_dict_t *a, const nq_dict_t *b) {
    if (!nq_lexicon_is_equal(a->lexicon, b->lexicon)) return false;
    const int32_t words = nq_lexicon_size(a->lexicon);
    for (int32_t w = 0; w < words; ++w) {
        if (nq_dict_num_pronunciations(a, w) != nq_dict_num_pronunciations(b, w)) return false;
    }
    std::vector<char> taken;
    for (int32_t w = 0; w < words; ++w) {
        const int32_t count = nq_dict_num_pronunciations(a, w);
        taken.assign(static_cast<size_t>(count), 0);
        for (int32_t i = 0; i < count; ++i) {
            int32_t length_a = 0;
            const int32_t *ids_a = nullptr;
            nq_dict_pronunciation(a, w, i, &length_a, &ids_a);
            for (int32_t k = 0; k < count; ++k) {
                if (taken[k]) continue;
                int32_t length_b = 0;
                const int32_t *ids_b = nullptr;
                nq_dict_pronunciation(b, w, k, &length_b, &ids_b);
                if (length_a != length_b) continue;
                if (length_a > 0 && std::memcmp(ids_a, ids_b, static_cast<size_t>(length_a) * sizeof(int32_t)) != 0) {
                    continue;
                }
                taken[k] = 1;
                break;
            }
        }
        for (char t : taken) {
            if (!t) return false;
        }
    }
    return true;
}

nq_status_t nq_dict_serialize(const nq_dict_t *dict, int64_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    try {
        Trie trie;
        const int32_t words = nq_lexicon_size(dict->lexicon);
        int64_t stored_ids = 0;  // a repeated pronunciation is stored once
        for (int32_t w = 0; w < words; ++w) {
            for (int32_t i = 0; i < nq_dict_num_pronunciations(dict, w); ++i) {
                int32_t length = 0;
                const int32_t *ids = nullptr;
                nq_dict_pronunciation(dict, w, i, &length, &ids);
                if (length > NQ_DICT_MAX_PRONUNCIATION) return NQ_STATUS_INVALID_ARGUMENT;
                int32_t node = 0;
                for (int32_t q = 0; q < length; ++q) node = trie.child(node, ids[q], -1);
                const size_t made = trie.label.size();
                trie.child(node, 0, w);
                if (trie.label.size() > made) stored_ids += length;
                if (trie.label.size() > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
            }
        }
        const auto nodes = static_cast<int32_t>(trie.label.size());
        int32_t terminals = 0;
        for (int32_t v = 1; v < nodes; ++v) terminals += trie.label[v] == 0;
        // The reader wants at least as many pronunciations as words (words
        // left without one by nq_dict_add, or a word's repeats kept once, can
        // leave fewer): a block it would refuse is not made.
        if (terminals < words) return NQ_STATUS_INVALID_ARGUMENT;
        const int32_t label_bits = width_for(dict->phoneme_set_size);
        const int32_t word_bits = width_for(words);
        if (label_bits < 1 || label_bits > 31) return NQ_STATUS_INVALID_ARGUMENT;
        const uint64_t label_words = nq_bit_field_size_uint32(static_cast<uint64_t>(nodes), label_bits);
        const uint64_t word_words = nq_bit_field_size_uint32(static_cast<uint64_t>(terminals), word_bits);
        const uint64_t shape_words = nq_tree_shape_size_uint32(static_cast<uint64_t>(nodes));
        const uint64_t total = 4 * (5 + label_words + word_words + shape_words);
        if (total > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
        if (stored_ids > max_ids(static_cast<int64_t>(total))) return NQ_STATUS_INVALID_ARGUMENT;

        // calloc'ed, so the uint32 areas at offsets that are multiples of 4 are aligned.
        nq::Malloced<uint32_t> block(static_cast<uint32_t *>(std::calloc(total / 4, 4)));
        if (!block) return NQ_STATUS_OUT_OF_MEMORY;
        uint32_t *header = block.get();
        const int32_t fields[5] = {static_cast<int32_t>(total), dict->phoneme_set_size, nodes, label_bits, terminals};
        std::memcpy(header, fields, sizeof fields);
        uint32_t *labels = header + 5;
        uint32_t *word_ids = labels + label_words;
        uint32_t *shape = word_ids + word_words;

        std::vector<int32_t> order(static_cast<size_t>(nodes));
        const nq_status_t status =
            nq_tree_shape_write_linked(trie.first_child.data(), trie.next_sibling.data(), nodes, shape, order.data());
        if (status != NQ_STATUS_SUCCESS) return status;
        uint64_t word_field = 0;
        for (int32_t k = 1; k < nodes; ++k) {
            const int32_t v = order[k];
            nq_bit_field_write(labels, static_cast<uint64_t>(k), label_bits, static_cast<uint32_t>(trie.label[v]));
            if (trie.label[v] == 0) {
                nq_bit_field_write(word_ids, word_field++, word_bits, static_cast<uint32_t>(trie.word[v]));
            }
        }
        *size = static_cast<int64_t>(total);
        *buffer = reinterpret_cast<uint8_t *>(block.release());
        return NQ_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

nq_status_t nq_dict_deserialize(const nq_lexicon_t *lexicon, const uint8_t **cursor, nq_dict_t **out) {
    *out = nullptr;
    const uint8_t *block = *cursor;
    const int32_t words = nq_lexicon_size(lexicon);
    View v{};
    uint64_t label_words = 0, word_words = 0, shape_words = 0;
    if (!read_header(block, words, &v.h, &label_words, &word_words, &shape_words)) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    v.word_bits = width_for(words);
    v.words = words;
    try {
        // The fields are read as uint32 words; the block may sit at any alignment.
        std::vector<uint32_t> fields(label_words + word_words);
        if (!fields.empty()) std::memcpy(fields.data(), block + kHeaderBytes, fields.size() * 4);
        v.labels = fields.data();
        v.word_ids = fields.data() + label_words;
        v.shape = block + kHeaderBytes + 4 * (label_words + word_words);

        // First walk: check the block and count what each word gets.
        std::vector<int64_t> count(static_cast<size_t>(words) + 1, 0);
        std::vector<int64_t> ids(static_cast<size_t>(words) + 1, 0);
        std::vector<int32_t> path;
        int64_t found = 0;
        int64_t total_ids = 0;
        const int64_t most_ids = max_ids(v.h.total);
        nq_status_t status = walk(v, path, [&](int32_t word, int32_t length, const int32_t *) {
            ++count[word + 1];
            ids[word + 1] += length;
            ++found;
            total_ids += length;
            return total_ids <= most_ids;
        });
        if (status != NQ_STATUS_SUCCESS) return status;
        if (found != v.h.terminals) return NQ_STATUS_INVALID_ARGUMENT;

        Dict dict(static_cast<nq_dict_t *>(std::calloc(1, sizeof(nq_dict_t))));
        if (!dict) return NQ_STATUS_OUT_OF_MEMORY;
        dict->phones = allocate_ints(total_ids);
        dict->pron_start = allocate_ints(found + 1);
        dict->word_first_pron = allocate_ints(static_cast<int64_t>(words) + 1);
        if (dict->phones == nullptr || dict->pron_start == nullptr || dict->word_first_pron == nullptr) {
            return NQ_STATUS_OUT_OF_MEMORY;
        }
        // Second walk: each pronunciation straight to its place, grouped by
        // word and in walk order within a word (a stable counting sort).
        std::vector<int64_t> slot(static_cast<size_t>(words) + 1, 0);
        for (int32_t w = 0; w < words; ++w) {
            count[w + 1] += count[w];
            ids[w + 1] += ids[w];
            dict->word_first_pron[w + 1] = static_cast<int32_t>(count[w + 1]);
            slot[w] = count[w];
        }
        int32_t *lengths = dict->pron_start + 1;
        status = walk(v, path, [&](int32_t word, int32_t length, const int32_t *labels) {
            if (length > 0) {
                std::memcpy(dict->phones + ids[word], labels, static_cast<size_t>(length) * sizeof(int32_t));
            }
            ids[word] += length;
            lengths[slot[word]++] = length;
            return true;
        });
        if (status != NQ_STATUS_SUCCESS) return status;
        for (int64_t k = 1; k <= found; ++k) dict->pron_start[k] += dict->pron_start[k - 1];

        dict->phoneme_set_size = v.h.phonemes;
        dict->lexicon = lexicon;
        *cursor = block + v.h.total;
        *out = dict.release();
        return NQ_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

nq_status_t nq_dict_save(const nq_dict_t *dict, const char *path) {
    return nq::save_block(path, [&](int64_t *size, uint8_t **block) { return nq_dict_serialize(dict, size, block); });
}

nq_status_t nq_dict_load(const nq_lexicon_t *lexicon, const char *path, nq_dict_t **out) {
    *out = nullptr;
    return nq::load_block(path, kHeaderBytes,
                          [&](const uint8_t **cursor) { return nq_dict_deserialize(lexicon, cursor, out); });
}

}  // extern "C"
