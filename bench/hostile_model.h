// Hostile model files for the benchmarks: graph sections written by the
// library's own writers or by hand (for blocks that the writers refuse), and
// a small network in front of them.
#ifndef NQ_BENCH_HOSTILE_MODEL_H
#define NQ_BENCH_HOSTILE_MODEL_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graph_model.h"
#include "lm/mgram.h"
#include "search/quintra.h"
#include "util/bit_field.h"

namespace nq_bench::hostile {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// The lexicon of `words` (strictly ascending), made by the library's builder.
inline nq_lexicon_t *lexicon_of(const std::vector<std::string> &words) {
    static const uint8_t kNoWords[16] = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t *cursor = kNoWords;
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_deserialize(&cursor, &lexicon) != NQ_STATUS_SUCCESS) std::abort();
    std::vector<const char *> pointers;
    for (const auto &w : words) pointers.push_back(w.c_str());
    if (nq_lexicon_add(lexicon, pointers.data(), static_cast<int32_t>(words.size())) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    return lexicon;
}

inline Bytes lexicon_block(const std::vector<std::string> &words) {
    nq_lexicon_t *lexicon = lexicon_of(words);
    Bytes block =
        nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_lexicon_serialize(lexicon, size, b); });
    nq_lexicon_delete(lexicon);
    return block;
}

// The dictionary block that the library's writer makes of the pronunciations
// of each word of `words`.
inline Bytes dict_block(const std::vector<std::string> &words, int32_t phonemes,
                 const std::vector<std::vector<std::vector<int32_t>>> &prons) {
    nq_lexicon_t *lexicon = lexicon_of(words);
    std::vector<int32_t> phones, pron_start = {0}, first = {0};
    for (const auto &word : prons) {
        for (const auto &p : word) {
            phones.insert(phones.end(), p.begin(), p.end());
            pron_start.push_back(static_cast<int32_t>(phones.size()));
        }
        first.push_back(static_cast<int32_t>(pron_start.size()) - 1);
    }
    phones.push_back(0);
    nq_dict_t dict = {phonemes, lexicon, phones.data(), pron_start.data(), first.data()};
    Bytes block = nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_dict_serialize(&dict, size, b); });
    nq_lexicon_delete(lexicon);
    return block;
}

// A tree written by hand, for blocks that the library's writers refuse: the
// payload of each node in pre-order and the shape bits (0 entering a node, 1
// leaving it).
struct Tree {
    std::vector<uint32_t> labels;
    std::vector<uint32_t> word_ids;  // dictionary: one per terminal (a lexicon has no use for them)
    std::vector<bool> bits;

    void enter(uint32_t label) {
        labels.push_back(label);
        bits.push_back(false);
    }
    void leave(size_t count = 1) { bits.insert(bits.end(), count, true); }
    // Under the open node, a chain of `depth` nodes labelled `label` with a
    // word end (label 0; in a dictionary, of word 0) under each, closed again.
    void comb(uint32_t label, int32_t depth) {
        for (int32_t d = 0; d < depth; ++d) {
            enter(label);
            enter(0);
            word_ids.push_back(0);
            leave();
        }
        leave(static_cast<size_t>(depth));
    }

    std::vector<uint32_t> shape() const {
        std::vector<uint32_t> words((bits.size() + 31) / 32, 0);
        for (size_t k = 0; k < bits.size(); ++k) words[k / 32] |= (bits[k] ? 1u : 0u) << (k % 32);
        return words;
    }
};

