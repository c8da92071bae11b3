// Engine creation from hostile model files of about 1 MB, the shapes that
// once made nq_quintra_init take seconds or gigabytes: a graph expanded from
// long pronunciations under a deep or wide language model, dictionary and
// lexicon blocks whose readers expanded them to the square of their size, arc
// lists walked once per arc, back-off chains walked once per node, epsilon
// cycles relaxed round after round. Each file is refused or loads within its bound;
// beside them, the largest graph that a file of this size may still ask for.
// Each benchmark creates the engine once and reports the status, the file's
// size, the process's peak memory over the creation beyond what it held
// before, and the graph's arcs when it loads.
//
// The acoustic section is a network of one layer of 4 cells, a few kilobytes:
// the graph section is the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostile_model.h"
#include "peak_memory.h"

namespace {

using namespace nq_bench::hostile;

// Item by item, the shapes as reported and as they can still be made.

// One word said as 2.5 million copies of one phoneme, after itself 100 deep.
Model one_huge_pronunciation() {
    Tree t;
    t.enter(0);
    for (int32_t i = 0; i < 2500000; ++i) t.enter(1);
    t.enter(0);
    t.word_ids.push_back(0);
    t.leave(2500002);
    Model m{2, lexicon_block({"a"})};
    append(m.section, raw_dict_block(t, 1, 1, 1));
    append(m.section, chain_lm(100));
    return m;
}

// One word said 20 ways of 255 phonemes, after itself 440 000 deep: a
// model deeper than any that is read.
Model long_pronunciations_deep() {
    std::vector<std::vector<int32_t>> prons;
    for (int32_t k = 1; k <= 20; ++k) {
        prons.emplace_back(255, 1);
        prons.back()[0] = k;
    }
    Model m{21, lexicon_block({"a"})};
    append(m.section, dict_block({"a"}, 20, {prons}));
    append(m.section, chain_lm(440000));
    return m;
}

// `words` words, each said as `length` phonemes of its own from the first
// on (phoneme ids 1 .. words), so that no two share a prefix.
std::vector<std::vector<std::vector<int32_t>>> own_pronunciations(int32_t words, int32_t length) {
    std::vector<std::vector<std::vector<int32_t>>> prons;
    for (int32_t w = 0; w < words; ++w) {
        std::vector<int32_t> pron(static_cast<size_t>(length));
        for (int32_t i = 0; i < length; ++i) pron[static_cast<size_t>(i)] = 1 + (w + i) % words;
        prons.push_back({pron});
    }
    return prons;
}

// Every bigram of `words` words, each said as `length` phonemes of its own.
Model bigrams_said_apart(int32_t words, int32_t length) {
    const std::vector<std::string> names = numbered(words);
    Model m{words + 1, lexicon_block(names)};
    append(m.section, dict_block(names, words, own_pronunciations(words, length)));
    append(m.section, bigram_lm(words));
    return m;
}

// The same within the order: every bigram of 480 words, each said as 255
// phonemes of its own, a 257-arc tree under each of 230 000 states.
Model long_pronunciations_wide() { return bigrams_said_apart(480, 255); }

// The most that a 1 MB section may ask for: every bigram of 600 words, each
// said as 26 phonemes of its own: 28 arcs per language-model state, every
// one made.
Model largest_graph_allowed() { return bigrams_said_apart(600, 26); }

// The word "a", a unigram, said as the dictionary tree `t` (one phoneme)
// gives it.
Model one_word_said_as(const Tree &t) {
    Model m{2, lexicon_block({"a"})};
    append(m.section, raw_dict_block(t, 1, 1, 1));
    append(m.section, chain_lm(1));
    return m;
}

// 4 500 chains of 255 phonemes side by side, a word end under every node:
// 147 million phoneme ids.
Model dictionary_combs() {
    Tree t;
    t.enter(0);
    for (int32_t k = 0; k < 4500; ++k) t.comb(1, 255);
    t.leave();
    return one_word_said_as(t);
}

// The dictionary tree of word 0 said as 8 times phoneme 1, `times` times.
Tree said_alike(int32_t times) {
    Tree t;
    t.enter(0);
    for (int32_t d = 0; d < 8; ++d) t.enter(1);
    for (int32_t k = 0; k < times; ++k) {
        t.enter(0);
        t.word_ids.push_back(0);
        t.leave();
    }
    t.leave(9);
    return t;
}

// A dictionary at its limit of 16 phoneme ids per byte: one word said the
// same way 2 million times, 8 phonemes each, a terminal of 4 bits apiece.
Model repeated_pronunciations() { return one_word_said_as(said_alike(2000000)); }

// One word said the same way 200 000 times, 8 phonemes each, and 30 000
// words without a pronunciation, each a unigram followed by that word: the
// budget counts the repeats once, and the build must not walk them under
// each of the 30 000 states either.
Model repeats_under_many_states() {
    constexpr int32_t kStates = 30000;
    std::vector<int32_t> word = {-1, 0}, parent = {-1, 0};
    for (int32_t u = 1; u <= kStates; ++u) {
        word.push_back(u);
        parent.push_back(0);
        word.push_back(0);
        parent.push_back(static_cast<int32_t>(word.size()) - 2);
    }
    Model m{2, lexicon_block(numbered(kStates + 1))};
    append(m.section, raw_dict_block(said_alike(200000), 1, 1, kStates + 1));
    append(m.section, lm_block(word, parent));
    return m;
}

// The words a, aa, aaa, ... 400 000 letters deep.
Model lexicon_comb() {
    Tree t;
    t.enter(0);
    t.comb('a', 400000);
    t.leave();
    Model m{2, raw_lexicon_block(t)};
    append(m.section, dict_block({"a"}, 1, {{{1}}}));
    append(m.section, chain_lm(1));
    return m;
}

// The same within the word limit: 770 combs of words of up to 254 letters,
// 195 000 words spelling 25 MB, each said as one phoneme.
Model lexicon_combs_within_limit() {
    std::vector<std::string> words;
    for (int32_t b = 0; b < 770; ++b) {
        std::string word = {static_cast<char>('b' + b / 26), static_cast<char>('a' + b % 26)};
        for (int32_t k = 0; k < 253; ++k, word += 'a') words.push_back(word);
    }
    Model m{2, lexicon_block(words)};
    append(m.section, dict_block(words, 1, std::vector<std::vector<std::vector<int32_t>>>(words.size(), {{1}})));
    append(m.section, chain_lm(1));
    return m;
}

// 100 000 words said alike, each a unigram.
Model homophones() {
    const std::vector<std::string> words = numbered(100000);
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < 100000; ++w) {
        word.push_back(w);
        parent.push_back(0);
    }
    Model m{4, lexicon_block(words)};
    append(m.section, dict_block(words, 3, std::vector<std::vector<std::vector<int32_t>>>(words.size(), {{1, 2, 3}})));
    append(m.section, lm_block(word, parent));
    return m;
}

