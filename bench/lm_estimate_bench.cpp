// Tool side of the language model: the trigram model of one million words of
// generated text over a 20 000-word vocabulary, from the words to the stored
// block. One run is: an n-gram set of every window of three words, a count
// tree made from it and filled, the count file, the estimated model read from
// it, and the model's language-model block. Reported: seconds per run and per
// stage, the peak memory of the run, and the block's bytes per n-gram.
//
// Two feeding orders of the same windows:
// - BM_CountEstimateWriteTrigrams hands the set and the count tree every
//   window in text order;
// - BM_CountEstimateWriteSortedTrigrams first sorts the windows (packed into
//   64-bit keys, stage s_sort) and hands them over in that order. A corpus
//   tool is free to do so: a set and a count tree come out the same whatever
//   the order of their windows. Sorted windows arrive grouped by their first
//   words, so each insertion and each count walks a path that the previous
//   window has just brought into cache, and every node gets its children in
//   ascending order (each one goes at the end of its array); in text order
//   nearly every step of a path is a fresh trip to memory.
//
// The text is Zipf-distributed (rank r drawn with weight 1 / r), frequent
// words spread over the ids. Point of comparison in the same run: counting the
// same trigrams by sorting them packed into 64-bit keys, a lower bound for any
// counting that keeps every distinct trigram.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "lm/count.h"
#include "lm/gram.h"
#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"
#include "peak_memory.h"

namespace {

constexpr int32_t kWords = 1000000;
constexpr int32_t kVocabulary = 20000;
constexpr int32_t kOrder = 3;

struct Corpus {
    nq_test::ScratchFile lexicon_file{"lexicon.txt"};
    nq_lexicon_t *lexicon = nullptr;
    std::vector<int32_t> ids;

    Corpus() {
        std::string text;
        char word[16];
        for (int32_t i = 0; i < kVocabulary; ++i) {
            std::snprintf(word, sizeof word, "w%05d\n", i);
            text += word;
        }
        lexicon_file.write(text);
        if (nq_lexicon_init(lexicon_file.path(), &lexicon) != NQ_STATUS_SUCCESS) std::abort();

        std::mt19937 rng(12);
        std::vector<double> weight(kVocabulary);
        for (int32_t r = 0; r < kVocabulary; ++r) weight[static_cast<size_t>(r)] = 1.0 / (r + 1);
        std::discrete_distribution<int32_t> rank(weight.begin(), weight.end());
        std::vector<int32_t> id_of_rank(kVocabulary);
        std::iota(id_of_rank.begin(), id_of_rank.end(), 0);
        std::shuffle(id_of_rank.begin(), id_of_rank.end(), rng);
        ids.resize(kWords);
        for (int32_t &id : ids) id = id_of_rank[static_cast<size_t>(rank(rng))];
    }
    ~Corpus() { nq_lexicon_delete(lexicon); }