inline void append_words(Bytes &to, const std::vector<uint32_t> &words) {
    for (uint32_t v : words) {
        for (int k = 0; k < 4; ++k) to.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
}

// Labels of width e and word ids of the width a lexicon of `words` gives.
inline Bytes raw_dict_block(const Tree &t, int32_t phonemes, int32_t e, int32_t words) {
    const auto w = static_cast<int32_t>(std::ceil(std::log2(words + 1.0)));
    std::vector<uint32_t> labels(nq_bit_field_size_uint32(t.labels.size(), e), 0);
    for (size_t i = 0; i < t.labels.size(); ++i) nq_bit_field_write(labels.data(), i, e, t.labels[i]);
    std::vector<uint32_t> ids(nq_bit_field_size_uint32(t.word_ids.size(), w), 0);
    for (size_t i = 0; i < t.word_ids.size(); ++i) nq_bit_field_write(ids.data(), i, w, t.word_ids[i]);
    const std::vector<uint32_t> shape = t.shape();
    const auto total = static_cast<uint32_t>(4 * (5 + labels.size() + ids.size() + shape.size()));
    Bytes block;
    append_words(block, {total, static_cast<uint32_t>(phonemes), static_cast<uint32_t>(t.labels.size()),
                         static_cast<uint32_t>(e), static_cast<uint32_t>(t.word_ids.size())});
    append_words(block, labels);
    append_words(block, ids);
    append_words(block, shape);
    return block;
}

inline Bytes raw_lexicon_block(const Tree &t) {
    const std::vector<uint32_t> shape = t.shape();
    Bytes block;
    append_words(block, {0, static_cast<uint32_t>(t.labels.size())});
    append_words(block, shape);
    for (uint32_t label : t.labels) block.push_back(static_cast<uint8_t>(label));
    while (block.size() % 4 != 0) block.push_back(0);
    const auto total = static_cast<uint32_t>(block.size());
    std::memcpy(block.data(), &total, 4);
    return block;
}

// The same written by hand, for models deeper than the library's writer
// takes (it refuses an order above 32, as the reader does): each node's
// parent and word in pre-order, the root first.
inline Bytes raw_lm_block(const std::vector<int32_t> &word, const std::vector<int32_t> &parent, int8_t forward,
                   int8_t backoff) {
    const auto n = static_cast<uint32_t>(word.size());
    std::vector<bool> has_children(n, false);
    for (uint32_t i = 1; i < n; ++i) has_children[static_cast<size_t>(parent[i])] = true;
    uint32_t largest = 1;
    for (uint32_t i = 1; i < n; ++i) largest = std::max(largest, static_cast<uint32_t>(word[i] + 1));
    const auto b = static_cast<int32_t>(32 - __builtin_clz(largest));
    Tree t;
    std::vector<int32_t> open;
    for (uint32_t i = 0; i < n; ++i) {
        while (!open.empty() && open.back() != parent[i]) {
            open.pop_back();
            t.leave();
        }
        open.push_back(static_cast<int32_t>(i));
        t.enter(i == 0 ? 0 : static_cast<uint32_t>(word[i] + 1));
    }
    t.leave(open.size());
    std::vector<uint32_t> words(nq_bit_field_size_uint32(n, b), 0);
    for (uint32_t i = 0; i < n; ++i) nq_bit_field_write(words.data(), i, b, t.labels[i]);
    const std::vector<uint32_t> shape = t.shape();
    uint32_t leaves = 0;
    for (uint32_t i = 0; i < n; ++i) leaves += has_children[i] ? 0 : 1;
    const auto total = static_cast<uint32_t>(16 + 4 * words.size() + 4 * shape.size() + n + (n - leaves));
    Bytes block;
    append_words(block, {total, n, leaves, static_cast<uint32_t>(b)});
    append_words(block, words);
    append_words(block, shape);
    for (uint32_t i = 0; i < n; ++i) block.push_back(static_cast<uint8_t>(-forward));
    for (uint32_t i = 0; i < n; ++i) {
        if (has_children[i]) block.push_back(static_cast<uint8_t>(-backoff));
    }
    return block;
}

// A language model given by each node's parent and word in pre-order (the
// root first) and each node's own cost bytes (a leaf's back-off is not kept).
inline Bytes lm_of(const std::vector<int32_t> &word, const std::vector<int32_t> &parent,
                   const std::vector<int8_t> &forward, const std::vector<int8_t> &backoff) {
    size_t node = 0;
    return nq_bench::mgram_block(word, parent, [&](int32_t, bool has_children, int8_t *f, int8_t *b) {
        *f = forward[node];
        *b = has_children ? backoff[node] : 0;
        ++node;
    });
}

// The same, every n-gram costing 2 and backing off at 1.
inline Bytes lm_block(const std::vector<int32_t> &word, const std::vector<int32_t> &parent, int8_t forward = 2,
               int8_t backoff = 1) {
    return lm_of(word, parent, std::vector<int8_t>(word.size(), forward), std::vector<int8_t>(word.size(), backoff));
}

// The chain of one word `depth` deep: root, w, w w, ...
inline Bytes chain_lm(int32_t depth, int8_t forward = 2, int8_t backoff = 1) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t d = 0; d < depth; ++d) {
        word.push_back(0);
        parent.push_back(d);
    }
    return depth > NQ_LM_MAX_ORDER ? raw_lm_block(word, parent, forward, backoff)
                                   : lm_block(word, parent, forward, backoff);
}

