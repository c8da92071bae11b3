// Sample handling shared by the audio-file readers.
#ifndef NQ_IO_SAMPLE_H
#define NQ_IO_SAMPLE_H

#include <math.h>
#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// mono[i] = (left + right) / 2 over n interleaved stereo frames, the sum formed
// in 32 bits and halved toward zero (-3 gives -1, 3 gives 1).
static inline void nq_sample_mix_stereo(const int16_t *interleaved, int32_t n, int16_t *mono) {
    for (int32_t i = 0; i < n; i++) {
        mono[i] = (int16_t)(((int32_t)interleaved[2 * i] + (int32_t)interleaved[2 * i + 1]) / 2);
    }
}

// round(v * 32767) in single precision, halves away from zero, clamped to the
// int16 range; NaN gives 0.
static inline int16_t nq_sample_from_float(float v) {
    float s = roundf(v * 32767.0f);
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    if (s != s) return 0;
    return (int16_t)s;
}

#ifdef __cplusplus
}

#include <algorithm>
#include <cstring>

#include "io/reader.h"

namespace nq {

// The read loop of the readers that decode packet by packet into mono_buffer.
// Writes exactly n samples to pcm, taking them from the samples held
// (buffer_offset, buffer_count) and calling refill(reader) whenever these run
// out; refill decodes at most one more packet into mono_buffer and sets
// buffer_count (possibly 0), or returns a failure, which is returned at once.
// A request beyond num_samples - num_delivered is IO_ERROR with nothing read.
template <class Reader, class Refill>
nq_status_t deliver_samples(Reader *reader, int32_t n, int16_t *pcm, Refill refill) {
    if (n <= 0) return NQ_STATUS_SUCCESS;
    if (static_cast<int64_t>(reader->num_samples) - reader->num_delivered < n) return NQ_STATUS_IO_ERROR;
    for (;;) {
        const int32_t take = std::min(n, reader->buffer_count);
        if (take > 0) std::memcpy(pcm, reader->mono_buffer + reader->buffer_offset, sizeof(int16_t) * take);
        pcm += take;
        n -= take;
        reader->buffer_offset += take;
        reader->buffer_count -= take;
        reader->num_delivered += take;
        if (n == 0) return NQ_STATUS_SUCCESS;
        reader->buffer_offset = 0;
        nq_status_t status = refill(reader);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
}

}  // namespace nq

#endif

#endif
