// The engine's model of realistic size, shared by the engine benchmarks: four
// bidirectional layers of 256 cells and 40 tokens with random int8 weights,
// and the generated graph section of the graph benchmark (100 000 words, a
// trigram model of about 1 000 000 nodes); and speech-like noise to feed it.
#ifndef NQ_BENCH_ENGINE_MODEL_H
#define NQ_BENCH_ENGINE_MODEL_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "acoustic/offline_token_classifier.h"
#include "graph_model.h"

namespace nq_bench {

constexpr int32_t kEngineLayers = 4;
constexpr int32_t kEngineCells = 256;
constexpr int32_t kEngineTokens = 40;

inline void random_layer(nq_fc_param_t **out, int32_t in, int32_t n, std::mt19937 &rng) {
    if (nq_fc_param_init(in, n, out) != NQ_STATUS_SUCCESS) std::abort();
    // Small weights keep the gates away from saturation, as trained ones are.
    for (int64_t k = 0; k < int64_t{in} * n; ++k) (*out)->weights[k] = static_cast<int8_t>(int(rng() % 17) - 8);
    for (int32_t k = 0; k < n; ++k) (*out)->bias[k] = static_cast<int8_t>(int(rng() % 17) - 8);
}

inline nq_rnn_param_t *random_rnn(int32_t in, int32_t cells, std::mt19937 &rng) {
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    random_layer(&p->input, in, 3 * cells, rng);
    random_layer(&p->recurrent, cells, 3 * cells, rng);
    return p;
}

// Writes the realistic model file at `path`; the same bytes on every call.
inline void write_engine_model(const std::string &path) {
    std::mt19937 rng(1);
    nq_offline_token_classifier_param_t param{};
    param.num_layers = kEngineLayers;
    std::vector<nq_rnn_param_t *> forward, backward;
    for (int32_t l = 0; l < kEngineLayers; ++l) {
        forward.push_back(random_rnn(l == 0 ? 80 : kEngineCells, kEngineCells, rng));
        backward.push_back(random_rnn(l == 0 ? 80 : kEngineCells, kEngineCells, rng));
    }
    param.forward = forward.data();
    param.backward = backward.data();
    random_layer(&param.output, kEngineCells, kEngineTokens, rng);
    param.language = NQ_LANGUAGE_EN;
    if (nq_offline_token_classifier_param_serialize(&param, "quintra", "1.0.0", 0, path.c_str()) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    for (int32_t l = 0; l < kEngineLayers; ++l) {
        nq_rnn_param_delete(forward[l]);
        nq_rnn_param_delete(backward[l]);
    }
    nq_fc_param_delete(param.output);
    GraphModelShape shape;
    shape.phonemes = kEngineTokens - 1;
    const std::vector<uint8_t> section = make_graph_section(shape);
    FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr || std::fwrite(section.data(), 1, section.size(), file) != section.size()) std::abort();
    std::fclose(file);
}

// Speech-like noise: random samples under a slowly varying envelope.
inline std::vector<int16_t> speech_noise(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<int16_t> pcm(static_cast<size_t>(n));
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double envelope = 0.55 + 0.45 * std::sin(static_cast<double>(i) * 1e-3);
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(3000.0 * envelope * normal(rng), -32768.0, 32767.0)));
    }
    return pcm;
}

}  // namespace nq_bench

#endif
