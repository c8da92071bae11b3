// Audio for tests: deterministic signals and a minimal 16-bit PCM WAV writer.
#ifndef NQ_TESTS_COMMON_AUDIO_H
#define NQ_TESTS_COMMON_AUDIO_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bytes.h"

namespace nq_test {

// A canonical 44-byte-header WAV file of interleaved 16-bit samples.
inline Bytes wav_bytes(int32_t rate, int32_t channels, const std::vector<int16_t> &interleaved) {
    const auto data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
    Bytes b;
    append_text(b, "RIFF");
    append_le<uint32_t>(b, 36 + data_bytes);
    append_text(b, "WAVEfmt ");
    append_le<uint32_t>(b, 16);
    append_le<uint16_t>(b, 1);  // PCM
    append_le<uint16_t>(b, static_cast<uint16_t>(channels));
    append_le<uint32_t>(b, static_cast<uint32_t>(rate));
    append_le<uint32_t>(b, static_cast<uint32_t>(rate * channels * 2));
    append_le<uint16_t>(b, static_cast<uint16_t>(channels * 2));
    append_le<uint16_t>(b, 16);
    append_text(b, "data");
    append_le<uint32_t>(b, data_bytes);
    for (int16_t s : interleaved) append_le(b, s);
    return b;
}

// Speech-like noise: random samples shaped by a slow envelope, so that the
// features change from step to step.
inline std::vector<int16_t> noise_pcm(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const double envelope = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 2e-3);
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(3000.0 * envelope * normal(rng), -32768.0, 32767.0)));
    }
    return pcm;
}

}  // namespace nq_test

#endif
