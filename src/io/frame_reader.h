// The family of readers whose decoder hands out interleaved 16-bit frames of
// one or two channels: WAV and FLAC over libsndfile, MP3 over libmpg123. They
// share one record layout, the pass that counts a stream's frames by decoding
// it, and the read loop with its stereo mix and its bound; each member brings
// its decoder's open, frame read and release.
#ifndef NQ_IO_FRAME_READER_H
#define NQ_IO_FRAME_READER_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "io/reader.h"
#include "io/sample.h"
#include "nq_quintra.h"

namespace nq {

constexpr int32_t kStereoFrames = 1024;
constexpr int32_t kFrameBufferSamples = 2 * kStereoFrames;

// The family's common fields; each member's record derives from it.
struct FrameReader {
    int16_t *stereo_buffer;  // kStereoFrames interleaved frames; two-channel files only
    uint64_t num_frames;     // what the reads deliver in total
    uint64_t num_delivered;  // frames the reads have delivered
    int32_t num_channels;
    int32_t sample_rate;
};

// Takes the channel count: 1, or 2 with the stereo buffer allocated; any other
// count is `refused`.
inline nq_status_t frame_reader_set_channels(FrameReader *reader, int32_t channels, nq_status_t refused) {
    if (channels != 1 && channels != 2) return refused;
    reader->num_channels = channels;
    if (channels == 2) {
        reader->stereo_buffer = static_cast<int16_t *>(std::calloc(kFrameBufferSamples, sizeof(int16_t)));
        if (!reader->stereo_buffer) return NQ_STATUS_OUT_OF_MEMORY;
    }
    return NQ_STATUS_SUCCESS;
}

// The frames the decoder delivers from where it stands to the end of the
// stream, read(reader, buffer, k) handing out up to k frames at a time and
// none at the end (or on an error, which the member asks its decoder about).
// The count stops as soon as it passes INT32_MAX, a length that no reader
// takes: a small file that decodes to days is refused without decoding them.
template <class Reader, class Read>
uint64_t count_frames(Reader *reader, Read read) {
    int16_t scratch[kFrameBufferSamples];
    const int64_t chunk = kFrameBufferSamples / reader->num_channels;
    uint64_t total = 0;
    int64_t got;
    while (total <= INT32_MAX && (got = read(reader, scratch, chunk)) > 0) total += static_cast<uint64_t>(got);
    return total;
}

// Writes the next n mono samples, the two channels of a stereo file averaged.
// Asking for more than num_frames - num_delivered writes what remains and is
// IO_ERROR, as is a decoder that stops short (what it gave is written).
template <class Reader, class Read>
nq_status_t read_mono(Reader *reader, int32_t n, int16_t *pcm, Read read) {
    if (n <= 0) return NQ_STATUS_SUCCESS;
    const uint64_t left = reader->num_frames - reader->num_delivered;
    const int32_t want = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(n), left));
    int32_t done = 0;
    while (done < want) {
        const int32_t k = reader->num_channels == 1 ? want - done : std::min(want - done, kStereoFrames);
        int16_t *frames = reader->num_channels == 1 ? pcm + done : reader->stereo_buffer;
        const auto got = static_cast<int32_t>(read(reader, frames, k));
        if (reader->num_channels == 2) nq_sample_mix_stereo(frames, got, pcm + done);
        done += got;
        reader->num_delivered += static_cast<uint64_t>(got);
        if (got != k) return NQ_STATUS_IO_ERROR;
    }
    return done == n ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

}  // namespace nq

#endif
