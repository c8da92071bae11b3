// Load path of the language model: deserialising a block of 1 000 000 nodes
// shaped like a trigram model (50 000 unigrams, 450 000 bigrams, the rest
// trigrams), in milliseconds, with the block's bytes per node.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "graph_model.h"
#include "lm/mgram.h"

namespace {

constexpr int32_t kNodes = 1000000;
constexpr int32_t kVocabulary = 50000;
constexpr int32_t kBigramsPerUnigram = 9;

// `count` distinct ascending ids spread over the vocabulary.
void spread_ids(std::mt19937 &rng, int32_t count, std::vector<int32_t> *out) {
    out->clear();
    const int32_t gap = kVocabulary / count;
    for (int32_t j = 0; j < count; ++j) out->push_back(j * gap + static_cast<int32_t>(rng() % gap));
}

// The model is laid out in memory and written by the library's own writer, so
// the benchmark reads exactly what the library writes.
std::vector<uint8_t> make_block() {
    std::mt19937 rng(3);
    const int32_t bigrams = kVocabulary * kBigramsPerUnigram;
    std::vector<int32_t> trigrams_of(static_cast<size_t>(bigrams));
    int64_t trigrams = 0;
    for (auto &k : trigrams_of) trigrams += k = static_cast<int32_t>(rng() % 3);
    const int64_t wanted = kNodes - 1 - kVocabulary - bigrams;
    while (trigrams != wanted) {
        auto &k = trigrams_of[rng() % trigrams_of.size()];
        if (trigrams < wanted && k < 8) {
            ++k;
            ++trigrams;
        } else if (trigrams > wanted && k > 0) {
            --k;
            --trigrams;
        }
    }

    // Pre-order: each unigram, then each of its bigrams followed by that
    // bigram's trigrams.
    std::vector<int32_t> word = {-1}, parent = {-1};
    std::vector<int32_t> unigram_ids, bigram_ids, trigram_ids;
    spread_ids(rng, kVocabulary, &unigram_ids);
    int32_t b = 0;
    for (int32_t u : unigram_ids) {
        const auto un = static_cast<int32_t>(word.size());
        word.push_back(u);
        parent.push_back(0);
        spread_ids(rng, kBigramsPerUnigram, &bigram_ids);
        for (int32_t v : bigram_ids) {
            const auto bn = static_cast<int32_t>(word.size());
            word.push_back(v);
            parent.push_back(un);
            const int32_t k = trigrams_of[static_cast<size_t>(b++)];
            if (k == 0) continue;
            spread_ids(rng, k, &trigram_ids);
            for (int32_t w : trigram_ids) {
                word.push_back(w);
                parent.push_back(bn);
            }
        }
    }

    return nq_bench::mgram_block(word, parent, [&](int32_t, bool has_children, int8_t *forward, int8_t *backoff) {
        *forward = static_cast<int8_t>(rng() % 60);
        if (has_children) *backoff = static_cast<int8_t>(rng() % 20);
    });
}

void BM_MgramDeserialize(benchmark::State &state) {
    const std::vector<uint8_t> block = make_block();
    int32_t nodes = 0;
    for (auto _ : state) {
        const uint8_t *cursor = block.data();
        nq_mgram_t *m = nullptr;
        if (nq_mgram_deserialize(&cursor, &m) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("block refused");
            return;
        }
        nodes = nq_mgram_size(m);
        benchmark::DoNotOptimize(m->children);
        nq_mgram_delete(m);
    }
    state.counters["nodes"] = nodes;
    state.counters["bytes_per_node"] = static_cast<double>(block.size()) / nodes;
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_MgramDeserialize)->Unit(benchmark::kMillisecond);

}  // namespace
