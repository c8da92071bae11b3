// The language-model tools on hostile files of about 1 MB (or less): shapes
// that a count, set or block file may describe within its size and that
// would make a tool's work grow faster than the file. Each benchmark times
// one operation on one file; a refused file counts too (the status is
// reported as `refused`). The point of comparison in the same run is
// BM_HostileReference: the same tools on a count file of about the same size
// and an ordinary shape (a bigram model of 91 000 n-grams).
//
// Shapes:
// - deep: a chain, every n-gram one word longer than its parent;
// - descending: a node's children stored in descending word order;
// - wide: one node with as many children as the file holds;
// - comb: many chains as deep as a model may be, no word shared between them;
// - top: unigrams for the highest ids of a large lexicon, the lower ids left
//   to the singletons.
// The tools' benchmarks run warm (each iteration reuses the memory the last
// one freed) and, as ...Cold, with the freed pages given back first, as a
// tool run once in a fresh process meets them; these report their peak
// resident memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "lm/count.h"
#include "lm/gram.h"
#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"
#include "peak_memory.h"
#include "util/bit_field.h"

namespace {

constexpr int32_t kVocabulary = 400000;

const nq_lexicon_t *lexicon() {
    static nq_lexicon_t *words = [] {
        std::string text;
        char word[16];
        for (int32_t i = 0; i < kVocabulary; ++i) {
            std::snprintf(word, sizeof word, "w%06d\n", i);
            text += word;
        }
        const nq_test::ScratchFile file("lexicon.txt", text);
        nq_lexicon_t *made = nullptr;
        if (nq_lexicon_init(file.path(), &made) != NQ_STATUS_SUCCESS) std::abort();
        return made;
    }();
    return words;
}

// A node of a stored tree in pre-order: depth (root 0), word id (-1 for the
// root) and count.
struct Node {
    int32_t depth;
    int32_t word;
    uint64_t count;
};

int32_t width_of(const std::vector<Node> &nodes) {
    int32_t largest = 0;
    for (const Node &n : nodes) largest = n.word + 1 > largest ? n.word + 1 : largest;
    int32_t b = 1;
    while ((largest >> b) != 0) ++b;
    return b;
}

// Shape bits then word fields (id + 1 at width b) after `header` and
// `payload`, laid out here so that files the library's writers refuse can be
// made too.
std::string stored(const std::vector<Node> &nodes, int32_t b, const std::vector<uint32_t> &header,
                   const std::vector<uint32_t> &payload) {
    const uint64_t n = nodes.size();
    std::vector<uint32_t> words(header);
    words.insert(words.end(), payload.begin(), payload.end());
    const size_t shape_at = words.size();
    words.resize(shape_at + nq_bit_field_size_uint32(2 * n, 1), 0);
    uint64_t bit = 0;
    int32_t open = 0;
    for (const Node &node : nodes) {
        for (; open > node.depth; --open) nq_bit_field_write(words.data() + shape_at, bit++, 1, 1);
        ++bit;
        ++open;
    }
    for (; open > 0; --open) nq_bit_field_write(words.data() + shape_at, bit++, 1, 1);
    const size_t fields_at = words.size();
    words.resize(fields_at + nq_bit_field_size_uint32(n, b), 0);
    for (uint64_t i = 0; i < n; ++i) {
        nq_bit_field_write(words.data() + fields_at, i, b, static_cast<uint32_t>(nodes[i].word + 1));
    }
    return std::string(reinterpret_cast<const char *>(words.data()), 4 * words.size());
}

std::string count_file(const std::vector<Node> &nodes) {
    const int32_t b = width_of(nodes);
    std::vector<uint32_t> counts;
    for (const Node &node : nodes) {
        counts.push_back(static_cast<uint32_t>(node.count));
        counts.push_back(static_cast<uint32_t>(node.count >> 32));
    }
    return stored(nodes, b, {static_cast<uint32_t>(nodes.size()), static_cast<uint32_t>(b)}, counts);
}

// The set file over the benchmark's lexicon (its size gives the width).
std::string set_file(const std::vector<Node> &nodes) {
    int32_t b = 1;
    while ((kVocabulary >> b) != 0) ++b;
    return stored(nodes, b, {static_cast<uint32_t>(nodes.size())}, {});
}

// Node budgets that keep each file within 1 MB: a count node takes 8 bytes
// of count, 2 bits of shape and 19 bits of word; a set node 21 bits.
constexpr int32_t kCountNodes = 1000000 / 11;
constexpr int32_t kSetNodes = 1000000 * 8 / 21;

std::vector<Node> deep_chain(int32_t depth) {
    std::vector<Node> nodes = {{0, -1, 2}};
    for (int32_t d = 1; d <= depth; ++d) nodes.push_back({d, d % 7, 2});
    return nodes;
}

// The root's children at the given ids, each counted `count(k)` times, the
// root counting a little more than their sum.
template <class Id, class Count>
std::vector<Node> wide(int32_t children, Id id, Count count) {
    std::vector<Node> nodes = {{0, -1, 0}};
    uint64_t total = 0;
    for (int32_t k = 0; k < children; ++k) {
        const auto c = static_cast<uint64_t>(count(k));
        nodes.push_back({1, id(k), c});
        total += c;
    }
    nodes[0].count = total + total / 10 + 1;
    return nodes;
}

std::vector<Node> comb() {
    std::vector<Node> nodes = {{0, -1, 0}};
    constexpr int32_t kDepth = 32;
    const int32_t chains = (kCountNodes - 1) / kDepth;
    for (int32_t c = 0; c < chains; ++c) {
        for (int32_t d = 1; d <= kDepth; ++d) nodes.push_back({d, c * kDepth + d - 1, 3});
    }
    nodes[0].count = 4 * static_cast<uint64_t>(chains);
    return nodes;
}

// The windows of 32 words (and their prefixes) of a text of distinct words
// cycled through: every history's suffixes are histories too, so back-off
// goes through contexts as deep as a model may have.
std::vector<Node> windows() {
    constexpr int32_t kDepth = 32;
    const int32_t starts = (kCountNodes - 1) / kDepth;
    const auto word = [&](int32_t i) { return i % (starts + kDepth); };
    std::vector<Node> nodes = {{0, -1, static_cast<uint64_t>(starts)}};
    for (int32_t s = 0; s < starts; ++s) {
        for (int32_t d = 1; d <= kDepth; ++d) nodes.push_back({d, word(s + d - 1), 1});
    }
    return nodes;
}

// An ordinary bigram model: 1000 unigrams with 90 bigrams each.
std::vector<Node> reference() {
    std::vector<Node> nodes = {{0, -1, 0}};
    uint64_t total = 0;
    for (int32_t u = 0; u < 1000; ++u) {
        nodes.push_back({1, u * 37, 500});
        for (int32_t k = 0; k < 90; ++k) nodes.push_back({2, k * 401 + u % 7, 5});
        total += 600;
    }
    nodes[0].count = total;
    return nodes;
}

void report(benchmark::State &state, const std::string &bytes, nq_status_t status) {
    state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1000.0;
    state.counters["refused"] = status == NQ_STATUS_SUCCESS ? 0 : 1;
}

// Each iteration reads the file through `read(path)`, which answers the
// status of the tool's reader; when `cold`, in a fresh heap.
template <class Read>
void read_each(benchmark::State &state, const std::string &bytes, Read read, bool cold = false) {
    const nq_test::ScratchFile file("input.bin", bytes);
    nq_status_t status = NQ_STATUS_SUCCESS;
    double peak = 0.0;
    for (auto _ : state) {
        if (!cold) {
            status = read(file.path());
            continue;
        }
        nq_bench::fresh_heap(state);
        const nq_bench::PeakMemory meter;
        status = read(file.path());
        peak = meter.mb();
    }
    report(state, bytes, status);
    if (cold) state.counters["peak_MB"] = peak;
}

// Reading and estimating a count file, then `after(model)` on the model.
template <class After>
void estimate(benchmark::State &state, const std::string &bytes, After after, bool cold = false) {
    read_each(
        state, bytes,
        [&](const char *path) {
            nq_ngram_t *model = nullptr;
            const nq_status_t status = nq_ngram_init(path, lexicon(), &model);
            if (status == NQ_STATUS_SUCCESS) after(model);
            nq_ngram_delete(model);
            return status;
        },
        cold);
}

void BM_HostileDeepChainEstimate(benchmark::State &state) {
    lexicon();
    estimate(state, count_file(deep_chain(static_cast<int32_t>(state.range(0)))), [](nq_ngram_t *) {});
}
BENCHMARK(BM_HostileDeepChainEstimate)->Arg(4000)->Arg(kCountNodes - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

int32_t once(int32_t) { return 1; }

void BM_HostileDescendingCountLoad(benchmark::State &state) {
    const auto descending = [](int32_t k) { return kCountNodes - 1 - k; };
    read_each(state, count_file(wide(kCountNodes - 1, descending, once)), [](const char *path) {
        nq_count_t *count = nullptr;
        const nq_status_t status = nq_count_load(path, &count);
        nq_count_delete(count);
        return status;
    });
}
BENCHMARK(BM_HostileDescendingCountLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileDescendingSetLoad(benchmark::State &state) {
    const auto descending = [](int32_t k) { return kSetNodes - 2 - k; };
    lexicon();
    read_each(state, set_file(wide(kSetNodes - 1, descending, once)), [](const char *path) {
        nq_gram_t *gram = nullptr;
        const nq_status_t status = nq_gram_load(path, lexicon(), &gram);
        nq_gram_delete(gram);
        return status;
    });
}
BENCHMARK(BM_HostileDescendingSetLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every other child of a wide set without a counterpart in the other set.
void BM_HostileWideIntersect(benchmark::State &state) {
    const auto all = [](int32_t k) { return k; };
    const auto even = [](int32_t k) { return 2 * k; };
    const nq_test::ScratchFile file("set.bin", set_file(wide(kSetNodes - 1, all, once)));
    const nq_test::ScratchFile halves("half.bin", set_file(wide(kSetNodes / 2, even, once)));
    nq_gram_t *half = nullptr;
    if (nq_gram_load(halves.path(), lexicon(), &half) != NQ_STATUS_SUCCESS) std::abort();
    for (auto _ : state) {
        state.PauseTiming();
        nq_gram_t *gram = nullptr;
        if (nq_gram_load(file.path(), lexicon(), &gram) != NQ_STATUS_SUCCESS) std::abort();
        state.ResumeTiming();
        nq_gram_intersect(gram, half);
        state.PauseTiming();
        nq_gram_delete(gram);
        state.ResumeTiming();
    }
    nq_gram_delete(half);
}
BENCHMARK(BM_HostileWideIntersect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A wide root whose unigrams alternate between rare and frequent: pruning
// removes every other one.
std::vector<Node> alternating() {
    return wide(
        kCountNodes - 1, [](int32_t k) { return k; }, [](int32_t k) { return k % 2 == 0 ? 1 : 1000; });
}

void wide_prune(benchmark::State &state, bool cold) {
    lexicon();
    estimate(
        state, count_file(alternating()), [](nq_ngram_t *model) { nq_ngram_prune(model, 1e-6); }, cold);
}
void BM_HostileWidePrune(benchmark::State &state) { wide_prune(state, false); }
BENCHMARK(BM_HostileWidePrune)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileWidePruneCold(benchmark::State &state) { wide_prune(state, true); }
BENCHMARK(BM_HostileWidePruneCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void top_singletons(benchmark::State &state, bool cold) {
    lexicon();
    const int32_t unigrams = kCountNodes - 1;
    const std::string bytes = count_file(wide(
        unigrams, [&](int32_t k) { return kVocabulary - unigrams + k; }, [](int32_t) { return 3; }));
    estimate(
        state, bytes, [](nq_ngram_t *model) { nq_ngram_add_singletons(model); }, cold);
}
void BM_HostileTopSingletons(benchmark::State &state) { top_singletons(state, false); }
BENCHMARK(BM_HostileTopSingletons)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileTopSingletonsCold(benchmark::State &state) { top_singletons(state, true); }
BENCHMARK(BM_HostileTopSingletonsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Estimation, pruning and every writer.
template <class Shape>
void all_tools(benchmark::State &state, Shape shape, bool cold) {
    lexicon();
    const nq_test::ScratchFile arpa("model.arpa");
    const nq_test::ScratchFile weights("model.weights");
    const nq_test::ScratchFile block("model.lm");
    estimate(
        state, count_file(shape()),
        [&](nq_ngram_t *model) {
            nq_ngram_prune(model, 1e-7);
            nq_ngram_save_arpa(model, arpa.path());
            nq_ngram_save_weights(model, weights.path());
            nq_ngram_save(model, block.path());
        },
        cold);
}

void BM_HostileCombTools(benchmark::State &state) { all_tools(state, comb, false); }
BENCHMARK(BM_HostileCombTools)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileCombToolsCold(benchmark::State &state) { all_tools(state, comb, true); }
BENCHMARK(BM_HostileCombToolsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileWindowTools(benchmark::State &state) { all_tools(state, windows, false); }
BENCHMARK(BM_HostileWindowTools)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileWindowToolsCold(benchmark::State &state) { all_tools(state, windows, true); }
BENCHMARK(BM_HostileWindowToolsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileWideTools(benchmark::State &state) { all_tools(state, alternating, false); }
BENCHMARK(BM_HostileWideTools)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileWideToolsCold(benchmark::State &state) { all_tools(state, alternating, true); }
BENCHMARK(BM_HostileWideToolsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileReference(benchmark::State &state) { all_tools(state, reference, false); }
BENCHMARK(BM_HostileReference)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_HostileReferenceCold(benchmark::State &state) { all_tools(state, reference, true); }
BENCHMARK(BM_HostileReferenceCold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
