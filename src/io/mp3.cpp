// MP3 reader over libmpg123.
#include "io/mp3.h"

#include <mpg123.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "io/frame_reader.h"
#include "util/file.h"
#include "util/owned.h"

struct nq_mp3 : nq::FrameReader {
    int fd;  // owned; -1 until opened
    mpg123_handle *decoder;
    float *float_buffer;  // kFrameBufferSamples decoded values
    bool ended;           // the decoder has reached the end of the stream ...
    bool failed;          // ... or stopped on an error
};

namespace {

const nq::ReaderStatuses &kStatuses = nq::reader_statuses::kMp3;

// An MPEG audio frame header: frame sync, and no reserved version, layer,
// bitrate or rate index.
bool is_frame_header(const uint8_t *b) {
    return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) != 0 &&
           (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3;
}

// Whether the file begins, after any ID3v2 tags, with an MPEG audio frame
// header. libmpg123 would search on through anything for a frame sync and
// decode a WAV or FLAC file as noise.
bool starts_like_mpeg(int fd) {
    uint8_t b[10];
    off_t at = 0;
    while (pread(fd, b, 4, at) == 4) {
        if (b[0] != 'I' || b[1] != 'D' || b[2] != '3') return is_frame_header(b);
        // A tag: 10 header bytes, then a size of 4 x 7 bits (and a 10-byte
        // footer when flagged).
        if (pread(fd, b + 4, 6, at + 4) != 6) break;
        off_t size = (off_t{b[6] & 0x7F} << 21) | (off_t{b[7] & 0x7F} << 14) | (off_t{b[8] & 0x7F} << 7) | (b[9] & 0x7F);
        if (b[5] & 0x10) size += 10;
        at += 10 + size;
    }
    return false;
}

// A fresh decoder on the reader's descriptor from the file's first byte, set
// to hand out floats at the stream's own rate and channel count: no
// resampling, gapless (the encoder's delay and padding removed where a LAME
// tag states them), and no stream of another format glued on. The descriptor
// stays the reader's: libmpg123 does not close what it did not open.
nq_status_t open_decoder(nq_mp3_t *reader, long *rate, int *channels) {
    if (reader->decoder) mpg123_delete(reader->decoder);
    reader->ended = false;
    reader->failed = false;
    int error = MPG123_OK;
    reader->decoder = mpg123_new(nullptr, &error);
    if (!reader->decoder) return NQ_STATUS_OUT_OF_MEMORY;
    mpg123_handle *h = reader->decoder;
    mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_NO_FRANKENSTEIN | MPG123_QUIET, 0.0);
    int encoding = 0;
    if (lseek(reader->fd, 0, SEEK_SET) != 0) return NQ_STATUS_IO_ERROR;
    if (mpg123_open_fd(h, reader->fd) != MPG123_OK || mpg123_getformat(h, rate, channels, &encoding) != MPG123_OK ||
        mpg123_format_none(h) != MPG123_OK || mpg123_format(h, *rate, *channels, MPG123_ENC_FLOAT_32) != MPG123_OK) {
        return mpg123_errcode(h) == MPG123_OUT_OF_MEM ? NQ_STATUS_OUT_OF_MEMORY : kStatuses.cannot_open;
    }
    return NQ_STATUS_SUCCESS;
}

// v * 32767 rounded to the nearest integer (halves to even) and saturated to
// int16: a decoded MP3 overshoots full scale wherever the source was at it.
int16_t sample_of(float v) {
    const float s = v * 32767.0f;
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    if (s != s) return 0;
    return static_cast<int16_t>(std::lrint(s));
}

// Reads up to k frames as interleaved int16; returns the frames read, fewer
// than k only at the end of the stream or on an error.
int64_t read_frames(nq_mp3_t *reader, int16_t *out, int64_t k) {
    const int32_t channels = reader->num_channels;
    const int64_t chunk = nq::kFrameBufferSamples / channels;
    int64_t done = 0;
    while (done < k && !reader->ended) {
        const int64_t want = std::min(chunk, k - done);
        size_t bytes = 0;
        const int result = mpg123_read(reader->decoder, reinterpret_cast<unsigned char *>(reader->float_buffer),
                                       static_cast<size_t>(want * channels) * sizeof(float), &bytes);
        const auto got = static_cast<int64_t>(bytes / (sizeof(float) * static_cast<size_t>(channels)));
        int16_t *dst = out + done * channels;
        for (int64_t i = 0; i < got * channels; i++) dst[i] = sample_of(reader->float_buffer[i]);
        done += got;
        if (result == MPG123_OK && got > 0) continue;
        if (result == MPG123_OK) {
            reader->ended = true;  // nothing more to hand out
            break;
        }
        if (result == MPG123_NEW_FORMAT) {
            long rate = 0;
            int now_channels = 0, encoding = 0;
            mpg123_getformat(reader->decoder, &rate, &now_channels, &encoding);
            if (rate == reader->sample_rate && now_channels == channels) continue;
        } else if (result != MPG123_DONE) {
            reader->failed = true;
        }
        reader->ended = true;
    }
    return done;
}

void release(nq_mp3_t *reader) {
    if (!reader) return;
    if (reader->decoder) mpg123_delete(reader->decoder);
    if (reader->fd >= 0) close(reader->fd);
    std::free(reader->stereo_buffer);
    std::free(reader->float_buffer);
    std::free(reader);
}

}  // namespace

extern "C" nq_status_t nq_mp3_init(const char *path, nq_mp3_t **out) {
    *out = nullptr;
    nq::Owned<nq_mp3_t, release> reader(static_cast<nq_mp3_t *>(std::calloc(1, sizeof(nq_mp3_t))));
    if (!reader) return NQ_STATUS_OUT_OF_MEMORY;
    reader->fd = -1;
    if (nq_file_open_input_fd(path, &reader->fd) != NQ_STATUS_SUCCESS || !starts_like_mpeg(reader->fd))
        return kStatuses.cannot_open;
    long rate = 0;
    int channels = 0;
    nq_status_t status = open_decoder(reader.get(), &rate, &channels);
    if (status != NQ_STATUS_SUCCESS) return status;
    // MPEG audio rates are at most 48000 Hz.
    reader->sample_rate = static_cast<int32_t>(rate);
    status = nq::frame_reader_set_channels(reader.get(), channels, kStatuses.more_than_two_channels);
    if (status != NQ_STATUS_SUCCESS) return status;
    reader->float_buffer = static_cast<float *>(std::calloc(nq::kFrameBufferSamples, sizeof(float)));
    if (!reader->float_buffer) return NQ_STATUS_OUT_OF_MEMORY;

    const uint64_t frames = nq::count_frames(reader.get(), read_frames);
    if (reader->failed) {
        return mpg123_errcode(reader->decoder) == MPG123_OUT_OF_MEM ? NQ_STATUS_OUT_OF_MEMORY : NQ_STATUS_IO_ERROR;
    }
    if (frames == 0) return NQ_STATUS_INVALID_ARGUMENT;
    // The count must fit the int32 of num_samples.
    if (frames > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    // The reads start from the first frame with a fresh decoder, as the count did.
    status = open_decoder(reader.get(), &rate, &channels);
    if (status != NQ_STATUS_SUCCESS) return status;
    reader->num_frames = frames;
    *out = reader.release();
    return NQ_STATUS_SUCCESS;
}

extern "C" void nq_mp3_delete(nq_mp3_t *reader) { release(reader); }

NQ_READER_OPERATIONS(mp3, num_frames, nq::read_mono, read_frames)
