// A generated graph section of realistic size for the graph, decoder and
// engine benchmarks: a lexicon of 100 000 words, a dictionary with one or two
// pronunciations per word, and a trigram model of about 1 000 000 nodes.
//
// Words are random letter strings; a word's pronunciation follows its
// spelling (a phoneme per letter, some letters giving two), so words that
// begin alike share the beginnings of their prefix trees as in a real
// dictionary; a tenth of the words have a second pronunciation differing in
// one phoneme. The model has every word as a unigram; a word's bigrams and a
// bigram's trigrams follow Zipf-like counts and pick their words with a
// preference for frequent ones. A trigram's last word is always one of the
// bigram continuations of its middle word, so every back-off target exists,
// as in a model estimated from counts. Everything is drawn from fixed seeds:
// each call gives the same bytes.
#ifndef NQ_BENCH_GRAPH_MODEL_H
#define NQ_BENCH_GRAPH_MODEL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lm/dict.h"
#include "lm/lexicon.h"
#include "lm/mgram.h"

namespace nq_bench {

struct GraphModelShape {
    int32_t words = 100000;
    int32_t phonemes = 40;  // P: the classifier then has P + 1 tokens
    int64_t bigrams = 500000;
    int64_t trigrams = 400000;
    // Further pronunciations a word, in tenths (26: two, and a third for six
    // words in ten), each the first with one phoneme changed, drawn from a
    // generator of their own so that the other blocks stay the same. With the
    // tenth of words that has a second anyway, 26 gives 3.7 a word, as many as
    // the richest real dictionaries.
    int32_t extra_pronunciation_tenths = 0;
};

// `count` distinct random words of 3 to 10 letters, in a new lexicon.
inline nq_lexicon_t *random_lexicon(std::mt19937 &rng, int32_t count) {
    std::set<std::string> unique;
    while (static_cast<int32_t>(unique.size()) < count) {
        std::string w(3 + rng() % 8, 'a');
        for (char &c : w) c = static_cast<char>('a' + rng() % 26);
        unique.insert(w);
    }
    std::vector<const char *> words;
    for (const auto &w : unique) words.push_back(w.c_str());
    static const uint8_t kNoWords[16] = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t *cursor = kNoWords;
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_deserialize(&cursor, &lexicon) != NQ_STATUS_SUCCESS) std::abort();
    if (nq_lexicon_add(lexicon, words.data(), count) != NQ_STATUS_SUCCESS) std::abort();
    return lexicon;
}

// The block that a serialiser `serialize(&size, &block)` writes.
template <class Serialize>
std::vector<uint8_t> block_of(Serialize serialize) {
    int64_t size = 0;
    uint8_t *block = nullptr;
    if (serialize(&size, &block) != NQ_STATUS_SUCCESS) std::abort();
    std::vector<uint8_t> out(block, block + size);
    std::free(block);
    return out;
}

// The language-model block of a trie given in pre-order by each node's
// parent and word (the root first, with -1 for both), written by the
// library's own writer. `costs(depth, has_children, &forward, &backoff)`
// gives each node's cost bytes, node by node in order; a node without
// children must keep a back-off of 0.
template <class Costs>
std::vector<uint8_t> mgram_block(std::vector<int32_t> word, const std::vector<int32_t> &parent, Costs costs) {
    const auto n = static_cast<int32_t>(word.size());
    std::vector<int32_t> offset(static_cast<size_t>(n) + 1, 0), children(static_cast<size_t>(n) - 1);
    std::vector<int32_t> depth(static_cast<size_t>(n), 0);
    for (int32_t i = 1; i < n; ++i) {
        ++offset[static_cast<size_t>(parent[i]) + 1];
        depth[i] = depth[static_cast<size_t>(parent[i])] + 1;
    }
    for (int32_t i = 1; i <= n; ++i) offset[i] += offset[i - 1];
    std::vector<int32_t> fill(offset.begin(), offset.end() - 1);
    for (int32_t i = 1; i < n; ++i) children[static_cast<size_t>(fill[static_cast<size_t>(parent[i])]++)] = i;
    std::vector<int8_t> forward(static_cast<size_t>(n), 0), backoff(static_cast<size_t>(n), 0);
    int32_t order = 0;
    for (int32_t i = 0; i < n; ++i) {
        costs(depth[i], offset[i + 1] > offset[i], &forward[i], &backoff[i]);
        order = std::max(order, depth[i]);
    }
    nq_mgram_t model = {n, word.data(), forward.data(), backoff.data(), offset.data(), children.data(), order};
    return block_of([&](int64_t *size, uint8_t **block) { return nq_mgram_serialize(&model, size, block); });
}

