// WAV and FLAC readers over libsndfile, written once: the two share their
// record, their checks and their read loop (those of the frame-reader family),
// and differ only in the table below.
#include "io/sndfile_reader.h"

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "io/frame_reader.h"
#include "io/sample.h"
#include "util/file.h"
#include "util/owned.h"

namespace nq {

// The one layout of the two reader records.
struct SndfileReader : FrameReader {
    int fd;  // owned; -1 until opened
    SNDFILE *decoder;
    // Floating-point data only: libsndfile's own short conversion would round
    // such data to zero.
    float *float_buffer;
};

}  // namespace nq

struct nq_wav : nq::SndfileReader {};
struct nq_flac : nq::SndfileReader {};

namespace {

struct Family {
    int type;        // libsndfile major format the file must have ...
    int other_type;  // ... or this one
    const nq::ReaderStatuses &statuses;
    bool refuse_empty;  // a stated length of 0 is refused, before the channel check
    // A decoder that stops short of the length, unless the file could not be
    // read, has reached the stream's end, and the reads end there
    // (STOP_ITERATION).
    bool ends_where_decoding_stops;
};

// A FLAC stream may state a length of 0, "unknown" (an encoder writing to a
// pipe cannot go back to fill it in): that length is measured by decoding.
// A FLAC file cut short (a recorder that died, a partial download) still
// states its whole length. libsndfile decodes its whole frames, then stops,
// reporting that libFLAC lost sync where the cut falls inside a frame and
// nothing where it falls between two; a frame damaged midway makes it stop
// with the same reports, so such a file, too, ends where its decoding stops.
// libsndfile trims a WAV data chunk to the bytes present when it opens the
// file.
constexpr Family kWav{SF_FORMAT_WAV, SF_FORMAT_WAVEX, nq::reader_statuses::kWav, true, false};
constexpr Family kFlac{SF_FORMAT_FLAC, SF_FORMAT_FLAC, nq::reader_statuses::kFlac, false, true};

void family_delete(nq::SndfileReader *reader) {
    if (!reader) return;
    std::free(reader->stereo_buffer);
    std::free(reader->float_buffer);
    if (reader->decoder) sf_close(reader->decoder);
    if (reader->fd >= 0) close(reader->fd);
    std::free(reader);
}

// Reads up to k frames as interleaved int16; returns the frames read.
int64_t read_frames(nq::SndfileReader *reader, int16_t *out, int64_t k) {
    if (!reader->float_buffer) return sf_readf_short(reader->decoder, out, k);
    const int32_t channels = reader->num_channels;
    const sf_count_t chunk = nq::kFrameBufferSamples / channels;
    sf_count_t done = 0;
    while (done < k) {
        const sf_count_t want = std::min(chunk, k - done);
        const sf_count_t got = sf_readf_float(reader->decoder, reader->float_buffer, want);
        if (got <= 0) break;
        int16_t *dst = out + done * channels;
        for (sf_count_t i = 0; i < got * channels; i++) dst[i] = nq_sample_from_float(reader->float_buffer[i]);
        done += got;
        if (got < want) break;
    }
    return done;
}

// The family's read: the frame readers' read loop and, in a family that ends
// its streams where decoding stops, the length lowered to what was delivered
// once the decoder has stopped short.
template <const Family &family, class Read>
nq_status_t read_samples(nq::SndfileReader *reader, int32_t n, int16_t *pcm, Read read) {
    const nq_status_t status = nq::read_mono(reader, n, pcm, read);
    // The loop fails with frames still owed only when the decoder stopped
    // short; asking beyond the length leaves none owed.
    if (status != NQ_STATUS_IO_ERROR || !family.ends_where_decoding_stops ||
        reader->num_delivered == reader->num_frames || sf_error(reader->decoder) == SF_ERR_SYSTEM) {
        return status;
    }
    reader->num_frames = reader->num_delivered;
    return NQ_STATUS_STOP_ITERATION;
}

// A decoder on the reader's descriptor from the file's first byte (libsndfile
// takes the descriptor's position as the start of the file). The descriptor
// stays the reader's: sf_close leaves it open.
SNDFILE *open_decoder(nq::SndfileReader *reader, SF_INFO *info) {
    if (lseek(reader->fd, 0, SEEK_SET) != 0) return nullptr;
    return sf_open_fd(reader->fd, SFM_READ, info, SF_FALSE);
}

// Decodes the whole stream to count its frames, then starts again at the
// first frame with a fresh decoder (a stream of unknown length may have
// nothing to seek by).
nq_status_t measure_frames(nq::SndfileReader *reader, uint64_t *frames) {
    const uint64_t total = nq::count_frames(reader, read_frames);
    // A read error is no end of the stream (a damaged frame does not set one).
    if (sf_error(reader->decoder) != SF_ERR_NO_ERROR) return NQ_STATUS_IO_ERROR;
    sf_close(reader->decoder);
    SF_INFO info{};
    reader->decoder = open_decoder(reader, &info);
    if (!reader->decoder) return NQ_STATUS_IO_ERROR;
    *frames = total;
    return NQ_STATUS_SUCCESS;
}

template <class T>
nq_status_t family_init(const Family &family, const char *path, T **out) {
    *out = nullptr;
    nq::Owned<T, family_delete> reader(static_cast<T *>(std::calloc(1, sizeof(T))));
    if (!reader) return NQ_STATUS_OUT_OF_MEMORY;
    reader->fd = -1;

    if (nq_file_open_input_fd(path, &reader->fd) != NQ_STATUS_SUCCESS) return family.statuses.cannot_open;
    SF_INFO info{};
    reader->decoder = open_decoder(reader.get(), &info);
    const int type = info.format & SF_FORMAT_TYPEMASK;
    // libsndfile opens every format it knows; a file of another format (say a
    // FLAC stream behind an ID3 header) is no file of this reader.
    if (!reader->decoder || (type != family.type && type != family.other_type)) return family.statuses.cannot_open;
    reader->sample_rate = info.samplerate;
    // SF_COUNT_MAX stands for a length the file does not state.
    uint64_t frames = info.frames > 0 && info.frames != SF_COUNT_MAX ? static_cast<uint64_t>(info.frames) : 0;

    if (family.refuse_empty && frames == 0) return NQ_STATUS_INVALID_ARGUMENT;
    nq_status_t status =
        nq::frame_reader_set_channels(reader.get(), info.channels, family.statuses.more_than_two_channels);
    if (status != NQ_STATUS_SUCCESS) return status;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        reader->float_buffer = static_cast<float *>(std::calloc(nq::kFrameBufferSamples, sizeof(float)));
        if (!reader->float_buffer) return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (frames == 0) {
        status = measure_frames(reader.get(), &frames);
        if (status != NQ_STATUS_SUCCESS) return status;
        if (frames == 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    // The count must fit the int32 of num_samples.
    if (frames > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    reader->num_frames = frames;
    *out = reader.release();
    return NQ_STATUS_SUCCESS;
}

}  // namespace

#define NQ_SNDFILE_READER(fmt, family)                                                 \
    extern "C" nq_status_t nq_##fmt##_init(const char *path, nq_##fmt##_t **out) {     \
        return family_init(family, path, out);                                         \
    }                                                                                  \
    extern "C" void nq_##fmt##_delete(nq_##fmt##_t *reader) { family_delete(reader); } \
    NQ_READER_OPERATIONS(fmt, num_frames, read_samples<family>, read_frames)

NQ_SNDFILE_READER(wav, kWav)
NQ_SNDFILE_READER(flac, kFlac)
