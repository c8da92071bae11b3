#include "lm/mgram.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lm/block.h"
#include "lm/tree_shape.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace {

constexpr int32_t kHeaderSize = 16;

using Mgram = nq::Owned<nq_mgram_t, nq_mgram_delete>;

template <class T>
T *allocate(size_t count) {
    // calloc(0) may give null; an empty array is no failure.
    return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

// The word-id fields in node order, read as a little-endian bit stream so
// that the block may sit at any alignment.
bool read_words(nq_cursor_t *c, int32_t n, int32_t b, int32_t *word) {
    uint64_t acc = 0;
    int32_t have = 0;
    const uint64_t mask = (uint64_t{1} << b) - 1;
    for (int32_t i = 0; i < n; ++i) {
        while (have < b) {
            uint8_t byte = 0;
            if (!nq_cursor_read_u8(c, &byte)) return false;
            acc |= static_cast<uint64_t>(byte) << have;
            have += 8;
        }
        word[i] = static_cast<int32_t>(acc & mask) - 1;
        acc >>= b;
        have -= b;
    }
    return true;
}

// One walk over the shape: the parent of every node (nodes come in
// pre-order, so a parent's index is below its children's), the number of
// children of each node in child_offset[p + 1], and the deepest level, which
// may not pass NQ_LM_MAX_ORDER.
nq_status_t walk_shape(const uint8_t *bits, nq_mgram_t *m, int32_t *parent) {
    nq_tree_shape_reader_t reader;
    nq_tree_shape_reader_init(&reader, bits, m->size);
    nq_tree_shape_node_t node;
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (;;) {
        const nq_tree_shape_event_t event = nq_tree_shape_next(&reader, &node);
        if (event == NQ_TREE_SHAPE_NODE) {
            if (node.depth > NQ_LM_MAX_ORDER) {
                status = NQ_STATUS_INVALID_ARGUMENT;
                break;
            }
            parent[node.index] = node.parent;
            if (node.parent >= 0) ++m->child_offset[node.parent + 1];
            if (node.depth > m->order) m->order = node.depth;
            continue;
        }
        if (event == NQ_TREE_SHAPE_NO_MEMORY) {
            status = NQ_STATUS_OUT_OF_MEMORY;
        } else if (event == NQ_TREE_SHAPE_INVALID || reader.created != m->size) {
            // A root closed before n nodes were made would leave entries that
            // no walk reaches; the graph build makes a state of each.
            status = NQ_STATUS_INVALID_ARGUMENT;
        }
        break;
    }
    nq_tree_shape_reader_delete(&reader);
    return status;
}

// Depth of the deepest node of written shape bits (the root's depth is 0).
int32_t shape_depth(const nq_bit_field_t *shape, int32_t n) {
    int64_t open = 0;
    int64_t deepest = 0;
    for (uint64_t k = 0; k < 2 * static_cast<uint64_t>(n); ++k) {
        open += nq_bit_field_read(shape, k, 1) == 0 ? 1 : -1;
        if (open > deepest) deepest = open;
    }
    return static_cast<int32_t>(deepest - 1);
}

// Index of the child of `node` whose word is w, -1 when there is none.
int32_t find_child(const nq_mgram_t *m, int32_t node, int32_t w) {
    int32_t lo = m->child_offset[node];
    int32_t hi = m->child_offset[node + 1] - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t c = m->children[mid];
        const int32_t v = m->word[c];
        if (v == w) return c;
        if (v > w) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

void nq_mgram_delete(nq_mgram_t *mgram) {
    if (mgram == nullptr) return;
    std::free(mgram->word);
    std::free(mgram->forward);
    std::free(mgram->backoff);
    std::free(mgram->child_offset);
    std::free(mgram->children);
    std::free(mgram);
}

nq_status_t nq_mgram_deserialize(const uint8_t **cursor, nq_mgram_t **out) {
    *out = nullptr;
    const uint8_t *block = *cursor;
    nq_mgram_block_header_t h;
    if (!nq_mgram_block_read_header(block, &h)) return NQ_STATUS_INVALID_ARGUMENT;
    const auto n = static_cast<size_t>(h.n);

    Mgram m(allocate<nq_mgram_t>(1));
    if (!m) return NQ_STATUS_OUT_OF_MEMORY;
    m->size = h.n;
    m->word = allocate<int32_t>(n);
    m->forward = allocate<int8_t>(n);
    m->backoff = allocate<int8_t>(n);
    m->child_offset = allocate<int32_t>(n + 1);
    m->children = allocate<int32_t>(n - 1);
    nq::Malloced<int32_t> parent(allocate<int32_t>(n));
    if (!m->word || !m->forward || !m->backoff || !m->child_offset || !m->children || !parent) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }

    // Everything below stays inside the block's own `total`.
    nq_cursor_t c = nq_cursor_make(block, static_cast<size_t>(h.total));
    nq_cursor_skip(&c, kHeaderSize);
    nq_cursor_t words = c;
    if (!read_words(&words, h.n, h.word_bits, m->word)) return NQ_STATUS_INVALID_ARGUMENT;
    nq_cursor_skip(&c, 4 * h.word_words);
    const nq_status_t shape = walk_shape(nq_cursor_here(&c), m.get(), parent.get());
    if (shape != NQ_STATUS_SUCCESS) return shape;
    nq_cursor_skip(&c, 4 * h.shape_words);

    int32_t *offset = m->child_offset;
    for (int32_t k = 1; k <= h.n; ++k) offset[k] += offset[k - 1];
    // Fill the runs using each run's start as its cursor; afterwards
    // offset[p] holds the start of p + 1, so one shift restores the starts.
    for (int32_t i = 1; i < h.n; ++i) m->children[offset[parent.get()[i]]++] = i;
    for (int32_t k = h.n; k > 0; --k) offset[k] = offset[k - 1];
    offset[0] = 0;

    for (int32_t i = 0; i < h.n; ++i) {
        int8_t stored = 0;
        nq_cursor_read_i8(&c, &stored);  // inside the header-checked size
        m->forward[i] = nq_mgram_flip_cost(stored);
    }
    // One back-off byte per node with children, in node order, none beyond
    // `total`.
    for (int32_t i = 0; i < h.n; ++i) {
        if (offset[i + 1] == offset[i]) continue;
        int8_t stored = 0;
        if (!nq_cursor_read_i8(&c, &stored)) return NQ_STATUS_INVALID_ARGUMENT;
        m->backoff[i] = nq_mgram_flip_cost(stored);
        // The look-ups search each run by word id.
        for (int32_t k = offset[i] + 1; k < offset[i + 1]; ++k) {
            if (m->word[m->children[k]] <= m->word[m->children[k - 1]]) return NQ_STATUS_INVALID_ARGUMENT;
        }
    }

    *cursor = block + h.total;
    *out = m.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_mgram_serialize(const nq_mgram_t *mgram, int64_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    const int32_t n = mgram->size;
    const int32_t *offset = mgram->child_offset;
    int32_t max_word = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (mgram->word[i] > max_word) max_word = mgram->word[i];
    }
    const auto un = static_cast<size_t>(n);
    nq::Malloced<int32_t> first_child(allocate<int32_t>(un));
    nq::Malloced<int32_t> next_sibling(allocate<int32_t>(un));
    if (!first_child || !next_sibling) return NQ_STATUS_OUT_OF_MEMORY;
    for (int32_t i = 0; i < n; ++i) {
        first_child.get()[i] = offset[i] < offset[i + 1] ? mgram->children[offset[i]] : -1;
        next_sibling.get()[i] = -1;
    }
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = offset[i] + 1; k < offset[i + 1]; ++k) {
            next_sibling.get()[mgram->children[k - 1]] = mgram->children[k];
        }
    }
    // Fields hold id + 1; b is the width the largest of them needs.
    const nq_mgram_block_source_t source = {n,
                                            nq_mgram_block_word_bits(static_cast<int64_t>(max_word) + 1),
                                            mgram->word,
                                            mgram->forward,
                                            mgram->backoff,
                                            first_child.get(),
                                            next_sibling.get(),
                                            1};
    return nq_mgram_block_write(&source, size, buffer);
}