namespace graph_model_detail {

using Bytes = std::vector<uint8_t>;

// A uniform double in [0, 1) from the generator's raw output, the same on
// every standard library.
inline double uniform(std::mt19937 &rng) { return static_cast<double>(rng()) / 4294967296.0; }

inline int8_t cost(std::mt19937 &rng, int32_t low, int32_t high) {
    return static_cast<int8_t>(low + static_cast<int32_t>(rng() % static_cast<uint32_t>(high - low + 1)));
}

// `count` distinct ranks in [0, limit) favouring small ones (log-uniform,
// Zipf's law with exponent 1), ascending.
inline std::vector<int32_t> frequent_ranks(std::mt19937 &rng, int32_t count, int32_t limit) {
    std::set<int32_t> picked;
    count = std::min(count, limit);
    for (int64_t tries = 0; static_cast<int32_t>(picked.size()) < count && tries < 8 * int64_t{count} + 64; ++tries) {
        const auto r = static_cast<int32_t>(std::exp(uniform(rng) * std::log(static_cast<double>(limit) + 1.0))) - 1;
        picked.insert(std::clamp(r, 0, limit - 1));
    }
    // The head is exhausted for very large counts: fill up uniformly.
    while (static_cast<int32_t>(picked.size()) < count) picked.insert(static_cast<int32_t>(rng() % limit));
    return {picked.begin(), picked.end()};
}

// Splits `total` over items in proportion to `weight`, at least `least` each.
inline std::vector<int32_t> shares(std::mt19937 &rng, const std::vector<double> &weight, int64_t total, int32_t least) {
    double sum = 0;
    for (double w : weight) sum += w;
    std::vector<int32_t> out(weight.size());
    for (size_t i = 0; i < weight.size(); ++i) {
        const double exact = static_cast<double>(total) * weight[i] / sum;
        out[i] = std::max(least, static_cast<int32_t>(exact + uniform(rng)));
    }
    return out;
}

inline Bytes dict_block(std::mt19937 &rng, const nq_lexicon_t *lexicon, int32_t phonemes, int32_t extra_tenths = 0) {
    std::mt19937 variants(17);
    std::vector<int32_t> phones, pron_start = {0}, first = {0};
    for (int32_t w = 0; w < nq_lexicon_size(lexicon); ++w) {
        std::vector<int32_t> spoken;
        for (const char *c = nq_lexicon_decode(lexicon, w); *c != '\0'; ++c) {
            const int32_t letter = *c - 'a';
            spoken.push_back(1 + letter % phonemes);
            if (letter % 5 == 0) spoken.push_back(1 + (26 + letter) % phonemes);
        }
        phones.insert(phones.end(), spoken.begin(), spoken.end());
        pron_start.push_back(static_cast<int32_t>(phones.size()));
        const int32_t count =
            extra_tenths / 10 + (static_cast<int32_t>(variants() % 10) < extra_tenths % 10 ? 1 : 0);
        for (int32_t k = 0; k < count; ++k) {
            std::vector<int32_t> variant = spoken;
            variant[variants() % variant.size()] = 1 + static_cast<int32_t>(variants() % phonemes);
            phones.insert(phones.end(), variant.begin(), variant.end());
            pron_start.push_back(static_cast<int32_t>(phones.size()));
        }
        if (rng() % 10 == 0) {
            spoken[rng() % spoken.size()] = 1 + static_cast<int32_t>(rng() % phonemes);
            phones.insert(phones.end(), spoken.begin(), spoken.end());
            pron_start.push_back(static_cast<int32_t>(phones.size()));
        }
        first.push_back(static_cast<int32_t>(pron_start.size()) - 1);
    }
    nq_dict_t dict = {phonemes, lexicon, phones.data(), pron_start.data(), first.data()};
    return block_of([&](int64_t *size, uint8_t **block) { return nq_dict_serialize(&dict, size, block); });
}

inline Bytes lm_block(std::mt19937 &rng, const GraphModelShape &shape) {
    const int32_t v = shape.words;
    // Frequency rank -> word id.
    std::vector<int32_t> word_of_rank(static_cast<size_t>(v));
    for (int32_t i = 0; i < v; ++i) word_of_rank[i] = i;
    std::shuffle(word_of_rank.begin(), word_of_rank.end(), rng);
    std::vector<int32_t> rank_of_word(static_cast<size_t>(v));
    for (int32_t r = 0; r < v; ++r) rank_of_word[word_of_rank[r]] = r;

    // Bigram continuations of each word, ascending by word id.
    std::vector<double> weight(static_cast<size_t>(v));
    for (int32_t w = 0; w < v; ++w) weight[w] = std::pow(rank_of_word[w] + 10.0, -0.9);
    const std::vector<int32_t> bigram_count = shares(rng, weight, shape.bigrams, 1);
    std::vector<std::vector<int32_t>> next(static_cast<size_t>(v));
    int64_t bigrams = 0;
    for (int32_t w = 0; w < v; ++w) {
        for (int32_t r : frequent_ranks(rng, bigram_count[w], v)) next[w].push_back(word_of_rank[r]);
        std::sort(next[w].begin(), next[w].end());
        bigrams += static_cast<int64_t>(next[w].size());
    }

    // Trigram counts of each bigram, drawn from its second word's continuations.
    std::vector<double> bigram_weight;
    bigram_weight.reserve(static_cast<size_t>(bigrams));
    for (int32_t u = 0; u < v; ++u) {
        for (int32_t w : next[u]) {
            bigram_weight.push_back(std::pow((rank_of_word[u] + 10.0) * (rank_of_word[w] + 10.0), -0.5));
        }
    }
    const std::vector<int32_t> trigram_count = shares(rng, bigram_weight, shape.trigrams, 0);

    // Pre-order: each unigram, then each of its bigrams followed by that
    // bigram's trigrams.
    std::vector<int32_t> word = {-1}, parent = {-1};
    size_t b = 0;
    for (int32_t u = 0; u < v; ++u) {
        const auto un = static_cast<int32_t>(word.size());
        word.push_back(u);
        parent.push_back(0);
        for (int32_t w : next[u]) {
            const auto bn = static_cast<int32_t>(word.size());
            word.push_back(w);
            parent.push_back(un);
            const std::vector<int32_t> &after = next[w];
            std::vector<int32_t> picks;
            for (int32_t r : frequent_ranks(rng, trigram_count[b++], static_cast<int32_t>(after.size()))) {
                picks.push_back(after[r]);
            }
            std::sort(picks.begin(), picks.end());
            for (int32_t x : picks) {
                word.push_back(x);
                parent.push_back(bn);
            }
        }
    }
    // Unigrams cost more than the bigrams and trigrams that refine them.
    return mgram_block(word, parent, [&](int32_t depth, bool has_children, int8_t *f, int8_t *bo) {
        static constexpr int32_t kLow[] = {0, 16, 4, 1}, kHigh[] = {0, 56, 40, 30};
        *f = cost(rng, kLow[depth], kHigh[depth]);
        *bo = has_children ? cost(rng, -4, 12) : 0;
    });
}

}  // namespace graph_model_detail