    // The window of up to kOrder words starting at position i.
    int32_t window(int32_t i) const { return std::min(kOrder, kWords - i); }
};

const Corpus &corpus() {
    static const Corpus c;
    return c;
}

// A window of up to kOrder words as one 64-bit key, 15 bits a word, the
// first word highest, missing words all ones: keys sort as their windows do,
// a shorter window after the longer ones that begin with it.
static_assert(kVocabulary < 0x7FFF && kOrder * 15 <= 64);

uint64_t pack(const int32_t *words, int32_t length) {
    uint64_t key = 0;
    for (int32_t j = 0; j < kOrder; ++j) key = key << 15 | (j < length ? static_cast<uint64_t>(words[j]) : 0x7FFF);
    return key;
}

// The window of a key into words[0 .. kOrder - 1]; returns its length.
int32_t unpack(uint64_t key, int32_t *words) {
    int32_t length = 0;
    for (int32_t j = 0; j < kOrder; ++j) {
        const auto w = static_cast<int32_t>((key >> (15 * (kOrder - 1 - j))) & 0x7FFF);
        if (w == 0x7FFF) break;
        words[length++] = w;
    }
    return length;
}

void fail(benchmark::State &state, const char *what, nq_status_t status) {
    state.SkipWithError((std::string(what) + ": " + nq_status_to_string(status)).c_str());
}

// One run from the windows to the block, by stage. `sorted`: the windows go
// to the set and the count tree in key order instead of text order.
void count_estimate_write(benchmark::State &state, bool sorted) {
    const Corpus &c = corpus();
    const nq_test::ScratchFile count_file("text.counts");
    const nq_test::ScratchFile block_file("text.lm");
    using Clock = std::chrono::steady_clock;
    enum {
        kSort,
        kSet,
        kCountTree,
        kReleaseSet,
        kCounting,
        kCountFile,
        kReleaseCounts,
        kEstimate,
        kBlock,
        kReleaseModel
    };
    const char *names[] = {"s_sort",     "s_set",          "s_count_tree",     "s_release_set",
                           "s_counting", "s_count_file",   "s_release_counts", "s_estimate",
                           "s_block",    "s_release_model"};
    double stage[std::size(names)] = {};
    Clock::time_point t;
    const auto lap = [&](int k) {
        const Clock::time_point now = Clock::now();
        stage[k] += std::chrono::duration<double>(now - t).count();
        t = now;
    };
    std::vector<uint64_t> keys;
    // Calls feed(words, length) for every window, in the order of the run.
    const auto each_window = [&](auto feed) {
        if (!sorted) {
            for (int32_t i = 0; i < kWords; ++i) feed(c.ids.data() + i, c.window(i));
            return;
        }
        int32_t words[kOrder];
        for (uint64_t key : keys) {
            const int32_t length = unpack(key, words);
            feed(words, length);
        }
    };
    // The benchmark's own peak: the mark is reset first.
    const nq_bench::PeakMemory meter;
    for (auto _ : state) {
        t = Clock::now();
        if (sorted) {
            keys.resize(kWords);
            for (int32_t i = 0; i < kWords; ++i) keys[static_cast<size_t>(i)] = pack(c.ids.data() + i, c.window(i));
            std::sort(keys.begin(), keys.end());
        }
        lap(kSort);

        nq_gram_t *gram = nullptr;
        nq_status_t status = nq_gram_init(kOrder, c.lexicon, &gram);
        each_window([&](const int32_t *words, int32_t length) {
            if (status == NQ_STATUS_SUCCESS) status = nq_gram_insert(gram, words, length);
        });
        if (status != NQ_STATUS_SUCCESS) return fail(state, "set", status);
        lap(kSet);

        nq_count_t *count = nullptr;
        status = nq_count_init(gram, &count);
        lap(kCountTree);
        nq_gram_delete(gram);
        lap(kReleaseSet);
        if (status != NQ_STATUS_SUCCESS) return fail(state, "count tree", status);
        each_window([&](const int32_t *words, int32_t length) { nq_count_insert(count, words, length); });
        lap(kCounting);

        status = nq_count_save(count, count_file.path());
        lap(kCountFile);
        nq_count_delete(count);
        lap(kReleaseCounts);
        if (status != NQ_STATUS_SUCCESS) return fail(state, "count file", status);

        nq_ngram_t *ngram = nullptr;
        status = nq_ngram_init(count_file.path(), c.lexicon, &ngram);
        if (status != NQ_STATUS_SUCCESS) return fail(state, "estimate", status);
        lap(kEstimate);

        status = nq_ngram_save(ngram, block_file.path());
        lap(kBlock);
        nq_ngram_delete(ngram);
        lap(kReleaseModel);
        if (status != NQ_STATUS_SUCCESS) return fail(state, "block", status);
    }
    const nq_test::Bytes block = block_file.read();
    const int32_t nodes = nq_test::get_i32(block, 4);
    const auto runs = static_cast<double>(state.iterations());
    for (size_t k = 0; k < std::size(names); ++k) {
        if (k != kSort || sorted) state.counters[names[k]] = stage[k] / runs;
    }
    state.counters["ngrams"] = nodes - 1;
    state.counters["block_bytes_per_ngram"] = static_cast<double>(block.size()) / (nodes - 1);
    state.counters["peak_MB"] = meter.mb();
}

void BM_CountEstimateWriteTrigrams(benchmark::State &state) { count_estimate_write(state, false); }
BENCHMARK(BM_CountEstimateWriteTrigrams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CountEstimateWriteSortedTrigrams(benchmark::State &state) { count_estimate_write(state, true); }
BENCHMARK(BM_CountEstimateWriteSortedTrigrams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same windows packed into 64-bit keys (15 bits a word, shorter windows
// padded with all-ones), sorted, and their distinct prefixes counted.
void BM_SortedKeysReference(benchmark::State &state) {
    const Corpus &c = corpus();
    std::vector<uint64_t> keys(kWords);
    int64_t distinct = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < kWords; ++i) keys[static_cast<size_t>(i)] = pack(c.ids.data() + i, c.window(i));
        std::sort(keys.begin(), keys.end());
        distinct = 0;
        for (int32_t shift : {30, 15, 0}) {
            uint64_t last = ~uint64_t{0};
            for (uint64_t k : keys) {
                const uint64_t prefix = k >> shift;
                if ((prefix & 0x7FFF) == 0x7FFF) continue;  // padding
                if (prefix != last) ++distinct;
                last = prefix;
            }
        }
        benchmark::DoNotOptimize(distinct);
    }
    state.counters["ngrams"] = static_cast<double>(distinct);
}
BENCHMARK(BM_SortedKeysReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