// Every field is checked before anything is sized from it. The sizes are
// formed in 64 bits: n and b up to 2^31 cannot overflow them.
int nq_mgram_block_read_header(const uint8_t *block, nq_mgram_block_header_t *h) {
    nq_cursor_t c = nq_cursor_make(block, kHeaderSize);
    if (!nq_cursor_read_i32(&c, &h->total) || !nq_cursor_read_i32(&c, &h->n) || !nq_cursor_read_i32(&c, &h->leaves) ||
        !nq_cursor_read_i32(&c, &h->word_bits)) {
        return 0;
    }
    if (h->total <= kHeaderSize || h->n <= 0 || h->leaves <= 0 || h->word_bits < 1 || h->word_bits > 31) {
        return 0;
    }
    h->word_words = nq_bit_field_size_uint32(static_cast<uint64_t>(h->n), h->word_bits);
    h->shape_words = nq_tree_shape_size_uint32(static_cast<uint64_t>(h->n));
    const uint64_t needed = kHeaderSize + 4 * h->word_words + 4 * h->shape_words + static_cast<uint64_t>(h->n);
    return needed <= static_cast<uint64_t>(h->total) ? 1 : 0;
}

int32_t nq_mgram_block_word_bits(int64_t largest_field) {
    const auto b = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(largest_field) + 1.0)));
    return b < 1 ? 1 : b;
}