// The graph section: lexicon, dictionary and language-model blocks.
inline std::vector<uint8_t> make_graph_section(const GraphModelShape &shape = {}) {
    using namespace graph_model_detail;
    std::mt19937 rng(11);
    nq_lexicon_t *lexicon = random_lexicon(rng, shape.words);
    Bytes section =
        block_of([&](int64_t *size, uint8_t **block) { return nq_lexicon_serialize(lexicon, size, block); });
    const Bytes dict = dict_block(rng, lexicon, shape.phonemes, shape.extra_pronunciation_tenths);
    section.insert(section.end(), dict.begin(), dict.end());
    nq_lexicon_delete(lexicon);
    const Bytes lm = lm_block(rng, shape);
    section.insert(section.end(), lm.begin(), lm.end());
    return section;
}

// Reads the three blocks of a graph section; false when a reader refuses one
// (what was read is then released and the outputs are null).
inline bool read_graph_section(const std::vector<uint8_t> &section, nq_lexicon_t **lexicon, nq_dict_t **dict,
                               nq_mgram_t **lm) {
    const uint8_t *cursor = section.data();
    *lexicon = nullptr;
    *dict = nullptr;
    *lm = nullptr;
    if (nq_lexicon_deserialize(&cursor, lexicon) == NQ_STATUS_SUCCESS &&
        nq_dict_deserialize(*lexicon, &cursor, dict) == NQ_STATUS_SUCCESS &&
        nq_mgram_deserialize(&cursor, lm) == NQ_STATUS_SUCCESS) {
        return true;
    }
    nq_dict_delete(*dict);
    nq_lexicon_delete(*lexicon);
    *dict = nullptr;
    *lexicon = nullptr;
    return false;
}

}  // namespace nq_bench

#endif