// The chain a, a a, ... 40 000 deep, a word of its own after each whose
// shorter histories the model lacks: a model deeper than any that is read.
Model backoff_chain() {
    constexpr int32_t kDepth = 40000;
    std::vector<std::string> words = numbered(kDepth);  // below "a"
    words.emplace_back("a");
    const int32_t a = kDepth;
    // Pre-order, children ascending: under a^d, first its own word d - 1,
    // then a^(d+1).
    std::vector<int32_t> word = {-1}, parent = {-1};
    int32_t chain_node = 0;
    for (int32_t d = 1; d <= kDepth; ++d) {
        word.push_back(a);
        parent.push_back(chain_node);
        chain_node = static_cast<int32_t>(word.size()) - 1;
        word.push_back(d - 1);
        parent.push_back(chain_node);
    }
    std::vector<std::vector<std::vector<int32_t>>> prons(words.size(), {{2}});
    prons.back() = {{1}};
    Model m{3, lexicon_block(words)};
    append(m.section, dict_block(words, 2, prons));
    append(m.section, raw_lm_block(word, parent, 2, 1));
    return m;
}

// A word said with no phoneme after itself 440 000 deep, its word arcs
// weighing 2 and its back-off arcs -1: sound cycles, and a path of negative
// back-off arcs that Bellman-Ford would shorten by one arc a round; a model
// deeper than any that is read.
Model epsilon_chain() {
    Model m{2, lexicon_block({"a"})};
    append(m.section, dict_block({"a"}, 1, {{{}}}));
    append(m.section, chain_lm(440000, 2, -1));
    return m;
}

const char *status_name(nq_status_t status) {
    switch (status) {
        case NQ_STATUS_SUCCESS:
            return "loaded";
        case NQ_STATUS_INVALID_ARGUMENT:
            return "refused (INVALID_ARGUMENT)";
        case NQ_STATUS_OUT_OF_MEMORY:
            return "OUT_OF_MEMORY";
        default:
            return "other status";
    }
}

// What creating an engine from a file gave, the last time: its status, the
// process's peak over the creation and what the engine then held (both beyond
// what the process held before, in MB), and the graph's arcs.
struct Creation {
    nq_status_t status = NQ_STATUS_SUCCESS;
    double peak_mb = 0;
    double held_mb = 0;
    double arcs = 0;
};

