// Front-end cost: one nq_filterbank_compute call (256 new samples, 16 ms of
// audio) and its parts. "rtf" is seconds of compute per second of audio
// (printed with an SI prefix, e.g. 136us = 0.000136); "x_realtime" its inverse.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "acoustic/filterbank.h"

namespace {

// One filterbank call takes this many new samples, and the frame length and the window that the
// buffers below are cycled through both follow from it.
constexpr int kShift = 256;
// At 16 kHz, 256 samples are 0.016 s of audio, the amount each iteration is credited with.
constexpr double kFrameSeconds = kShift / 16000.0;

// Fixed seed 3, so every benchmark gets the same input: a sine advancing 0.07 radians a sample
// plus Gaussian noise of deviation 2000.
std::vector<int16_t> noisy_speech_like(size_t n) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 2000.0);
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = 6000.0 * std::sin(0.07 * static_cast<double>(i)) + noise(rng);
        // Clamping before rounding keeps the int16 cast in range, since sine and noise together
        // can pass 32767.
        pcm[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return pcm;
}

void set_rtf(benchmark::State &state) {
    // With kIsRate and kInvert the counter is elapsed time over audio seconds: a call of 2.176 us
    // against 0.016 s of audio gives rtf 0.000136.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations());
}

void BM_FilterbankCompute(benchmark::State &state) {
    nq_memory_t memory = 0;
    nq_memory_init(&memory);
    nq_filterbank_t *fb = nullptr;
    if (nq_filterbank_init(memory, kShift, &fb) != NQ_STATUS_SUCCESS) {
        state.SkipWithError("init failed");
        return;
    }
    // 64 frames of input, so the filterbank sees changing audio rather than one frame over and
    // over.
    const auto pcm = noisy_speech_like(kShift * 64);
    int16_t features[NQ_FILTERBANK_NUM_BANDS];
    size_t at = 0;
    for (auto _ : state) {
        nq_filterbank_compute(fb, pcm.data() + at, features);
        benchmark::DoNotOptimize(features);
        // The offset stays a multiple of 256 no greater than 16128, so each 256-sample read stays
        // inside the buffer, and it wraps to 0 after 64 calls.
        at = (at + kShift) % pcm.size();
    }
    set_rtf(state);
    nq_filterbank_delete(fb);
}
BENCHMARK(BM_FilterbankCompute);

void BM_StftCompute(benchmark::State &state) {
    nq_stft_t *stft = nullptr;
    if (nq_stft_init(0, kShift, &stft) != NQ_STATUS_SUCCESS) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<float> samples(kShift), power(NQ_FFT_NUM_BINS);
    const auto pcm = noisy_speech_like(kShift);
    for (int i = 0; i < kShift; ++i) samples[i] = pcm[i];
    for (auto _ : state) {
        nq_stft_compute(stft, samples.data(), power.data());
        benchmark::DoNotOptimize(power.data());
    }
    set_rtf(state);
    nq_stft_delete(stft);
}
BENCHMARK(BM_StftCompute);

void BM_FftCompute(benchmark::State &state) {
    nq_fft_t *fft = nullptr;
    if (nq_fft_init(0, &fft) != NQ_STATUS_SUCCESS) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<float> input(NQ_FFT_SIZE), output(2 * NQ_FFT_NUM_BINS);
    const auto pcm = noisy_speech_like(NQ_FFT_SIZE);
    for (int i = 0; i < NQ_FFT_SIZE; ++i) input[i] = pcm[i];
    for (auto _ : state) {
        nq_fft_compute(fft, input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
    }
    // Only calls are counted here, with no rtf.
    state.SetItemsProcessed(state.iterations());
    nq_fft_delete(fft);
}
BENCHMARK(BM_FftCompute);

void BM_FilterbankNormalize(benchmark::State &state) {
    int16_t features[NQ_FILTERBANK_NUM_BANDS] = {};
    for (auto _ : state) {
        nq_filterbank_normalize(features, nq_filterbank_engine_mean, nq_filterbank_engine_scale);
        benchmark::DoNotOptimize(features);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterbankNormalize);

}  // namespace