nq_status_t nq_mgram_block_create(int32_t n, int32_t leaves, int32_t word_bits, nq_mgram_block_layout_t *layout,
                                  uint8_t **buffer) {
    *buffer = nullptr;
    if (n < 1 || leaves < 1 || leaves > n || word_bits < 1 || word_bits > 31) return NQ_STATUS_INVALID_ARGUMENT;
    layout->shape_at = kHeaderSize + 4 * nq_bit_field_size_uint32(static_cast<uint64_t>(n), word_bits);
    layout->prob_at = layout->shape_at + 4 * nq_tree_shape_size_uint32(static_cast<uint64_t>(n));
    layout->backoff_at = layout->prob_at + static_cast<uint64_t>(n);
    layout->total = layout->backoff_at + static_cast<uint64_t>(n - leaves);
    if (layout->total > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    auto *block = allocate<uint8_t>(layout->total);
    if (block == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    const int32_t header[4] = {static_cast<int32_t>(layout->total), n, leaves, word_bits};
    std::memcpy(block, header, sizeof header);
    *buffer = block;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_mgram_block_write(const nq_mgram_block_source_t *source, int64_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    const int32_t n = source->size;
    const int32_t b = source->word_bits;
    if (n < 1 || b < 1 || b > 31) return NQ_STATUS_INVALID_ARGUMENT;
    int32_t leaves = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (source->first_child[i] < 0) ++leaves;
        // A field wider than b would spill into its neighbour, or past the
        // last word.
        if ((static_cast<uint32_t>(source->word[i]) + 1u) >> b != 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    nq_mgram_block_layout_t layout;
    uint8_t *bytes = nullptr;
    nq_status_t status = nq_mgram_block_create(n, leaves, b, &layout, &bytes);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq::Malloced<uint8_t> block(bytes);
    nq::Malloced<int32_t> order(allocate<int32_t>(static_cast<size_t>(n)));
    if (!order) return NQ_STATUS_OUT_OF_MEMORY;
    // malloc'ed, and every section before the byte arrays is whole words.
    auto *word_fields = reinterpret_cast<nq_bit_field_t *>(bytes + kHeaderSize);
    auto *shape = reinterpret_cast<nq_bit_field_t *>(bytes + layout.shape_at);
    status = nq_tree_shape_write_linked(source->first_child, source->next_sibling, n, shape, order.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    // No block that the readers would refuse for its depth, or for children
    // out of order. Each node's list is walked once per time the walk above
    // met the node, n steps in all.
    if (shape_depth(shape, n) > NQ_LM_MAX_ORDER) return NQ_STATUS_INVALID_ARGUMENT;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = order.get()[k];
        for (int32_t c = source->first_child[i]; c >= 0 && source->next_sibling[c] >= 0; c = source->next_sibling[c]) {
            if (source->word[source->next_sibling[c]] <= source->word[c]) return NQ_STATUS_INVALID_ARGUMENT;
        }
    }

    const auto stored = [source](int8_t v) { return static_cast<uint8_t>(source->costs ? nq_mgram_flip_cost(v) : v); };
    uint8_t *prob = bytes + layout.prob_at;
    uint8_t *backoff = bytes + layout.backoff_at;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = order.get()[k];
        nq_bit_field_write(word_fields, static_cast<uint64_t>(k), b, static_cast<uint32_t>(source->word[i] + 1));
        *prob++ = stored(source->forward[i]);
        if (source->first_child[i] >= 0) *backoff++ = stored(source->backoff[i]);
    }

    *size = static_cast<int64_t>(layout.total);
    *buffer = block.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_mgram_load(const char *path, nq_mgram_t **out) {
    *out = nullptr;
    return nq::load_block(path, kHeaderSize, [&](const uint8_t **cursor) { return nq_mgram_deserialize(cursor, out); });
}

nq_status_t nq_mgram_save(const nq_mgram_t *mgram, const char *path) {
    return nq::save_block(path, [&](int64_t *size, uint8_t **block) { return nq_mgram_serialize(mgram, size, block); });
}

int32_t nq_mgram_size(const nq_mgram_t *mgram) { return mgram->size; }

int32_t nq_mgram_order(const nq_mgram_t *mgram) { return mgram->order; }

int32_t nq_mgram_word(const nq_mgram_t *mgram, int32_t node) { return mgram->word[node]; }

int8_t nq_mgram_forward(const nq_mgram_t *mgram, int32_t node) { return mgram->forward[node]; }

int8_t nq_mgram_backoff(const nq_mgram_t *mgram, int32_t node) { return mgram->backoff[node]; }

int32_t nq_mgram_num_children(const nq_mgram_t *mgram, int32_t node) {
    return mgram->child_offset[node + 1] - mgram->child_offset[node];
}

const int32_t *nq_mgram_children(const nq_mgram_t *mgram, int32_t node) {
    return mgram->children + mgram->child_offset[node];
}

int32_t nq_mgram_index(const nq_mgram_t *mgram, const int32_t *words, int32_t count) {
    int32_t node = 0;
    for (int32_t k = 0; k < count && node >= 0; ++k) node = find_child(mgram, node, words[k]);
    return node;
}

int32_t nq_mgram_backoff_index(const nq_mgram_t *mgram, const int32_t *words, int32_t count) {
    if (count < 2) return 0;
    for (int32_t s = 1; s < count; ++s) {
        const int32_t node = nq_mgram_index(mgram, words + s, count - s);
        if (node >= 0) return node;
    }
    return -1;
}

float nq_mgram_prob(const nq_mgram_t *mgram, const int32_t *words, int32_t count) {
    float sum = 0.0f;
    if (count > 0) {
        const int32_t w = words[count - 1];
        for (int32_t j = 0; j < count; ++j) {
            const int32_t context = nq_mgram_index(mgram, words + j, count - 1 - j);
            if (context < 0) continue;
            const int32_t child = find_child(mgram, context, w);
            if (child >= 0) return static_cast<float>(mgram->forward[child]) * 0.125f + sum;
            sum += static_cast<float>(mgram->backoff[context]) * 0.125f;
        }
    }
    // Priced as uniform over the unigrams after every back-off on the way.
    const auto unigrams = static_cast<float>(nq_mgram_num_children(mgram, 0));
    return static_cast<float>(std::log10(static_cast<double>(unigrams))) + sum;
}

nq_status_t nq_mgram_create_dot(const nq_mgram_t *mgram, const char *path, const nq_lexicon_t *lexicon, int32_t count,
                                const int32_t *words) {
    const int32_t vocabulary = nq_lexicon_size(lexicon);
    const auto in_lexicon = [vocabulary](int32_t w) { return w >= 0 && w < vocabulary; };
    int32_t h = 0;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t w = words[k];
        if (in_lexicon(w)) std::printf("%s ", nq_lexicon_decode(lexicon, w));
        h = in_lexicon(w) ? find_child(mgram, h, w) : -1;
        if (h < 0) {
            std::printf(" %d\n", -1);
            return NQ_STATUS_INVALID_ARGUMENT;
        }
    }
    std::printf(" %d\n", h);
    const int32_t t = nq_mgram_backoff_index(mgram, words, count);

    // Node words come from a stored block that knows no lexicon: refuse any
    // that this lexicon cannot name before the file is touched.
    const auto nameable = [&](int32_t node) {
        for (int32_t k = mgram->child_offset[node]; k < mgram->child_offset[node + 1]; ++k) {
            if (!in_lexicon(mgram->word[mgram->children[k]])) return false;
        }
        return true;
    };
    if (!nameable(h) || (t > 0 && !nameable(t))) return NQ_STATUS_INVALID_ARGUMENT;

    FILE *file = std::fopen(path, "w");
    if (file == nullptr) return NQ_STATUS_IO_ERROR;
    const auto draw_children = [&](int32_t node, bool echo) {
        for (int32_t k = mgram->child_offset[node]; k < mgram->child_offset[node + 1]; ++k) {
            const int32_t c = mgram->children[k];
            const char *text = nq_lexicon_decode(lexicon, mgram->word[c]);
            std::fprintf(file, "    s%d [label=\"", c);
            nq_file_write_dot_text(file, text);
            std::fprintf(file, "\"]\n");
            std::fprintf(file, "    s%d->s%d [label=\"\"]\n", node, c);
            if (echo) std::printf("%s ", text);
        }
    };
    std::fprintf(file, "digraph nq_graph {\n");
    std::fprintf(file, "    s%d [label=\"%s\"]\n", h, "پدر");
    draw_children(h, true);
    std::printf("\n");
    if (t > 0) {
        std::fprintf(file, "    s%d [label=\"%s\"]\n", t, "پدرخوانده");
        draw_children(t, false);
    }
    std::fprintf(file, "}\n");
    // A drawing cut short by a full disk is a failure, not a success.
    const bool written = std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

}  // extern "C"
