/*
 * Loads, edits and saves the editable back-off model. Loading checks a block's header, allocates
 * five parallel node arrays and lets nq_kgram_load_helper walk the stored tree shape in pre-order.
 * The walk fills each node's word, costs and first-child / next-sibling links, while scratch
 * memory tracks each parent's latest child. Saving hands the same arrays to the shared block
 * writer. Adding words remaps every id through the two lexicons before splicing new unigrams into
 * the root's list, and boosting lowers the costs of listed unigrams.
 */
#include "lm/kgram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lm/block.h"
#include "lm/mgram.h"
#include "lm/tree_shape.h"
#include "lm/word_tree.h"
#include "util/owned.h"

namespace {

constexpr int32_t kHeaderSize = 16;

using Kgram = nq::Owned<nq_kgram_t, nq_kgram_delete>;

// A count of 0 still asks for one zeroed entry, so null means only that memory ran out.
template <class T>
T *allocate(size_t count) {
    return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

// Grows an array to `count` entries; on failure the old one stays in place.
template <class T>
bool grow(T **array, size_t count) {
    // realloc keeps the old block valid on failure, which lets nq_kgram_add_words report
    // OUT_OF_MEMORY with the model still usable.
    auto *grown = static_cast<T *>(std::realloc(*array, count * sizeof(T)));
    if (grown == nullptr) return false;
    *array = grown;
    return true;
}

// Cost of the unigram of a new word: the root's back-off cost plus the cost
// of the probability 1000 / m, m being the unigrams after the first.
int8_t new_word_cost(int8_t root_backoff, int32_t m) {
    // With m = 10, r = 100 and t = -16, so a root back-off cost of 20 gives 4; with m = 1000, t =
    // 0 and a new word costs just the root's back-off.
    const float r = 1000.0f / static_cast<float>(m);
    const float t = -8.0f * static_cast<float>(std::log10(static_cast<double>(r)));
    return nq_mgram_saturate_byte(static_cast<float>(root_backoff) + static_cast<float>(nq_mgram_saturate_byte(t)));
}

// Sections follow the 16-byte header in this order: word fields, shape bits, one probability byte
// per node, then back-off bytes up to `total`. The Kgram guard frees any arrays already allocated
// on each early return.
nq_status_t deserialize(const uint8_t *block, nq_kgram_t **out) {
    nq_mgram_block_header_t h;
    if (!nq_mgram_block_read_header(block, &h)) return NQ_STATUS_INVALID_ARGUMENT;
    const auto n = static_cast<size_t>(h.n);
    Kgram k(allocate<nq_kgram_t>(1));
    if (!k) return NQ_STATUS_OUT_OF_MEMORY;
    k->size = h.n;
    k->word = allocate<int32_t>(n);
    k->forward = allocate<int8_t>(n);
    k->backoff = allocate<int8_t>(n);
    k->first_child = allocate<int32_t>(n);
    k->next_sibling = allocate<int32_t>(n);
    // Scratch for the walk only; an entry is read only after its parent has a first child, so its
    // zeroed start never matters.
    nq::Malloced<int32_t> last_child(allocate<int32_t>(n));
    if (!k->word || !k->forward || !k->backoff || !k->first_child || !k->next_sibling || !last_child) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }

    // The header check keeps every array below inside `total`.
    const uint64_t shape_at = kHeaderSize + 4 * h.word_words;
    const uint64_t prob_at = shape_at + 4 * h.shape_words;
    const uint64_t backoff_at = prob_at + n;
    // The walk starts at node 0 without a parent, at shape position 1 because the root's entering
    // bit is bit 0.
    int32_t node = 0;
    int32_t word_index = 0;
    int32_t forward_index = 0;
    int32_t backoff_index = 0;
    int64_t shape_index = 1;
    // Back-off bytes have no count of their own in this layout, so their limit is whatever remains
    // of the block after the probabilities.
    const nq_status_t status = nq_kgram_load_helper(
        k.get(), last_child.get(), -1, &node, reinterpret_cast<const nq_bit_field_t *>(block + kHeaderSize),
        h.word_bits, &word_index, reinterpret_cast<const int8_t *>(block + prob_at), &forward_index,
        reinterpret_cast<const int8_t *>(block + backoff_at), static_cast<int32_t>(h.total - backoff_at),
        &backoff_index, reinterpret_cast<const nq_bit_field_t *>(block + shape_at), &shape_index);
    if (status != NQ_STATUS_SUCCESS) return status;
    // A root closed early would leave entries that no link reaches.
    if (node != h.n) return NQ_STATUS_INVALID_ARGUMENT;
    *out = k.release();
    return NQ_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// free ignores null, so the guard in deserialize can drop a model whose allocations stopped
// partway.
void nq_kgram_delete(nq_kgram_t *kgram) {
    if (kgram == nullptr) return;
    std::free(kgram->word);
    std::free(kgram->forward);
    std::free(kgram->backoff);
    std::free(kgram->first_child);
    std::free(kgram->next_sibling);
    std::free(kgram);
}

// *kgram is cleared first, so each failing path leaves the caller with null.
nq_status_t nq_kgram_load(const char *path, nq_kgram_t **kgram) {
    *kgram = nullptr;
    return nq::load_block(path, kHeaderSize, [&](const uint8_t **cursor) { return deserialize(*cursor, kgram); });
}

nq_status_t nq_kgram_load_helper(nq_kgram_t *kgram, int32_t *last_child, int32_t parent, int32_t *node,
                                 const nq_bit_field_t *word_fields, int32_t word_bits, int32_t *word_index,
                                 const int8_t *forward_bytes, int32_t *forward_index, const int8_t *backoff_bytes,
                                 int32_t backoff_size, int32_t *backoff_index, const nq_bit_field_t *shape_bits,
                                 int64_t *shape_index) {
    const int32_t n = kgram->size;
    // parent must be -1 or a node already made; word_bits stays within 1..31 so that a field less
    // one fits an int32 id.
    if (parent < -1 || parent >= *node || *shape_index < 1 || word_bits < 1 || word_bits > 31) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    // Working copies: the caller's positions change only after the whole subtree reads cleanly.
    int32_t w = *word_index;
    int32_t f = *forward_index;
    int32_t b = *backoff_index;
    nq_tree_shape_reader_t reader;
    nq_tree_shape_reader_init_at(&reader, shape_bits, n, *node, static_cast<uint64_t>(*shape_index));
    nq_tree_shape_node_t at;
    nq_tree_shape_event_t event;
    nq_status_t status = NQ_STATUS_SUCCESS;
    // Each node takes one word field and one probability byte; only inner nodes take a back-off
    // byte, and leaves get 0. A failure breaks out of the loop, so the reader is still deleted.
    while ((event = nq_tree_shape_next(&reader, &at)) == NQ_TREE_SHAPE_NODE) {
        // Depths count from the node read first: for the root, the order.
        if (w < 0 || w >= n || f < 0 || f >= n || (!at.leaf && (b < 0 || b >= backoff_size)) ||
            at.depth > NQ_LM_MAX_ORDER) {
            status = NQ_STATUS_INVALID_ARGUMENT;
            break;
        }
        const int32_t i = at.index;
        const uint32_t field =
            nq_word_tree_field(reinterpret_cast<const uint8_t *>(word_fields), static_cast<uint64_t>(w++), word_bits);
        // Fields are stored one above the id, so the root's field 0 reads as -1.
        kgram->word[i] = static_cast<int32_t>(field) - 1;
        kgram->forward[i] = nq_mgram_flip_cost(forward_bytes[f++]);
        kgram->backoff[i] = at.leaf ? int8_t{0} : nq_mgram_flip_cost(backoff_bytes[b++]);
        kgram->first_child[i] = -1;
        kgram->next_sibling[i] = -1;
        // Only the node read first has no parent in the reader; it hangs under the caller's
        // `parent`, and for the root nothing is linked.
        const int32_t p = at.parent >= 0 ? at.parent : parent;
        if (p >= 0) {
            // Example: for children 3 then 5 of p, 3 becomes first and last child; 5 is compared
            // with 3, linked after it and becomes last; a further 4 or 5 stops the load.
            if (kgram->first_child[p] < 0) {
                kgram->first_child[p] = i;
            } else if (kgram->word[i] <= kgram->word[last_child[p]]) {
                // Siblings strictly ascend by word, as the compact model's
                // reader wants them: a model read otherwise could be saved
                // as a block the engine refuses.
                status = NQ_STATUS_INVALID_ARGUMENT;
                break;
            } else {
                kgram->next_sibling[last_child[p]] = i;
            }
            last_child[p] = i;
        }
    }
    // The final event, turned into a status, tells a cleanly finished shape from a broken one.
    if (status == NQ_STATUS_SUCCESS) status = nq_tree_shape_status(event);
    if (status == NQ_STATUS_SUCCESS) {
        *node = reader.created;
        *word_index = w;
        *forward_index = f;
        *backoff_index = b;
        *shape_index = static_cast<int64_t>(reader.pos);
    }
    nq_tree_shape_reader_delete(&reader);
    return status;
}

// max_word starts at 0, so a lone root (word -1) still gets a field wide enough for 1; fields are
// sized for max_word + 1 because ids are stored one higher.
nq_status_t nq_kgram_save(const nq_kgram_t *kgram, const char *path) {
    return nq::save_block(path, [&](int64_t *size, uint8_t **block) {
        int32_t max_word = 0;
        for (int32_t i = 0; i < kgram->size; ++i) {
            if (kgram->word[i] > max_word) max_word = kgram->word[i];
        }
        const nq_mgram_block_source_t source = {
            kgram->size,         nq_mgram_block_word_bits(static_cast<int64_t>(max_word) + 1),
            kgram->word,         kgram->forward,
            kgram->backoff,      kgram->first_child,
            kgram->next_sibling, 1};
        return nq_mgram_block_write(&source, size, block);
    });
}

nq_status_t nq_kgram_add_words(nq_kgram_t *kgram, const nq_lexicon_t *old_lexicon, const nq_lexicon_t *new_lexicon) {
    const int32_t old_size = nq_lexicon_size(old_lexicon);
    const int32_t new_size = nq_lexicon_size(new_lexicon);
    const int64_t d = static_cast<int64_t>(new_size) - old_size;
    if (d == 0) return NQ_STATUS_SUCCESS;
    const int32_t size = kgram->size;
    // The sum is taken in 64 bits, so a size past INT32_MAX is caught instead of wrapping.
    if (d < 0 || size + d > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    // The new words' price counts the unigrams after the first: with none,
    // 1000 / 0 would make them far likelier than certain.
    const int32_t head = kgram->first_child[0];
    if (head < 0 || kgram->next_sibling[head] < 0) return NQ_STATUS_INVALID_ARGUMENT;
    // Node 0 is the root with word -1; every other id must index the old lexicon for the remap.
    for (int32_t j = 1; j < size; ++j) {
        if (kgram->word[j] < 0 || kgram->word[j] >= old_size) return NQ_STATUS_INVALID_ARGUMENT;
    }
    for (int32_t i = 0; i < old_size; ++i) {
        if (nq_lexicon_encode(new_lexicon, nq_lexicon_decode(old_lexicon, i)) < 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    const auto added = static_cast<int32_t>(d);
    nq::Malloced<int32_t> fresh(allocate<int32_t>(static_cast<size_t>(added)));
    if (!fresh) return NQ_STATUS_OUT_OF_MEMORY;
    int32_t found = 0;
    // Scanning new ids in order leaves fresh ascending, as the single merge pass below needs: old
    // {a, c} and new {a, b, c, d} give fresh = {1, 3}.
    for (int32_t j = 0; j < new_size; ++j) {
        if (nq_lexicon_encode(old_lexicon, nq_lexicon_decode(new_lexicon, j)) >= 0) continue;
        // More than d only when a lexicon breaks its own order.
        if (found == added) return NQ_STATUS_INVALID_ARGUMENT;
        fresh.get()[found++] = j;
    }
    if (found != added) return NQ_STATUS_INVALID_ARGUMENT;

    // All growing before any change: a failure leaves the model as it was.
    const auto grown = static_cast<size_t>(size) + static_cast<size_t>(added);
    if (!grow(&kgram->word, grown) || !grow(&kgram->forward, grown) || !grow(&kgram->backoff, grown) ||
        !grow(&kgram->first_child, grown) || !grow(&kgram->next_sibling, grown)) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }

    // encode's binary search needs each lexicon ascending, so the remap keeps every child list
    // ascending.
    for (int32_t j = 1; j < size; ++j) {
        kgram->word[j] = nq_lexicon_encode(new_lexicon, nq_lexicon_decode(old_lexicon, kgram->word[j]));
    }
    int32_t m = 0;
    // Four unigrams give m = 3; the check above made m at least 1.
    for (int32_t c = kgram->next_sibling[kgram->first_child[0]]; c >= 0; c = kgram->next_sibling[c]) ++m;
    const int8_t cost = new_word_cost(kgram->backoff[0], m);

    // Each new word goes in front of the first unigram with a larger id, so
    // the list stays strictly ascending, its head included.
    int32_t prev = -1;
    int32_t p = kgram->first_child[0];
    // Example: with unigram words 2 and 5 and fresh {3, 7}, for 3 p passes 2 and stops at 5, so
    // the node goes between them; for 7 p runs off the end, so it is appended after 5. p never
    // moves back, so one pass serves every insertion.
    for (int32_t k = 0; k < added; ++k) {
        const int32_t e = fresh.get()[k];
        while (p >= 0 && kgram->word[p] < e) {
            prev = p;
            p = kgram->next_sibling[p];
        }
        const int32_t s = size + k;
        kgram->word[s] = e;
        kgram->forward[s] = cost;
        kgram->backoff[s] = 0;
        kgram->first_child[s] = -1;
        kgram->next_sibling[s] = p;
        if (prev < 0) {
            kgram->first_child[0] = s;
        } else {
            kgram->next_sibling[prev] = s;
        }
        // The next, larger fresh word is linked after this one.
        prev = s;
    }
    kgram->size = size + added;
    return NQ_STATUS_SUCCESS;
}

// Only the root's children are walked, so longer n-grams keep their costs. A cost of 40 becomes
// 24; a cost of 10 would fall to -6 and is held at 0.
nq_status_t nq_kgram_boost_words(nq_kgram_t *kgram, const int32_t *word_ids, int32_t count) {
    if (count <= 0) return NQ_STATUS_SUCCESS;
    // The list sorted once and searched by halves: n log n, where a scan of
    // the list for every unigram would be their product.
    const auto n = static_cast<size_t>(count);
    // On a failed malloc the lookup falls back to a linear scan, so the call still succeeds.
    nq::Malloced<int32_t> sorted(static_cast<int32_t *>(std::malloc(n * sizeof(int32_t))));
    if (sorted) {
        std::memcpy(sorted.get(), word_ids, n * sizeof(int32_t));
        std::sort(sorted.get(), sorted.get() + n);
    }
    const auto listed = [&](int32_t word) {
        if (sorted) return std::binary_search(sorted.get(), sorted.get() + n, word);
        // Without room for the sorted copy: the same answer by a scan.
        return std::find(word_ids, word_ids + n, word) != word_ids + n;
    };
    for (int32_t c = kgram->first_child[0]; c >= 0; c = kgram->next_sibling[c]) {
        if (!listed(kgram->word[c])) continue;
        const int8_t boosted = nq_mgram_saturate_byte(static_cast<float>(kgram->forward[c]) - 16.0f);
        kgram->forward[c] = boosted < 0 ? int8_t{0} : boosted;
    }
    return NQ_STATUS_SUCCESS;
}

// The shared comparison sees this model through accessors for the word and both costs, and through
// a visitor that follows a node's child links.
int nq_kgram_is_equivalent(const nq_kgram_t *kgram, const nq_ngram_t *ngram) {
    return nq::ngram::is_equivalent(
        ngram, [kgram](int32_t i) { return kgram->word[i]; }, [kgram](int32_t i) { return kgram->forward[i]; },
        [kgram](int32_t i) { return kgram->backoff[i]; },
        [kgram](int32_t i, auto visit) {
            for (int32_t c = kgram->first_child[i]; c >= 0; c = kgram->next_sibling[c]) visit(c);
        });
}

// Node order counts: the same tree laid out in another array order is unequal.
int nq_kgram_is_equal(const nq_kgram_t *a, const nq_kgram_t *b) {
    if (a->size != b->size) return 0;
    if (a->size <= 0) return 1;
    const auto n = static_cast<size_t>(a->size);
    const bool same = std::memcmp(a->word, b->word, n * sizeof(int32_t)) == 0 &&
                      std::memcmp(a->forward, b->forward, n) == 0 && std::memcmp(a->backoff, b->backoff, n) == 0 &&
                      std::memcmp(a->first_child, b->first_child, n * sizeof(int32_t)) == 0 &&
                      std::memcmp(a->next_sibling, b->next_sibling, n * sizeof(int32_t)) == 0;
    return same ? 1 : 0;
}

}  // extern "C"