// Every bigram of `words` words: root, each word, each word after each.
inline Bytes bigram_lm(int32_t words) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t u = 0; u < words; ++u) {
        word.push_back(u);
        parent.push_back(0);
        const auto unigram = static_cast<int32_t>(word.size()) - 1;
        for (int32_t v = 0; v < words; ++v) {
            word.push_back(v);
            parent.push_back(unigram);
        }
    }
    return lm_block(word, parent);
}

inline std::vector<std::string> numbered(int32_t count) {
    std::vector<std::string> words;
    for (int32_t i = 0; i < count; ++i) words.push_back(std::to_string(1000000 + i));
    return words;
}

struct Model {
    int32_t tokens;  // the network's outputs: the phoneme set and the blank
    Bytes section;
};

// A model file of a network of one bidirectional layer of 4 cells and `m`'s
// section, written to a scratch path named after `prefix` and `name`. The
// network's weights are random, or all 0 with `flat`: every token is then
// equally likely at every step, whatever the sound, so every hypothesis ties.
inline std::string write_model(const char *prefix, const char *name, const Model &m, bool flat = false) {
    std::mt19937 rng(3);
    const auto layer = [&](int32_t in, int32_t out) {
        nq_fc_param_t *p = nullptr;
        if (nq_fc_param_init(in, out, &p) != NQ_STATUS_SUCCESS) std::abort();
        for (int64_t k = 0; k < int64_t{in} * out; ++k) p->weights[k] = flat ? int8_t{0} : static_cast<int8_t>(int(rng() % 17) - 8);
        return p;
    };
    constexpr int32_t kCells = 4;
    nq_rnn_param_t forward = {layer(80, 3 * kCells), layer(kCells, 3 * kCells)};
    nq_rnn_param_t backward = {layer(80, 3 * kCells), layer(kCells, 3 * kCells)};
    nq_rnn_param_t *forward_list[] = {&forward};
    nq_rnn_param_t *backward_list[] = {&backward};
    nq_offline_token_classifier_param_t param = {1, forward_list, backward_list, layer(kCells, m.tokens),
                                                 NQ_LANGUAGE_EN};
    const std::string path = std::string(P_tmpdir) + "/" + prefix + "_" + name + ".bin";
    if (nq_offline_token_classifier_param_serialize(&param, "quintra", "1.0.0", 0, path.c_str()) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    for (nq_fc_param_t *p : {forward.input, forward.recurrent, backward.input, backward.recurrent, param.output}) {
        nq_fc_param_delete(p);
    }
    FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr || std::fwrite(m.section.data(), 1, m.section.size(), file) != m.section.size()) std::abort();
    std::fclose(file);
    return path;
}

}  // namespace nq_bench::hostile

#endif
