// Load path of every engine: reading the lexicon block and the dictionary
// block from memory. Blocks are generated here: 100 000 random words, and a
// dictionary of 100 000 pronunciations over 50 000 of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <random>
#include <vector>

#include "graph_model.h"
#include "lm/dict.h"
#include "lm/lexicon.h"

namespace {

constexpr int kWords = 100000;
constexpr int kDictWords = 50000;
constexpr int kPronunciations = 100000;
constexpr int kPhonemes = 40;

// The lexicon block of no words, to start from.
const uint8_t kEmptyLexicon[16] = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

nq_lexicon_t *random_lexicon(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    return nq_bench::random_lexicon(rng, count);
}

struct Block {
    uint8_t *data = nullptr;
    int64_t size = 0;
};

// Trie nodes of a stored block: the lexicon's n at offset 4, the dictionary's d at 8.
int32_t nodes_at(const Block &b, int offset) {
    int32_t n;
    std::memcpy(&n, b.data + offset, 4);
    return n;
}

struct Fixture {
    nq_lexicon_t *lexicon = nullptr;
    nq_lexicon_t *dict_lexicon = nullptr;
    Block lexicon_block;
    Block dict_block;

    Fixture() {
        lexicon = random_lexicon(kWords, 1);
        if (nq_lexicon_serialize(lexicon, &lexicon_block.size, &lexicon_block.data) != NQ_STATUS_SUCCESS) std::abort();

        // Two pronunciations per word, 3 to 8 phonemes each.
        dict_lexicon = random_lexicon(kDictWords, 2);
        std::mt19937 rng(3);
        std::vector<int32_t> counts(kDictWords, kPronunciations / kDictWords);
        std::vector<int32_t> lengths;
        std::vector<std::vector<int32_t>> prons;
        for (int p = 0; p < kPronunciations; ++p) {
            std::vector<int32_t> ids(3 + rng() % 6);
            for (auto &id : ids) id = 1 + static_cast<int32_t>(rng() % kPhonemes);
            lengths.push_back(static_cast<int32_t>(ids.size()));
            prons.push_back(std::move(ids));
        }
        std::vector<const int32_t *> pointers;
        for (auto &p : prons) pointers.push_back(p.data());
        std::vector<const char *> words;
        for (int32_t w = 0; w < kDictWords; ++w) words.push_back(nq_lexicon_decode(dict_lexicon, w));

        // An empty dictionary over no words, then every word added at once.
        const uint8_t *cursor = kEmptyLexicon;
        nq_lexicon_t *none = nullptr;
        if (nq_lexicon_deserialize(&cursor, &none) != NQ_STATUS_SUCCESS) std::abort();
        auto *dict = static_cast<nq_dict_t *>(std::calloc(1, sizeof(nq_dict_t)));
        dict->phoneme_set_size = kPhonemes;
        dict->lexicon = none;
        dict->phones = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
        dict->pron_start = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
        dict->word_first_pron = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
        if (nq_dict_add(dict, dict_lexicon, kDictWords, words.data(), counts.data(), lengths.data(), pointers.data()) !=
            NQ_STATUS_SUCCESS) {
            std::abort();
        }
        if (nq_dict_serialize(dict, &dict_block.size, &dict_block.data) != NQ_STATUS_SUCCESS) std::abort();
        nq_dict_delete(dict);
        nq_lexicon_delete(none);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Times one deserialisation of `block` per iteration (read makes and deletes
// the object) and reports its size per stored trie node.
template <class Read>
void time_load(benchmark::State &state, const Block &block, int nodes_offset, const char *items, int count, Read read) {
    for (auto _ : state) {
        if (!read(block.data)) state.SkipWithError("deserialize");
    }
    const int32_t nodes = nodes_at(block, nodes_offset);
    state.counters[items] = count;
    state.counters["nodes"] = nodes;
    state.counters["block_bytes"] = static_cast<double>(block.size);
    state.counters["bytes_per_node"] = static_cast<double>(block.size) / nodes;
}

void BM_LexiconDeserialize(benchmark::State &state) {
    time_load(state, fixture().lexicon_block, 4, "words", kWords, [](const uint8_t *cursor) {
        nq_lexicon_t *lexicon = nullptr;
        const bool ok = nq_lexicon_deserialize(&cursor, &lexicon) == NQ_STATUS_SUCCESS;
        benchmark::DoNotOptimize(lexicon);
        nq_lexicon_delete(lexicon);
        return ok;
    });
}
BENCHMARK(BM_LexiconDeserialize)->Unit(benchmark::kMillisecond);

void BM_DictDeserialize(benchmark::State &state) {
    const nq_lexicon_t *lexicon = fixture().dict_lexicon;
    time_load(state, fixture().dict_block, 8, "pronunciations", kPronunciations, [lexicon](const uint8_t *cursor) {
        nq_dict_t *dict = nullptr;
        const bool ok = nq_dict_deserialize(lexicon, &cursor, &dict) == NQ_STATUS_SUCCESS;
        benchmark::DoNotOptimize(dict);
        nq_dict_delete(dict);
        return ok;
    });
}
BENCHMARK(BM_DictDeserialize)->Unit(benchmark::kMillisecond);

}  // namespace