// Creates an engine from `path` once per iteration. What the last creation
// freed goes back to the system before its engine is measured, so that only
// what the engine keeps is counted.
Creation create_engines(benchmark::State &state, const std::string &path) {
    Creation c;
    double before = 0;
    nq_quintra_t *last = nullptr;
    for (auto _ : state) {
        nq_quintra_delete(last);
        last = nullptr;
        before = nq_bench::resident_mb();
        const nq_bench::PeakMemory memory;
        c.status = nq_quintra_init(path.c_str(), &last);
        c.peak_mb = memory.mb() - before;
    }
    malloc_trim(0);
    c.held_mb = nq_bench::resident_mb() - before;
    if (last != nullptr) c.arcs = nq_graph_num_arcs(last->graph);
    nq_quintra_delete(last);
    return c;
}

void BM_CreateEngine(benchmark::State &state, const char *name, Model (*make)()) {
    const std::string path = write_model("nq_hostile_model_bench", name, make());
    // The pages that making the file used go back to the system, so that the
    // creation's allocations show in the peak instead of reusing them.
    malloc_trim(0);
    FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const double kilobytes = static_cast<double>(std::ftell(file)) / 1024.0;
    std::fclose(file);
    const Creation c = create_engines(state, path);
    std::remove(path.c_str());
    state.SetLabel(status_name(c.status));
    state.counters["file_KB"] = kilobytes;
    state.counters["peak_MB"] = c.peak_mb;
    state.counters["arcs"] = c.arcs;
}

const struct {
    const char *name;
    Model (*make)();
} kShapes[] = {
    {"one_huge_pronunciation", one_huge_pronunciation},
    {"long_pronunciations_deep", long_pronunciations_deep},
    {"long_pronunciations_wide", long_pronunciations_wide},
    {"largest_graph_allowed", largest_graph_allowed},
    {"dictionary_combs", dictionary_combs},
    {"repeated_pronunciations", repeated_pronunciations},
    {"repeats_under_many_states", repeats_under_many_states},
    {"lexicon_comb", lexicon_comb},
    {"lexicon_combs_within_limit", lexicon_combs_within_limit},
    {"homophones", homophones},
    {"backoff_chain", backoff_chain},
    {"epsilon_chain", epsilon_chain},
};

const bool kRegistered = [] {
    for (const auto &shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_CreateEngine/") + shape.name).c_str(), BM_CreateEngine,
                                     shape.name, shape.make)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    return true;
}();

// The arcs and states that the load counts for a section before it builds
// the graph, and the time that the count took (the dictionary surveyed, then every
// state's prefix tree counted), the blocks already read; and the bound on the
// arcs that spares the load that count unless it passes a limit.
struct Count {
    int64_t arcs = 0;
    int64_t states = 0;
    double seconds = 0;
    int64_t bound_arcs = 0;
};

Count count_arcs(const Bytes &section) {
    nq_lexicon_t *lexicon = nullptr;
    nq_dict_t *dict = nullptr;
    nq_mgram_t *lm = nullptr;
    if (!nq_bench::read_graph_section(section, &lexicon, &dict, &lm)) std::abort();
    Count c;
    const auto start = std::chrono::steady_clock::now();
    if (nq_graph_count(dict, lm, int64_t{1} << 40, &c.arcs, &c.states) != NQ_STATUS_SUCCESS) std::abort();
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t bound_states = 0;
    if (nq_graph_bound(dict, lm, &c.bound_arcs, &bound_states) != NQ_STATUS_SUCCESS) std::abort();
    nq_mgram_delete(lm);
    nq_dict_delete(dict);
    nq_lexicon_delete(lexicon);
    return c;
}

// Realistic models far larger than a hostile file: the generated section of
// graph_build_bench (Zipf-like unigrams, bigrams and trigrams) at the sizes of
// large real models, with `extra` further pronunciations a word. Reports the
// process's peak over the creation beside what the engine holds once made
// (the graph and the network), and their ratio: loading should stay within
// about twice what it keeps.
nq_bench::GraphModelShape realistic_shape(const benchmark::State &state) {
    nq_bench::GraphModelShape shape;
    shape.words = static_cast<int32_t>(state.range(0));
    shape.bigrams = state.range(1);
    shape.trigrams = state.range(2);
    shape.extra_pronunciation_tenths = static_cast<int32_t>(state.range(3));
    return shape;
}

