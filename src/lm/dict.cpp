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
using Symbols = nq::Owned<nq_dict_symbols_t, nq_dict_symbols_delete>;
using DictTrie = nq::Owned<nq_dict_trie_t, nq_dict_trie_delete>;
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

// The pronunciation text, read a byte at a time, with room to give back the
// few bytes that looked at the start for a byte-order mark took.
struct Text {
    FILE *file;
    int back[3];
    int held = 0;

    int get() { return held > 0 ? back[--held] : std::getc(file); }
    // Drops a UTF-8 byte-order mark (EF BB BF) at the very start of the
    // text; bytes that only begin like one are given back.
    void skip_bom() {
        static constexpr int kBom[3] = {0xEF, 0xBB, 0xBF};
        int seen[3];
        int n = 0;
        while (n < 3 && (seen[n] = get()) == kBom[n]) ++n;
        if (n == 3) return;
        if (seen[n] != EOF) back[held++] = seen[n];
        while (n > 0) back[held++] = seen[--n];
    }
};

// The next line of the pronunciation text, as fgets reads it into a buffer
// of kLineBuffer bytes, without its line end ("\n" or "\r\n", so that a text
// saved on Windows reads as on Linux): *got is false at the end of the file.
// RUNTIME_ERROR for a line longer than kLineBuffer - 2 bytes before its end;
// INVALID_ARGUMENT for a NUL (which would cut the line) or a "\r" anywhere
// but right before its "\n".
nq_status_t read_line(Text *text, char *line, bool *got) {
    const size_t room = kLineBuffer - 1;
    size_t length = 0;
    int c = 0;
    while (length < room && (c = text->get()) != EOF) {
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
        c = line[length - 1] == '\r' ? text->get() : EOF;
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
nq_status_t read_pronunciations(FILE *file, nq_dict_symbols_t *symbols, nq_dict_t *dict) {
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
    Text text{file, {}, 0};
    text.skip_bom();
    for (;;) {
        bool got = false;
        const nq_status_t read = read_line(&text, line, &got);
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
            const int32_t id = nq_dict_symbols_find(symbols, symbol);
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
    nq_dict_symbols_t *table = nullptr;
    status = nq_dict_symbols_init(symbols.data(), static_cast<int32_t>(symbols.size()), &table);
    if (status != NQ_STATUS_SUCCESS) return status;
    Symbols owned(table);
    // The C library's own fopen: this path is handed over as bytes.
    File file(std::fopen(pronunciations_path, "r"));
    if (!file) return NQ_STATUS_IO_ERROR;
    return read_pronunciations(file.get(), table, dict);
}

// The phoneme ids that a block of `total` bytes may expand into. Terminals
// under a deep node each add the whole path, so without this a block of a
// few kilobytes could ask for gigabytes.
int64_t max_ids(int64_t total) { return std::min<int64_t>(NQ_DICT_MAX_IDS_PER_BYTE * total, INT32_MAX); }

// ceil(log2(count + 1)) in double precision: the bits that the values 0..count need.
int32_t width_for(int64_t count) {
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(count) + 1.0)));
}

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
    // A word's pronunciations are the same multiset in both when, each side
    // sorted (by length, then ids), they match one for one: n log n where
    // pairing each with the first free equal one would be quadratic in a
    // word with many.
    const auto ids = [](const nq_dict_t *d, int32_t w, int32_t i) {
        int32_t length = 0;
        const int32_t *phones = nullptr;
        nq_dict_pronunciation(d, w, i, &length, &phones);
        return std::pair<int32_t, const int32_t *>(length, phones);
    };
    const auto less = [](std::pair<int32_t, const int32_t *> x, std::pair<int32_t, const int32_t *> y) {
        if (x.first != y.first) return x.first < y.first;
        return std::lexicographical_compare(x.second, x.second + x.first, y.second, y.second + y.first);
    };
    std::vector<std::pair<int32_t, const int32_t *>> in_a;
    std::vector<std::pair<int32_t, const int32_t *>> in_b;
    for (int32_t w = 0; w < words; ++w) {
        const int32_t count = nq_dict_num_pronunciations(a, w);
        if (count == 0) continue;
        try {
            in_a.resize(static_cast<size_t>(count));
            in_b.resize(static_cast<size_t>(count));
        } catch (const std::bad_alloc &) {
            // Without room to sort, the pairing has none to spare either way:
            // it is said unequal rather than guessed.
            return false;
        }
        for (int32_t i = 0; i < count; ++i) {
            in_a[static_cast<size_t>(i)] = ids(a, w, i);
            in_b[static_cast<size_t>(i)] = ids(b, w, i);
        }
        std::sort(in_a.begin(), in_a.end(), less);
        std::sort(in_b.begin(), in_b.end(), less);
        for (size_t i = 0; i < in_a.size(); ++i) {
            if (less(in_a[i], in_b[i]) || less(in_b[i], in_a[i])) return false;
        }
    }
    return true;
}

