#include "lm/word_tree.h"

namespace {

uint32_t load_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" {

uint32_t nq_word_tree_field(const uint8_t *fields, uint64_t i, int32_t b) {
    const uint64_t start = i * static_cast<uint64_t>(b);
    const uint64_t w = start >> 5;
    const auto s = static_cast<uint32_t>(start & 31);
    const uint32_t mask = (1u << b) - 1u;
    const uint32_t low = load_u32(fields + 4 * w);
    if (s + static_cast<uint32_t>(b) <= 32) return (low >> s) & mask;
    // The field runs on into the next word, which the caller's size covers.
    const uint32_t high = load_u32(fields + 4 * (w + 1));
    return ((low >> s) | (high << (32 - s))) & mask;
}

void nq_word_tree_reader_init(nq_word_tree_reader_t *reader, const void *shape_bits, const void *fields,
                              int32_t word_bits, int32_t n) {
    nq_tree_shape_reader_init(&reader->shape, shape_bits, n);
    reader->fields = static_cast<const uint8_t *>(fields);
    reader->word_bits = word_bits;
}

void nq_word_tree_reader_delete(nq_word_tree_reader_t *reader) {
    if (reader != nullptr) nq_tree_shape_reader_delete(&reader->shape);
}

nq_tree_shape_event_t nq_word_tree_next(nq_word_tree_reader_t *reader, nq_tree_shape_node_t *node, int32_t *word) {
    const nq_tree_shape_event_t event = nq_tree_shape_next(&reader->shape, node);
    // The shape reader never hands out an index of n or more, so the field
    // lies inside the words the header announced.
    if (event == NQ_TREE_SHAPE_NODE) {
        *word = static_cast<int32_t>(
                    nq_word_tree_field(reader->fields, static_cast<uint64_t>(node->index), reader->word_bits)) -
                1;
    }
    return event;
}

}  // extern "C"
