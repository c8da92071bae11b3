// Windowed-sinc downsampler. Each output is the low-passed signal linearly
// interpolated between the two filtered samples around its input position.
// Only those filtered samples are computed; the chunking, the per-chunk base
// and every rounding step are kept as the stream semantics fix them, because
// the interpolation position is rounded relative to the chunk's base and so
// the results depend on them bit for bit.
#include "io/downsampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/cpu.h"
#include "util/owned.h"

namespace {

constexpr int32_t kChunkCapacity = NQ_DOWNSAMPLER_CHUNK_CAPACITY;
// Zeros kept in front of the history so that the vector kernel, which runs
// over the taps rounded up to a multiple of 8, never reads before the buffer.
constexpr int32_t kTapBlock = 8;

int32_t round_up_to_block(int32_t n) { return (n + kTapBlock - 1) / kTapBlock * kTapBlock; }

constexpr nq_downsampler_filter_fn kFilterKernels[NQ_CPU_NUM_LEVELS] = {nq_downsampler_filter_scalar,
                                                                        nq_downsampler_filter_avx2, nullptr};

// A float-to-integer conversion of a value outside int32 is undefined; the
// conversions clamp such values to the int32 range.
int32_t clamp_to_int32(double v) {
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

struct nq_downsampler {
    int32_t num_taps;
    float ratio;
    float *taps;  // num_taps taps followed by zeros up to a multiple of 8
    int32_t output_sample_rate;
    int64_t output_index;
    int32_t num_carried;
    int16_t *filtered;       // ceil_ratio + 2048 entries
    float *history_storage;  // kTapBlock zeros, then the history
    float *history;          // num_taps + ceil_ratio + 2048 samples (exact int16 values)
    int32_t ceil_ratio;
    int32_t *positions;  // filtered samples read in the current chunk
    float *offsets;      // interpolation position of each output of the chunk
};

namespace {

// Samples the history holds: what the longest carry plus a full chunk could need.
size_t history_length(const nq_downsampler *d) {
    return static_cast<size_t>(d->num_taps) + static_cast<size_t>(d->ceil_ratio) + kChunkCapacity;
}

// Filter design: a Blackman-windowed sinc with its cut-off at the output
// rate's Nyquist frequency, scaled to unit gain at zero frequency.
void design_taps(float *taps, int32_t order, float ratio) {
    const int32_t n_taps = 2 * order;
    const double two_pi = 2.0 * M_PI;
    const double four_pi = 4.0 * M_PI;
    const double cutoff = static_cast<double>(0.5f / ratio) * two_pi;
    for (int32_t i = 0; i < n_taps; ++i) {
        const int32_t n = i - order;
        if (n == 0) {
            taps[i] = static_cast<float>(cutoff);
            continue;
        }
        const float x = static_cast<float>(static_cast<double>(n) * cutoff);
        const float a1 = static_cast<float>(static_cast<double>(i) * two_pi / static_cast<double>(n_taps));
        const float a2 = static_cast<float>(static_cast<double>(i) * four_pi / static_cast<double>(n_taps));
        const float w = (0.42f - 0.5f * std::cos(a1)) + 0.08f * std::cos(a2);
        taps[i] = w * (std::sin(x) / static_cast<float>(n));
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < n_taps; ++i) sum += taps[i];
    for (int32_t i = 0; i < n_taps; ++i) taps[i] /= sum;
}

// ceil(index * R) with the product in double precision. Positions are far
// below 2^63, so truncation followed by a step up is the exact ceiling
// (and much cheaper than a library call per output).
int64_t ceil_position(int64_t index, float ratio) {
    const double v = static_cast<double>(index) * static_cast<double>(ratio);
    const auto c = static_cast<int64_t>(v);
    return c + (static_cast<double>(c) < v ? 1 : 0);
}

// floor and ceiling of an interpolation position, which is never negative:
// truncation is the floor.
inline int32_t floor_offset(float t) { return static_cast<int32_t>(t); }
inline int32_t ceil_offset(float t) {
    const int32_t lo = static_cast<int32_t>(t);
    return lo + (static_cast<float>(lo) < t ? 1 : 0);
}

// One chunk: the first `filtered_count` filtered samples (positions base ...)
// are available from history. Emits every output whose two neighbours lie in
// the chunk and returns their number.
int32_t process_chunk(nq_downsampler *d, int64_t base, int32_t filtered_count, int16_t *output,
                      nq_downsampler_filter_fn filter) {
    const double ratio = d->ratio;
    // Which outputs this chunk completes, and which filtered samples they read.
    int32_t num_outputs = 0;
    int32_t num_positions = 0;
    int64_t j = d->output_index;
    while ((ceil_position(j, d->ratio) - 1) - base < filtered_count - 1) {
        const float t = static_cast<float>(static_cast<double>(j) * ratio - static_cast<double>(base));
        const int32_t lo = floor_offset(t);
        const int32_t hi = ceil_offset(t);
        // t never decreases, so a neighbour not above the last listed one is
        // already listed; the list stays ascending and within the chunk.
        if (num_positions == 0 || d->positions[num_positions - 1] < lo) d->positions[num_positions++] = lo;
        if (d->positions[num_positions - 1] < hi) d->positions[num_positions++] = hi;
        d->offsets[num_outputs++] = t;
        ++j;
    }
    if (num_outputs == 0) return 0;
    filter(d->taps, d->num_taps, d->history + d->num_taps, d->positions, num_positions, d->filtered);
    for (int32_t o = 0; o < num_outputs; ++o) {
        const float t = d->offsets[o];
        const int32_t lo_index = floor_offset(t);
        const float lo = d->filtered[lo_index];
        const float hi = d->filtered[ceil_offset(t)];
        const float y = (hi - lo) * (t - static_cast<float>(lo_index)) + lo;
        output[o] = static_cast<int16_t>(y);
    }
    d->output_index = j;
    return num_outputs;
}

}  // namespace

extern "C" {

void nq_downsampler_filter_scalar(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                  int32_t count, int16_t *filtered) {
    for (int32_t i = 0; i < count; ++i) {
        const float *x = signal + positions[i];
        float sum = 0.0f;
        for (int32_t j = 0; j < num_taps; ++j) sum += taps[j] * x[-j];
        int16_t v;
        if (sum >= 32767.0f) {
            v = 32767;
        } else if (sum <= -32768.0f) {
            v = -32768;
        } else {
            v = static_cast<int16_t>(sum);
        }
        filtered[positions[i]] = v;
    }
}

void nq_downsampler_delete(nq_downsampler_t *downsampler) {
    if (downsampler == nullptr) return;
    std::free(downsampler->taps);
    std::free(downsampler->filtered);
    std::free(downsampler->history_storage);
    std::free(downsampler->positions);
    std::free(downsampler->offsets);
    std::free(downsampler);
}

nq_status_t nq_downsampler_init(int32_t input_sample_rate, int32_t output_sample_rate, int32_t order,
                                nq_downsampler_t **downsampler) {
    *downsampler = nullptr;
    if (input_sample_rate <= 0 || output_sample_rate <= 0 || input_sample_rate < output_sample_rate || order < 1) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    const float ratio = static_cast<float>(input_sample_rate) / static_cast<float>(output_sample_rate);
    const double ceil_ratio = std::ceil(ratio);
    // Refused when a chunk could take no new input, so that processing would
    // never end: 2 * order plus the carry reaching 2048. Callers are told the
    // exact ceiling of in / out (31 152 001 Hz to 16 kHz needs 1948, though
    // the ratio in single precision is exactly 1947); the carry is bounded by
    // the single-precision ceiling, which rates rounded above 2^24 can lift
    // one past the exact one (16 783 315 / 8 207 is exactly 2045, in single
    // precision 2045.0001). Both are checked, in double: 2 * order may
    // overflow int32.
    const auto exact_ceil_ratio =
        static_cast<double>((int64_t{input_sample_rate} + output_sample_rate - 1) / output_sample_rate);
    if (2.0 * order + std::max(exact_ceil_ratio, ceil_ratio) >= kChunkCapacity) return NQ_STATUS_INVALID_ARGUMENT;

    nq::Owned<nq_downsampler, nq_downsampler_delete> d(
        static_cast<nq_downsampler *>(std::calloc(1, sizeof(nq_downsampler))));
    if (!d) return NQ_STATUS_OUT_OF_MEMORY;
    d->num_taps = 2 * order;
    d->ratio = ratio;
    d->output_sample_rate = output_sample_rate;
    d->output_index = 1;
    d->num_carried = 0;
    d->ceil_ratio = static_cast<int32_t>(ceil_ratio);

    d->taps = static_cast<float *>(std::calloc(round_up_to_block(d->num_taps), sizeof(float)));
    d->filtered = static_cast<int16_t *>(std::calloc(d->ceil_ratio + kChunkCapacity, sizeof(int16_t)));
    d->history_storage = static_cast<float *>(std::calloc(kTapBlock + history_length(d.get()), sizeof(float)));
    d->positions = static_cast<int32_t *>(std::malloc(kChunkCapacity * sizeof(int32_t)));
    d->offsets = static_cast<float *>(std::malloc(kChunkCapacity * sizeof(float)));
    if (!d->taps || !d->filtered || !d->history_storage || !d->positions || !d->offsets) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    d->history = d->history_storage + kTapBlock;
    design_taps(d->taps, order, ratio);
    *downsampler = d.release();
    return NQ_STATUS_SUCCESS;
}

int32_t nq_downsampler_process(nq_downsampler_t *d, const int16_t *input, int32_t n, int16_t *output) {
    static const nq_downsampler_filter_fn filter = nq::pick_kernel(kFilterKernels);
    return nq_downsampler_process_with(d, input, n, output, filter);
}

int32_t nq_downsampler_process_with(nq_downsampler_t *d, const int16_t *input, int32_t n, int16_t *output,
                                    nq_downsampler_filter_fn filter) {
    if (n <= 0) return 0;
    if (!(d->ratio > 1.0f)) {
        std::memcpy(output, input, static_cast<size_t>(n) * sizeof(int16_t));
        return n;
    }
    const int32_t num_taps = d->num_taps;
    int32_t valid = num_taps + d->num_carried;
    int64_t base = ceil_position(d->output_index - 1, d->ratio);
    int32_t written = 0;
    while (n > 0) {
        const int32_t chunk = n < kChunkCapacity - valid ? n : kChunkCapacity - valid;
        for (int32_t i = 0; i < chunk; ++i) d->history[valid + i] = input[i];
        input += chunk;
        n -= chunk;
        const int32_t filtered_count = valid + chunk - num_taps;
        written += process_chunk(d, base, filtered_count, output + written, filter);

        const int64_t new_base = ceil_position(d->output_index - 1, d->ratio);
        d->num_carried = static_cast<int32_t>(filtered_count + base - new_base);
        const int32_t keep = d->num_carried + num_taps;
        std::memmove(d->history, d->history + valid + chunk - keep, static_cast<size_t>(keep) * sizeof(float));
        valid = keep;
        base = new_base;
    }
    return written;
}

void nq_downsampler_reset(nq_downsampler_t *d) {
    std::memset(d->history, 0, history_length(d) * sizeof(float));
    d->num_carried = 0;
    d->output_index = 1;
}

int32_t nq_downsampler_convert_num_samples_to_input_sample_rate(const nq_downsampler_t *d, int32_t num_samples) {
    const float needed = std::ceil(static_cast<float>(num_samples) * d->ratio);
    return clamp_to_int32(static_cast<double>(clamp_to_int32(needed)) - d->num_carried);
}

int32_t nq_downsampler_convert_num_samples_to_output_sample_rate(const nq_downsampler_t *d, int32_t num_samples) {
    const int64_t total = static_cast<int64_t>(num_samples) + d->num_carried;
    const float quotient = static_cast<float>(total) / d->ratio;
    return clamp_to_int32(static_cast<double>(clamp_to_int32(std::trunc(quotient))) - 1.0);
}

const char *nq_downsampler_version(void) { return "1.0.0"; }

const float *nq_downsampler_taps(const nq_downsampler_t *d, int32_t *num_taps) {
    *num_taps = d->num_taps;
    return d->taps;
}

}  // extern "C"