nq_status_t nq_dict_serialize(const nq_dict_t *dict, int64_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    nq_dict_trie_t *made = nullptr;
    const nq_status_t built = nq_dict_trie_init(dict, &made);
    if (built != NQ_STATUS_SUCCESS) return built;
    DictTrie trie(made);
    try {
        const int32_t words = nq_lexicon_size(dict->lexicon);
        const int32_t nodes = trie->count;
        const int32_t terminals = trie->terminals;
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
        if (trie->stored_ids > max_ids(static_cast<int64_t>(total))) return NQ_STATUS_INVALID_ARGUMENT;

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
            nq_tree_shape_write_linked(trie->first_child, trie->next_sibling, nodes, shape, order.data());
        if (status != NQ_STATUS_SUCCESS) return status;
        uint64_t word_field = 0;
        for (int32_t k = 1; k < nodes; ++k) {
            const int32_t v = order[k];
            nq_bit_field_write(labels, static_cast<uint64_t>(k), label_bits, static_cast<uint32_t>(trie->label[v]));
            if (trie->word[v] >= 0) {
                nq_bit_field_write(word_ids, word_field++, word_bits, static_cast<uint32_t>(trie->word[v]));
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

void nq_dict_symbols_delete(nq_dict_symbols_t *table) {
    if (table == nullptr) return;
    std::free(table->sorted);
    std::free(table);
}

nq_status_t nq_dict_symbols_init(const char *const *symbols, int32_t count, nq_dict_symbols_t **out) {
    *out = nullptr;
    Symbols table(static_cast<nq_dict_symbols_t *>(std::calloc(1, sizeof(nq_dict_symbols_t))));
    if (!table) return NQ_STATUS_OUT_OF_MEMORY;
    table->symbols = symbols;
    table->count = count > 0 ? count : 0;
    table->sorted = allocate_ints(table->count);
    if (table->sorted == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    int32_t *sorted = table->sorted;
    for (int32_t i = 0; i < table->count; ++i) sorted[i] = i;
    int64_t comparisons = 0;
    std::sort(sorted, sorted + table->count, [&](int32_t a, int32_t b) {
        ++comparisons;
        const int c = std::strcmp(symbols[a], symbols[b]);
        return c != 0 ? c < 0 : a < b;
    });
    table->comparisons = comparisons;
    *out = table.release();
    return NQ_STATUS_SUCCESS;
}

int32_t nq_dict_symbols_find(nq_dict_symbols_t *table, const char *symbol) {
    // The first index whose symbol is not below `symbol`: among equal
    // symbols, the one of the first line.
    int32_t lo = 0;
    int32_t hi = table->count;
    bool equal = false;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        ++table->comparisons;
        const int c = std::strcmp(table->symbols[table->sorted[mid]], symbol);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
            equal = c == 0;
        }
    }
    return equal ? table->sorted[lo] + 1 : -1;
}

void nq_dict_trie_delete(nq_dict_trie_t *trie) {
    if (trie == nullptr) return;
    std::free(trie->label);
    std::free(trie->word);
    std::free(trie->first_child);
    std::free(trie->next_sibling);
    std::free(trie);
}

nq_status_t nq_dict_trie_init(const nq_dict_t *dict, nq_dict_trie_t **out) {
    *out = nullptr;
    try {
        const int32_t words = nq_lexicon_size(dict->lexicon);
        const int32_t prons = dict->word_first_pron[words];
        const int32_t *start = dict->pron_start;
        std::vector<int32_t> owner(static_cast<size_t>(prons));
        for (int32_t w = 0; w < words; ++w) {
            for (int32_t k = dict->word_first_pron[w]; k < dict->word_first_pron[w + 1]; ++k) {
                if (start[k + 1] - start[k] > NQ_DICT_MAX_PRONUNCIATION) return NQ_STATUS_INVALID_ARGUMENT;
                owner[static_cast<size_t>(k)] = w;
            }
        }
        // Level by level, every pronunciation still under way asks for the
        // child of the node it has reached that its next phoneme (or, at its
        // end, its terminal) names. Sorting the asks by node and key gathers
        // the ones that share a child; the first pronunciation of each group
        // is the one that would have made the child, had they come one by one.
        struct Ask {
            int32_t node, label, word, pron;
        };
        const auto before = [](const Ask &a, const Ask &b) {
            if (a.node != b.node) return a.node < b.node;
            if (a.label != b.label) return a.label < b.label;
            if (a.word != b.word) return a.word < b.word;
            return a.pron < b.pron;
        };
        std::vector<int32_t> label{0};
        std::vector<int32_t> word{-1};
        std::vector<int32_t> parent{-1};
        std::vector<int32_t> first_pron{-1};
        std::vector<int32_t> reached(static_cast<size_t>(prons), 0);
        std::vector<int32_t> going(static_cast<size_t>(prons));
        for (int32_t k = 0; k < prons; ++k) going[static_cast<size_t>(k)] = k;
        std::vector<Ask> asks;
        int64_t comparisons = 0;
        int32_t terminals = 0;
        int64_t stored_ids = 0;
        for (int32_t depth = 0; !going.empty(); ++depth) {
            asks.clear();
            for (int32_t k : going) {
                const int32_t length = start[k + 1] - start[k];
                const int32_t node = reached[static_cast<size_t>(k)];
                asks.push_back(depth < length ? Ask{node, dict->phones[start[k] + depth], -1, k}
                                              : Ask{node, 0, owner[static_cast<size_t>(k)], k});
            }
            std::sort(asks.begin(), asks.end(), [&](const Ask &a, const Ask &b) {
                ++comparisons;
                return before(a, b);
            });
            going.clear();
            for (size_t i = 0; i < asks.size(); ++i) {
                const Ask &a = asks[i];
                const Ask *p = i > 0 ? &asks[i - 1] : nullptr;
                if (p == nullptr || p->node != a.node || p->label != a.label || p->word != a.word) {
                    if (label.size() >= static_cast<size_t>(INT32_MAX)) return NQ_STATUS_INVALID_ARGUMENT;
                    label.push_back(a.label);
                    word.push_back(a.word);
                    parent.push_back(a.node);
                    first_pron.push_back(a.pron);
                    if (a.word >= 0) {
                        ++terminals;
                        stored_ids += depth;
                    }
                }
                if (a.word >= 0) continue;  // a terminal ends its pronunciation
                reached[static_cast<size_t>(a.pron)] = static_cast<int32_t>(label.size()) - 1;
                going.push_back(a.pron);
            }
        }
        // Siblings in the order in which their first pronunciation came.
        const auto nodes = static_cast<int32_t>(label.size());
        std::vector<int32_t> by_parent(static_cast<size_t>(nodes) - 1);
        for (int32_t v = 1; v < nodes; ++v) by_parent[static_cast<size_t>(v) - 1] = v;
        std::sort(by_parent.begin(), by_parent.end(), [&](int32_t a, int32_t b) {
            ++comparisons;
            if (parent[a] != parent[b]) return parent[a] < parent[b];
            return first_pron[a] < first_pron[b];
        });

        DictTrie trie(static_cast<nq_dict_trie_t *>(std::calloc(1, sizeof(nq_dict_trie_t))));
        if (!trie) return NQ_STATUS_OUT_OF_MEMORY;
        trie->label = allocate_ints(nodes);
        trie->word = allocate_ints(nodes);
        trie->first_child = allocate_ints(nodes);
        trie->next_sibling = allocate_ints(nodes);
        if (!trie->label || !trie->word || !trie->first_child || !trie->next_sibling) return NQ_STATUS_OUT_OF_MEMORY;
        trie->count = nodes;
        std::memcpy(trie->label, label.data(), label.size() * sizeof(int32_t));
        std::memcpy(trie->word, word.data(), word.size() * sizeof(int32_t));
        for (int32_t v = 0; v < nodes; ++v) trie->first_child[v] = trie->next_sibling[v] = -1;
        for (size_t i = 0; i < by_parent.size(); ++i) {
            const int32_t v = by_parent[i];
            if (i == 0 || parent[by_parent[i - 1]] != parent[v]) {
                trie->first_child[parent[v]] = v;
            } else {
                trie->next_sibling[by_parent[i - 1]] = v;
            }
        }
        trie->terminals = terminals;
        trie->stored_ids = stored_ids;
        trie->comparisons = comparisons;
        *out = trie.release();
        return NQ_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

}  // extern "C"
