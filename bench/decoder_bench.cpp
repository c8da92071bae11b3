// The token-passing search over a realistic decoding graph (100 000 words,
// a trigram model of about 1 000 000 nodes) at the engine's settings (beam
// 10, weight scale 0.6, capacity 256): one minute of audio is 1 875 steps,
// each fed a log-probability vector shaped like a classifier's output,
// peaky and mostly blank, following the pronunciations of a word sequence
// drawn from the model.
//
// Beside it, the floor that any search over this graph pays: reading, for
// the same live tokens, every arc of their states through the graph's
// accessors (input, weight, target), and nothing else; and the search's worst
// case, a second of steps that give every token the same probability (an
// untrained network), where every hypothesis ties with the others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "graph_model.h"
#include "lm/dict.h"
#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "search/decoder.h"
#include "search/graph.h"

namespace {

constexpr int32_t kStepsPerMinute = 1875;  // 60 s of 512-sample steps at 16 kHz
constexpr float kBeam = 10.0f;
constexpr int32_t kCapacity = 256;
constexpr float kWeightScale = 0.6f;

int16_t q10(double p) {
    const double v = std::round(1024.0 * std::log10(p));
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// The token sequence a classifier would put its peaks on for a word sequence
// drawn from the model (a bigram continuation of the last word when it has
// one, more often than not): each phoneme for one step (a quarter of them
// two), followed by one blank step (a third of them two), and two to five
// blank steps between words: a little over half the steps are blank. 0 is
// the blank.
std::vector<int32_t> spoken_tokens(const std::vector<uint8_t> &section, std::mt19937 &rng) {
    nq_lexicon_t *lexicon = nullptr;
    nq_dict_t *dict = nullptr;
    nq_mgram_t *lm = nullptr;
    if (!nq_bench::read_graph_section(section, &lexicon, &dict, &lm)) std::abort();
    std::vector<int32_t> tokens;
    int32_t word = -1;
    while (static_cast<int32_t>(tokens.size()) < kStepsPerMinute) {
        const int32_t node = word < 0 ? -1 : nq_mgram_index(lm, &word, 1);
        if (node > 0 && nq_mgram_num_children(lm, node) > 0 && rng() % 10 < 7) {
            const int32_t pick = static_cast<int32_t>(rng() % static_cast<uint32_t>(nq_mgram_num_children(lm, node)));
            word = nq_mgram_word(lm, nq_mgram_children(lm, node)[pick]);
        } else {
            word = static_cast<int32_t>(rng() % static_cast<uint32_t>(nq_lexicon_size(lexicon)));
        }
        if (nq_dict_num_pronunciations(dict, word) == 0) continue;
        int32_t length = 0;
        const int32_t *phones = nullptr;
        nq_dict_pronunciation(dict, word, 0, &length, &phones);
        for (int32_t i = 0; i < length; ++i) {
            for (uint32_t k = 1 + (rng() % 4 == 0); k > 0; --k) tokens.push_back(phones[i]);
            for (uint32_t k = 1 + (rng() % 3 == 0); k > 0; --k) tokens.push_back(0);
        }
        for (uint32_t k = 2 + rng() % 4; k > 0; --k) tokens.push_back(0);
    }
    tokens.resize(kStepsPerMinute);
    nq_mgram_delete(lm);
    nq_dict_delete(dict);
    nq_lexicon_delete(lexicon);
    return tokens;
}

struct Minute {
    nq_graph_t *graph = nullptr;
    int32_t tokens = 0;         // P + 1
    std::vector<int16_t> logp;  // kStepsPerMinute rows of `tokens`
    double blank_share = 0;     // steps whose peak is the blank
    Minute() {
        const std::vector<uint8_t> section = nq_bench::make_graph_section();
        FILE *file = std::tmpfile();
        if (file == nullptr || std::fwrite(section.data(), 1, section.size(), file) != section.size()) std::abort();
        std::rewind(file);
        if (nq_graph_load(file, &graph) != NQ_STATUS_SUCCESS) std::abort();
        std::fclose(file);
        tokens = nq_bench::GraphModelShape{}.phonemes + 1;

        // Each step: the peak token takes 0.6 to 0.99 of the mass; two or
        // three confusable tokens (the blank among them when the peak is a
        // phoneme) share most of the rest; every other token gets 1e-6 to 1e-9.
        std::mt19937 rng(5);
        const std::vector<int32_t> peaks = spoken_tokens(section, rng);
        blank_share = static_cast<double>(std::count(peaks.begin(), peaks.end(), 0)) / kStepsPerMinute;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        logp.resize(static_cast<size_t>(kStepsPerMinute) * static_cast<size_t>(tokens));
        for (int32_t s = 0; s < kStepsPerMinute; ++s) {
            std::vector<double> p(static_cast<size_t>(tokens));
            for (double &x : p) x = std::pow(10.0, -6.0 - 3.0 * unit(rng));
            const double peak = 0.6 + 0.39 * unit(rng);
            double rest = 1.0 - peak;
            if (peaks[s] != 0) {
                p[0] = rest * (0.3 + 0.5 * unit(rng));
                rest -= p[0];
            }
            for (int k = 0; k < 2; ++k) {
                const auto other = static_cast<size_t>(1 + rng() % static_cast<uint32_t>(tokens - 1));
                p[other] += rest * 0.5;
                rest *= 0.5;
            }
            p[static_cast<size_t>(peaks[s])] = peak;
            for (int32_t t = 0; t < tokens; ++t)
                logp[static_cast<size_t>(s * tokens + t)] = q10(p[static_cast<size_t>(t)]);
        }
    }
    const int16_t *step(int32_t s) const { return logp.data() + static_cast<size_t>(s) * static_cast<size_t>(tokens); }
};

const Minute &minute() {
    static const Minute m;
    return m;
}

// One minute searched step by step, with what the benchmarks report beside
// the time: the states of the live tokens before every step (the floor walks
// their arcs), the tokens kept per step, the words of the transcript, and a
// digest of every step's tokens (key, cost bits, arc, predecessor's state, in
// map order) and of the transcript, which must not change when the search is
// made faster. Arc ids are the graph's internal labels, so the digest names
// an arc by its source state and its place in that state's list.
struct Trace {
    std::vector<std::vector<int32_t>> states;
    double tokens_per_step = 0;
    int64_t words = 0;
    uint32_t digest = 2166136261u;

    void mix(uint32_t v) {
        for (int k = 0; k < 4; ++k) digest = (digest ^ ((v >> (8 * k)) & 0xffu)) * 16777619u;
    }

    Trace() {
        const Minute &m = minute();
        // Every arc's source state and place in its list.
        std::vector<uint32_t> source(static_cast<size_t>(nq_graph_num_arcs(m.graph)));
        std::vector<uint32_t> place(source.size());
        for (int32_t st = 0; st < nq_graph_num_states(m.graph); ++st) {
            const auto s = static_cast<uint32_t>(st);
            uint32_t k = 0;
            for (int32_t a = nq_graph_state_arc(m.graph, s, -1); a >= 0; a = nq_graph_state_arc(m.graph, s, a)) {
                source[static_cast<size_t>(a)] = s;
                place[static_cast<size_t>(a)] = k++;
            }
        }
        nq_decoder_t *decoder = nullptr;
        if (nq_decoder_init(m.graph, kBeam, kCapacity, kWeightScale, &decoder) != NQ_STATUS_SUCCESS) std::abort();
        int64_t live = 0;
        for (int32_t s = 0; s < kStepsPerMinute; ++s) {
            std::vector<int32_t> step;
            nq_map_iter_t it = {0, nullptr};
            nq_map_start_iter(decoder->map, &it);
            do {
                step.push_back(it.entry->token->state);
            } while (nq_map_next(decoder->map, &it) == NQ_STATUS_SUCCESS);
            states.push_back(std::move(step));
            if (nq_decoder_process(decoder, m.step(s), nullptr) != NQ_STATUS_SUCCESS) std::abort();
            live += nq_map_size(decoder->map);
            nq_map_start_iter(decoder->map, &it);
            do {
                const nq_node_t *t = it.entry->token;
                uint32_t cost;
                std::memcpy(&cost, &t->cost, 4);
                mix(static_cast<uint32_t>(t->state) * 2u + t->flag);
                mix(cost);
                if (t->arc < 0) {
                    mix(0xffffffffu);
                } else {
                    mix(source[static_cast<size_t>(t->arc)]);
                    mix(place[static_cast<size_t>(t->arc)]);
                }
                mix(t->prev != nullptr ? static_cast<uint32_t>(t->prev->state) : 0xffffffffu);
            } while (nq_map_next(decoder->map, &it) == NQ_STATUS_SUCCESS);
        }
        char *text = nullptr;
        if (nq_decoder_flush(decoder, &text) != NQ_STATUS_SUCCESS) std::abort();
        for (const char *c = text; *c != '\0'; ++c) mix(static_cast<uint8_t>(*c));
        words = text[0] == '\0' ? 0 : 1 + std::count(text, text + std::strlen(text), ' ');
        std::free(text);
        nq_decoder_delete(decoder);
        tokens_per_step = static_cast<double>(live) / kStepsPerMinute;
    }
};

const Trace &trace() {
    static const Trace t;
    return t;
}

void per_step(benchmark::State &state) {
    state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStepsPerMinute,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A whole minute searched, flushed and reset, as the engine does per call.
void BM_DecoderMinute(benchmark::State &state) {
    const Minute &m = minute();
    const Trace &t = trace();
    nq_decoder_t *decoder = nullptr;
    if (nq_decoder_init(m.graph, kBeam, kCapacity, kWeightScale, &decoder) != NQ_STATUS_SUCCESS) std::abort();
    for (auto _ : state) {
        for (int32_t s = 0; s < kStepsPerMinute; ++s) {
            if (nq_decoder_process(decoder, m.step(s), nullptr) != NQ_STATUS_SUCCESS) std::abort();
        }
        char *text = nullptr;
        if (nq_decoder_flush(decoder, &text) != NQ_STATUS_SUCCESS) std::abort();
        std::free(text);
        if (nq_decoder_reset(decoder) != NQ_STATUS_SUCCESS) std::abort();
    }
    nq_decoder_delete(decoder);
    per_step(state);
    state.counters["tokens_per_step"] = t.tokens_per_step;
    state.counters["words"] = static_cast<double>(t.words);
    state.counters["blank_share"] = m.blank_share;
    state.counters["graph_states"] = nq_graph_num_states(m.graph);
    state.counters["graph_arcs"] = nq_graph_num_arcs(m.graph);
    char digest[32];
    std::snprintf(digest, sizeof digest, "digest %08x", t.digest);
    state.SetLabel(digest);
}
BENCHMARK(BM_DecoderMinute)->Unit(benchmark::kMillisecond);

// The floor: every arc of every live token's state read once per step.
void BM_ArcWalkMinute(benchmark::State &state) {
    const nq_graph_t *g = minute().graph;
    const std::vector<std::vector<int32_t>> &states = trace().states;
    int64_t arcs = 0;
    for (auto _ : state) {
        float sum = 0.0f;
        int32_t targets = 0;
        for (const std::vector<int32_t> &step : states) {
            for (int32_t st : step) {
                const auto s = static_cast<uint32_t>(st);
                for (int32_t a = nq_graph_state_arc(g, s, -1); a >= 0; a = nq_graph_state_arc(g, s, a)) {
                    const auto arc = static_cast<uint32_t>(a);
                    sum += nq_graph_weight(g, arc) * static_cast<float>(nq_graph_input(g, arc));
                    targets ^= nq_graph_state(g, arc);
                    ++arcs;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(targets);
    }
    per_step(state);
    state.counters["arcs_per_step"] =
        static_cast<double>(arcs) / (static_cast<double>(state.iterations()) * kStepsPerMinute);
}
BENCHMARK(BM_ArcWalkMinute)->Unit(benchmark::kMillisecond);

// One second (31 steps) of equal log-probabilities, searched, flushed and
// reset; the most tokens any step keeps.
void BM_DecoderTiedSecond(benchmark::State &state) {
    constexpr int32_t kSteps = 31;
    const Minute &m = minute();
    const std::vector<int16_t> equal(static_cast<size_t>(m.tokens), q10(1.0 / m.tokens));
    nq_decoder_t *decoder = nullptr;
    if (nq_decoder_init(m.graph, kBeam, kCapacity, kWeightScale, &decoder) != NQ_STATUS_SUCCESS) std::abort();
    int32_t most = 0;
    for (auto _ : state) {
        for (int32_t s = 0; s < kSteps; ++s) {
            if (nq_decoder_process(decoder, equal.data(), nullptr) != NQ_STATUS_SUCCESS) std::abort();
            most = std::max(most, nq_map_size(decoder->map));
        }
        char *text = nullptr;
        if (nq_decoder_flush(decoder, &text) != NQ_STATUS_SUCCESS) std::abort();
        std::free(text);
        if (nq_decoder_reset(decoder) != NQ_STATUS_SUCCESS) std::abort();
    }
    nq_decoder_delete(decoder);
    state.counters["most_tokens_kept"] = most;
}
BENCHMARK(BM_DecoderTiedSecond)->Unit(benchmark::kMillisecond);

}  // namespace