void BM_RealisticLoad(benchmark::State &state) {
    const nq_bench::GraphModelShape shape = realistic_shape(state);
    std::string path;
    double section_mb = 0;
    Count counted;
    {
        const Model m{shape.phonemes + 1, nq_bench::make_graph_section(shape)};
        section_mb = static_cast<double>(m.section.size()) / (1024.0 * 1024.0);
        counted = count_arcs(m.section);
        path = write_model("nq_hostile_model_bench", "realistic_large", m);
    }
    malloc_trim(0);
    const Creation c = create_engines(state, path);
    std::remove(path.c_str());
    state.SetLabel(status_name(c.status));
    state.counters["section_MB"] = section_mb;
    state.counters["arcs"] = c.arcs;
    // What the load counts before it builds, against the 2^30 cap, and the
    // time that counting took, part of the creation's only where the bound
    // passes a limit.
    state.counters["counted_arcs"] = static_cast<double>(counted.arcs);
    state.counters["counted_over_arcs"] = static_cast<double>(counted.arcs) / c.arcs;
    state.counters["bound_over_arcs"] = static_cast<double>(counted.bound_arcs) / c.arcs;
    state.counters["count_s"] = counted.seconds;
    state.counters["held_MB"] = c.held_mb;
    state.counters["peak_MB"] = c.peak_mb;
    state.counters["peak_over_held"] = c.peak_mb / c.held_mb;
}
// The same models only counted, as the load counts them before it builds:
// the arcs and states that their graphs will have, on a machine without the
// memory to build the largest, and whether the load takes them (at most
// 2^30 of each, and 12 arcs per byte of the section).
void BM_RealisticCount(benchmark::State &state) {
    const Bytes section = nq_bench::make_graph_section(realistic_shape(state));
    Count counted;
    for (auto _ : state) counted = count_arcs(section);
    const double limit = std::min(12.0 * static_cast<double>(section.size()), 1073741824.0);
    state.SetLabel(static_cast<double>(counted.arcs) <= limit && counted.states <= (int64_t{1} << 30)
                       ? "within the limits"
                       : "refused");
    state.counters["section_MB"] = static_cast<double>(section.size()) / (1024.0 * 1024.0);
    state.counters["counted_arcs"] = static_cast<double>(counted.arcs);
    state.counters["counted_states"] = static_cast<double>(counted.states);
    state.counters["bound_arcs"] = static_cast<double>(counted.bound_arcs);
    state.counters["arcs_over_cap"] = static_cast<double>(counted.arcs) / 1073741824.0;
    state.counters["count_s"] = counted.seconds;
}

// words, bigrams, trigrams, further pronunciations a word in tenths: the
// benchmark's own model (1 M n-grams, 1.1 pronunciations a word) and the same
// with 3.7 a word; with NQ_BENCH_LARGE_MODELS set in the environment also 10
// M n-grams of 200 000 words with 1.1 and 3.7 a word (6 GB at the peak, two
// minutes) and 40 M n-grams of 500 000 words with 3.7 a word (about 24 GB
// to build; counting it takes a few GB and under a minute).
const bool kRealisticRegistered = [] {
    std::vector<std::vector<int64_t>> shapes = {{100000, 500000, 400000, 0}, {100000, 500000, 400000, 26}};
    if (std::getenv("NQ_BENCH_LARGE_MODELS") != nullptr) {
        shapes.push_back({200000, 4000000, 6000000, 0});
        shapes.push_back({200000, 4000000, 6000000, 26});
        shapes.push_back({500000, 15000000, 25000000, 26});
    }
    for (const auto &args : shapes) {
        benchmark::RegisterBenchmark("BM_RealisticLoad", BM_RealisticLoad)
            ->Args(args)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark("BM_RealisticCount", BM_RealisticCount)
            ->Args(args)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
    return true;
}();

// A small valid model whose file goes on past its graph's blocks with
// `state.range(0)` MB of zeros, a sparse tail that takes no disk space: the
// graph section is read whole, tail included, before its blocks are parsed.
void BM_SparseTail(benchmark::State &state) {
    Model m{5, lexicon_block({"a", "b"})};
    append(m.section, dict_block({"a", "b"}, 4, {{{1, 2}}, {{3, 4}}}));
    append(m.section, lm_block({-1, 0, 1}, {-1, 0, 0}));
    const std::string path = write_model("nq_hostile_model_bench", "sparse_tail", m);
    FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const long blocks = std::ftell(file);
    std::fclose(file);
    if (truncate(path.c_str(), blocks + state.range(0) * (1 << 20)) != 0) std::abort();
    malloc_trim(0);
    const Creation c = create_engines(state, path);
    std::remove(path.c_str());
    state.SetLabel(status_name(c.status));
    state.counters["file_KB_on_disk"] = static_cast<double>(blocks) / 1024.0;
    state.counters["peak_MB"] = c.peak_mb;
}
BENCHMARK(BM_SparseTail)->Arg(512)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
