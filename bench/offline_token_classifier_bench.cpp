// Offline token classifier over 10 s of features: 4 bidirectional layers of
// H = 256 over 80 inputs per step, 40 tokens, random int8 weights. Reports the
// real-time factor (processing time / audio time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "acoustic/offline_token_classifier.h"

namespace {

constexpr int32_t kInputs = 80, kWidth = 256, kLayers = 4, kTokens = 40;
constexpr double kSeconds = 10.0;
// 10 s at 16000 Hz in 512-sample steps is 312.5, which the cast truncates to 312 steps, so the
// audio seconds used for RTF slightly exceed what is processed.
constexpr int32_t kSteps = static_cast<int32_t>(kSeconds * 16000 / 512);  // one step per 512 samples

// Builds an in × out layer through nq_fc_param_init and fills it from the shared generator: rng()
// % 17 gives 0..16, so every weight and bias lands in [-8, 8]; the weight count is taken in int64
// so large in × out products cannot overflow.
nq_fc_param_t *random_fc(int32_t in, int32_t out, std::mt19937 &rng) {
    nq_fc_param_t *p = nullptr;
    nq_fc_param_init(in, out, &p);
    // Small weights keep the gates away from saturation, as trained ones are.
    for (int64_t k = 0; k < int64_t{in} * out; ++k)
        p->weights[k] = static_cast<int8_t>(static_cast<int>(rng() % 17) - 8);
    for (int32_t k = 0; k < out; ++k) p->bias[k] = static_cast<int8_t>(static_cast<int>(rng() % 17) - 8);
    return p;
}

// The struct is zeroed first, then given an input and a recurrent projection, each with 3 × kWidth
// = 768 outputs; the recurrent one always reads kWidth values.
nq_rnn_param_t *random_rnn(int32_t in, std::mt19937 &rng) {
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    p->input = random_fc(in, 3 * kWidth, rng);
    p->recurrent = random_fc(kWidth, 3 * kWidth, rng);
    return p;
}

void BM_OfflineClassifier10s(benchmark::State &state) {
    std::mt19937 rng(1);
    auto *param =
        static_cast<nq_offline_token_classifier_param_t *>(std::calloc(1, sizeof(nq_offline_token_classifier_param_t)));
    param->num_layers = kLayers;
    param->forward = static_cast<nq_rnn_param_t **>(std::calloc(kLayers, sizeof(nq_rnn_param_t *)));
    param->backward = static_cast<nq_rnn_param_t **>(std::calloc(kLayers, sizeof(nq_rnn_param_t *)));
    for (int32_t l = 0; l < kLayers; ++l) {
        // Only layer 0 reads the 80 feature inputs; every later layer, in both directions, is
        // built for kWidth inputs.
        param->forward[l] = random_rnn(l == 0 ? kInputs : kWidth, rng);
        param->backward[l] = random_rnn(l == 0 ? kInputs : kWidth, rng);
    }
    // The output layer maps kWidth values to 40 token scores per step.
    param->output = random_fc(kWidth, kTokens, rng);
    param->language = NQ_LANGUAGE_EN;
    nq_offline_token_classifier_t *classifier = nullptr;
    // The classifier is built from param, and param is released only after the classifier is
    // deleted at the end.
    nq_offline_token_classifier_init(0, param, &classifier);

    std::vector<int16_t> features(static_cast<size_t>(kSteps) * kInputs);
    // Features are uniform in [-2048, 2048]; the fixed seed 1 makes weights and features the same
    // on every run.
    for (auto &v : features) v = static_cast<int16_t>(static_cast<int>(rng() % 4097) - 2048);
    std::vector<int32_t> probabilities(static_cast<size_t>(kSteps) * kTokens);
    double busy = 0;
    for (auto _ : state) {
        // Only the process call is timed by steady_clock and summed into busy, so setup stays out
        // of RTF; e.g. 0.4 s per iteration gives RTF 0.4 / 10 = 0.04.
        const auto start = std::chrono::steady_clock::now();
        nq_offline_token_classifier_process(classifier, features.data(), kSteps, probabilities.data());
        benchmark::DoNotOptimize(probabilities.data());
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Seconds of processing per second of audio.
    state.counters["RTF"] = busy / (double(state.iterations()) * kSeconds);
    nq_offline_token_classifier_delete(classifier);
    nq_offline_token_classifier_param_delete(param);
}
BENCHMARK(BM_OfflineClassifier10s)->Unit(benchmark::kMillisecond);

}  // namespace
