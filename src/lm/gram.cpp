#include "lm/gram.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/word_tree.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace wt = nq::word_tree;

namespace {

using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;

nq_gram_node_t *make_node(int32_t word) { return wt::make<nq_gram_node_t>(word); }

// Width of the word fields for a lexicon of L words: the fields hold id + 1
// up to L. 0 for an empty lexicon, which no file can describe.
int32_t word_bits_for(int32_t lexicon_size) {
    if (lexicon_size < 1) return 0;
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(lexicon_size) + 1.0)));
}

// Bytes of a set file of n nodes at width w, in 64 bits.
uint64_t file_size(uint64_t n, int32_t w) {
    return 4 + 4 * nq_tree_shape_size_uint32(n) + 4 * nq_bit_field_size_uint32(n, w);
}

// The node of a word path, null when the set lacks it.
const nq_gram_node_t *find_path(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const nq_gram_node_t *node = gram->root;
    for (int32_t k = 0; k < length && node != nullptr; ++k) node = wt::child(node, words[k]);
    return node;
}

}  // namespace

extern "C" {

nq_status_t nq_gram_init(int32_t order, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = nullptr;
    Gram g(static_cast<nq_gram_t *>(std::calloc(1, sizeof(nq_gram_t))));
    if (!g) return NQ_STATUS_OUT_OF_MEMORY;
    g->order = order;
    g->lexicon = lexicon;
    g->root = make_node(-1);
    if (g->root == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    *gram = g.release();
    return NQ_STATUS_SUCCESS;
}

void nq_gram_delete(nq_gram_t *gram) {
    if (gram == nullptr) return;
    if (gram->root != nullptr) wt::release(gram->root);
    std::free(gram);
}

int32_t nq_gram_order(const nq_gram_t *gram) { return gram->order; }

const nq_lexicon_t *nq_gram_lexicon(const nq_gram_t *gram) { return gram->lexicon; }

nq_status_t nq_gram_insert(nq_gram_t *gram, const int32_t *words, int32_t length) {
    // Checked first, so that a refused sequence leaves no prefix behind.
    if (length > NQ_LM_MAX_ORDER) return NQ_STATUS_INVALID_ARGUMENT;
    const int32_t size = nq_lexicon_size(gram->lexicon);
    for (int32_t k = 0; k < length; ++k) {
        if (words[k] < 0 || words[k] >= size) return NQ_STATUS_INVALID_ARGUMENT;
    }
    nq_gram_node_t *node = gram->root;
    for (int32_t k = 0; k < length; ++k) {
        const nq_status_t status = wt::insert(node, words[k], make_node, &node);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return NQ_STATUS_SUCCESS;
}

void nq_gram_num_grams(const nq_gram_t *gram, int32_t *counts) {
    const int32_t order = gram->order;
    if (order <= 0) return;
    for (int32_t k = 0; k < order; ++k) counts[k] = 0;
    wt::walk(gram->root, [&](const nq_gram_node_t *, int32_t depth) {
        if (depth > 0) ++counts[depth - 1];
        return depth < order;
    });
}

int32_t nq_gram_num_children(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const nq_gram_node_t *node = find_path(gram, words, length);
    return node == nullptr ? -1 : node->num_children;
}

int32_t nq_gram_child_word_index(const nq_gram_t *gram, const int32_t *words, int32_t length, int32_t index) {
    const nq_gram_node_t *node = find_path(gram, words, length);
    if (node == nullptr || index < 0 || index >= node->num_children) return -1;
    return node->children[index]->word;
}

nq_status_t nq_gram_intersect(nq_gram_t *gram, const nq_gram_t *other) {
    // The walk's stack is had in full before anything is removed, so that a
    // set is either cut whole or left as it was: one frame per level.
    int32_t depth = 0;
    if (!wt::walk(gram->root, [&](const nq_gram_node_t *, int32_t d) {
            if (d > depth) depth = d;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    std::vector<wt::PairFrame<nq_gram_node_t, nq_gram_node_t>> stack;
    try {
        stack.reserve(static_cast<size_t>(depth) + 1);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    wt::walk_pairs(
        gram->root, other->root,
        [](nq_gram_node_t *node, const nq_gram_node_t *counterpart) {
            // Children without a counterpart go first, in one pass: the ones
            // kept close up in their order and the array shrinks once, where
            // a shift per removal would be quadratic in a wide node.
            int32_t kept = 0;
            for (int32_t k = 0; k < node->num_children; ++k) {
                nq_gram_node_t *child = node->children[k];
                if (wt::find(counterpart, child->word) < 0) {
                    wt::release(child);
                } else {
                    node->children[kept++] = child;
                }
            }
            wt::truncate(node, kept);
            return true;
        },
        [](const nq_gram_node_t *counterpart, const nq_gram_node_t *child, int32_t) {
            return wt::child(counterpart, child->word);
        },
        stack);
    return NQ_STATUS_SUCCESS;
}

int nq_gram_is_equal(const nq_gram_t *a, const nq_gram_t *b) {
    if (a->order != b->order) return 0;
    return wt::same_shape(a->root, b->root, [](const nq_gram_node_t *, const nq_gram_node_t *) { return true; }) == 1;
}

nq_status_t nq_gram_save(const nq_gram_t *gram, const char *path) {
    const int32_t size = nq_lexicon_size(gram->lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    uint64_t n = 0;
    bool readable = true;
    if (!wt::walk(gram->root, [&](const nq_gram_node_t *node, int32_t depth) {
            ++n;
            // Fields wider than the lexicon allows would be read back as
            // other words; the reader refuses deeper trees.
            if (depth > 0 && (node->word < 0 || node->word >= size)) readable = false;
            if (depth > NQ_LM_MAX_ORDER) readable = false;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (!readable) return NQ_STATUS_INVALID_ARGUMENT;
    return wt::save_file(path, gram->root, n, w, {static_cast<uint32_t>(n)}, 0,
                         [](const nq_gram_node_t *, uint64_t, uint32_t *) {});
}

nq_status_t nq_gram_load(const char *path, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = nullptr;
    const int32_t size = nq_lexicon_size(lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    int32_t length = 0;
    uint8_t *data = nullptr;
    const nq_status_t loaded = nq_file_load(path, &length, &data);
    if (loaded != NQ_STATUS_SUCCESS) return loaded;
    nq::Malloced<uint8_t> bytes(data);

    nq_cursor_t c = nq_cursor_make(data, static_cast<size_t>(length));
    int32_t n = 0;
    if (!nq_cursor_read_i32(&c, &n) || n < 1) return NQ_STATUS_INVALID_ARGUMENT;
    if (file_size(static_cast<uint64_t>(n), w) > static_cast<uint64_t>(length)) return NQ_STATUS_INVALID_ARGUMENT;
    const uint8_t *shape = nq_cursor_here(&c);
    const uint8_t *fields = shape + 4 * nq_tree_shape_size_uint32(static_cast<uint64_t>(n));

    nq_word_tree_reader_t reader;
    nq_word_tree_reader_init(&reader, shape, fields, w, n);
    nq_gram_node_t *root = nullptr;
    int32_t depth = 0;
    const nq_status_t status = wt::build(
        &reader, NQ_LM_MAX_ORDER, make_node, make_node,
        [size](nq_gram_node_t *, const nq_tree_shape_node_t &at, int32_t word) {
            const bool fits = at.parent < 0 ? word == -1 : word >= 0 && word < size;
            return fits ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
        },
        &root, &depth);
    nq_word_tree_reader_delete(&reader);
    if (status != NQ_STATUS_SUCCESS) return status;
    bytes.reset();

    Gram g(static_cast<nq_gram_t *>(std::calloc(1, sizeof(nq_gram_t))));
    if (!g) {
        wt::release(root);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    g->order = depth;
    g->lexicon = lexicon;
    g->root = root;
    *gram = g.release();
    return NQ_STATUS_SUCCESS;
}

}  // extern "C"
