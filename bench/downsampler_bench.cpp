// Downsampler throughput to 16000 Hz, beside speexdsp's resampler at quality 4
// on the same signal and the same pieces. Counters: input samples per second
// and multiples of real time (seconds of input audio per second).
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "io/downsampler.h"
#include "util/cpu.h"

namespace {

constexpr int32_t kOutputRate = 16000;
// Ten seconds of input per run: 480 000 samples at 48000 Hz, 441 000 at 44100 Hz.
constexpr int32_t kSeconds = 10;
// The audio-file layer feeds at most 1024 input samples per call.
constexpr int32_t kPiece = 1024;

// Speech-like test signal: a few drifting tones under noise.
std::vector<int16_t> signal(int32_t rate) {
    // Fixed seed: each benchmark at a given rate gets the same samples, so the downsampler and
    // speexdsp see the same input.
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 800.0);
    std::vector<int16_t> s(static_cast<size_t>(rate) * kSeconds);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // Tones at a drifting 180 Hz, 1200 Hz and 5100 Hz, adding up to at most 10500, plus
        // Gaussian noise with a deviation of 800.
        const double v = 6000.0 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(3.0 * t)) * t) +
                         3000.0 * std::sin(2 * M_PI * 1200.0 * t) + 1500.0 * std::sin(2 * M_PI * 5100.0 * t) +
                         noise(rng);
        // Clamping before rounding keeps rare noise peaks from wrapping when cast to int16_t.
        s[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return s;
}

// Both counters are rates over elapsed time: input samples per second, and the same count divided
// by the input rate, giving seconds of audio per second.
void report(benchmark::State &state, int32_t rate, size_t samples) {
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(samples);
    state.counters["samples_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(total / rate, benchmark::Counter::kIsRate);
}

void downsampler(benchmark::State &state, bool vector) {
    const auto rate = static_cast<int32_t>(state.range(0));
    const auto input = signal(rate);
    nq_downsampler_t *d = nullptr;
    if (nq_downsampler_init(rate, kOutputRate, 50, &d) != NQ_STATUS_SUCCESS) {
        state.SkipWithError("nq_downsampler_init failed");
        return;
    }
    // Checked after init, so the downsampler is deleted before the skip; the scalar run never
    // needs AVX2.
    if (vector && nq_cpu_detected_level() < NQ_CPU_AVX2) {
        nq_downsampler_delete(d);
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    // One filter is chosen for the whole run and passed to every call, so the two benchmarks
    // differ only in the filter.
    const nq_downsampler_filter_fn filter = vector ? nq_downsampler_filter_avx2 : nq_downsampler_filter_scalar;
    // Sized to the whole input; at 48000 Hz the output is about a third of that.
    std::vector<int16_t> output(input.size());
    for (auto _ : state) {
        // Reset on each pass so every iteration starts from the same filter state and writes from
        // position 0.
        nq_downsampler_reset(d);
        size_t written = 0;
        // Pieces of at most 1024 samples: 480 000 samples make 468 full pieces and a last one of
        // 768.
        for (size_t at = 0; at < input.size(); at += kPiece) {
            const auto n = static_cast<int32_t>(std::min<size_t>(kPiece, input.size() - at));
            written += nq_downsampler_process_with(d, input.data() + at, n, output.data() + written, filter);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(written);
    }
    nq_downsampler_delete(d);
    report(state, rate, input.size());
}

void BM_Downsampler(benchmark::State &state) { downsampler(state, true); }
void BM_DownsamplerScalar(benchmark::State &state) { downsampler(state, false); }

void BM_SpeexQuality4(benchmark::State &state) {
    const auto rate = static_cast<int32_t>(state.range(0));
    const auto input = signal(rate);
    int error = 0;
    SpeexResamplerState *st = speex_resampler_init(1, rate, kOutputRate, 4, &error);
    if (st == nullptr) {
        state.SkipWithError("speex_resampler_init failed");
        return;
    }
    std::vector<int16_t> output(input.size());
    for (auto _ : state) {
        speex_resampler_reset_mem(st);
        size_t written = 0;
        // Speex sets in_len to the samples it consumed and out_len to the samples it wrote, so the
        // loop advances by those, not by kPiece.
        for (size_t at = 0; at < input.size();) {
            spx_uint32_t in_len = static_cast<spx_uint32_t>(std::min<size_t>(kPiece, input.size() - at));
            spx_uint32_t out_len = static_cast<spx_uint32_t>(output.size() - written);
            speex_resampler_process_int(st, 0, input.data() + at, &in_len, output.data() + written, &out_len);
            at += in_len;
            written += out_len;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::DoNotOptimize(written);
    }
    speex_resampler_destroy(st);
    report(state, rate, input.size());
}

// Arg sets state.range(0), the input rate, so each benchmark runs at 48000 and at 44100 Hz.
BENCHMARK(BM_Downsampler)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownsamplerScalar)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeexQuality4)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

}  // namespace
