// WAV, FLAC and MP3 readers over libsndfile, written once: the three share
// their record, their checks and their read loop, and differ only in the
// table below.
#include "io/sndfile_reader.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>

#include "io/sample.h"
#include "util/owned.h"

namespace nq {

// The one layout of the three reader records.
struct SndfileReader {
    SNDFILE *decoder;
    int16_t *stereo_buffer;  // 1024 interleaved stereo frames; two-channel files only
    uint64_t num_frames;     // what the reads deliver in total
    int32_t num_channels;
    int32_t sample_rate;
    float *float_buffer;  // floating-point data only: libsndfile's own short
                          // conversion would round such data to zero
};

}  // namespace nq

struct nq_wav : nq::SndfileReader {};
struct nq_flac : nq::SndfileReader {};
struct nq_mp3 : nq::SndfileReader {};

namespace {

constexpr int32_t kStereoFrames = 1024;
constexpr int32_t kBufferSamples = 2 * kStereoFrames;

struct Family {
    int type;        // libsndfile major format the file must have ...
    int other_type;  // ... or this one
    const nq::ReaderStatuses &statuses;
    bool refuse_empty;  // a stated length of 0 is refused, before the channel check
    bool measure;       // the stated length is an estimate: decode the stream to count
};

constexpr Family kWav{SF_FORMAT_WAV, SF_FORMAT_WAVEX, nq::reader_statuses::kWav, true, false};
constexpr Family kFlac{SF_FORMAT_FLAC, SF_FORMAT_FLAC, nq::reader_statuses::kFlac, false, false};
constexpr Family kMp3{SF_FORMAT_MPEG, SF_FORMAT_MPEG, nq::reader_statuses::kMp3, false, true};

void family_delete(nq::SndfileReader *reader) {
    if (!reader) return;
    std::free(reader->stereo_buffer);
    std::free(reader->float_buffer);
    if (reader->decoder) sf_close(reader->decoder);
    std::free(reader);
}

// Reads up to k frames as interleaved int16; returns the frames read.
sf_count_t read_frames(nq::SndfileReader *reader, int16_t *out, sf_count_t k) {
    if (!reader->float_buffer) return sf_readf_short(reader->decoder, out, k);
    const int32_t channels = reader->num_channels;
    const sf_count_t chunk = kBufferSamples / channels;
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

// Decodes the whole stream to count its frames, then starts again at the first.
nq_status_t measure_frames(nq::SndfileReader *reader, uint64_t *frames) {
    int16_t scratch[kBufferSamples];
    const sf_count_t chunk = kBufferSamples / reader->num_channels;
    uint64_t total = 0;
    sf_count_t got;
    while ((got = read_frames(reader, scratch, chunk)) > 0) total += static_cast<uint64_t>(got);
    // A read error is no end of the stream (a damaged frame does not set one).
    if (sf_error(reader->decoder) != SF_ERR_NO_ERROR) return NQ_STATUS_IO_ERROR;
    if (sf_seek(reader->decoder, 0, SEEK_SET) != 0) return NQ_STATUS_IO_ERROR;
    *frames = total;
    return NQ_STATUS_SUCCESS;
}

template <class T>
nq_status_t family_init(const Family &family, const char *path, T **out) {
    *out = nullptr;
    nq::Owned<T, family_delete> reader(static_cast<T *>(std::calloc(1, sizeof(T))));
    if (!reader) return NQ_STATUS_OUT_OF_MEMORY;

    SF_INFO info{};
    if (path) reader->decoder = sf_open(path, SFM_READ, &info);
    const int type = info.format & SF_FORMAT_TYPEMASK;
    // libsndfile opens every format it knows; a file of another format (say a
    // FLAC stream behind an ID3 header) is no file of this reader.
    if (!reader->decoder || (type != family.type && type != family.other_type)) return family.statuses.cannot_open;
    reader->num_channels = info.channels;
    reader->sample_rate = info.samplerate;
    // SF_COUNT_MAX stands for a length the file does not state.
    uint64_t frames = info.frames > 0 && info.frames != SF_COUNT_MAX ? static_cast<uint64_t>(info.frames) : 0;

    if (family.refuse_empty && frames == 0) return NQ_STATUS_INVALID_ARGUMENT;
    if (info.channels != 1 && info.channels != 2) return family.statuses.more_than_two_channels;
    if (info.channels == 2) {
        reader->stereo_buffer = static_cast<int16_t *>(std::calloc(kBufferSamples, sizeof(int16_t)));
        if (!reader->stereo_buffer) return NQ_STATUS_OUT_OF_MEMORY;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        reader->float_buffer = static_cast<float *>(std::calloc(kBufferSamples, sizeof(float)));
        if (!reader->float_buffer) return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (family.measure) {
        nq_status_t status = measure_frames(reader.get(), &frames);
        if (status != NQ_STATUS_SUCCESS) return status;
        if (frames == 0) return NQ_STATUS_INVALID_ARGUMENT;
    }
    // The count must fit the int32 of num_samples.
    if (frames > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    reader->num_frames = frames;
    *out = reader.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t family_read(nq::SndfileReader *reader, int32_t n, int16_t *pcm) {
    if (n <= 0) return NQ_STATUS_SUCCESS;
    if (reader->num_channels == 1) return read_frames(reader, pcm, n) == n ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
    while (n > 0) {
        const int32_t k = std::min(n, kStereoFrames);
        // The frames of a short pass are written too, as a mono read writes them.
        const sf_count_t got = read_frames(reader, reader->stereo_buffer, k);
        nq_sample_mix_stereo(reader->stereo_buffer, static_cast<int32_t>(got), pcm);
        if (got != k) return NQ_STATUS_IO_ERROR;
        pcm += k;
        n -= k;
    }
    return NQ_STATUS_SUCCESS;
}

}  // namespace

#define NQ_SNDFILE_READER(fmt, family)                                                                      \
    extern "C" nq_status_t nq_##fmt##_init(const char *path, nq_##fmt##_t **out) {                          \
        return family_init(family, path, out);                                                              \
    }                                                                                                       \
    extern "C" void nq_##fmt##_delete(nq_##fmt##_t *reader) { family_delete(reader); }                      \
    extern "C" int32_t nq_##fmt##_num_samples(const nq_##fmt##_t *reader) {                                 \
        return static_cast<int32_t>(reader->num_frames);                                                    \
    }                                                                                                       \
    extern "C" int32_t nq_##fmt##_num_channels(const nq_##fmt##_t *reader) { return reader->num_channels; } \
    extern "C" int32_t nq_##fmt##_sample_rate(const nq_##fmt##_t *reader) { return reader->sample_rate; }   \
    extern "C" nq_status_t nq_##fmt##_read(nq_##fmt##_t *reader, int32_t n, int16_t *pcm) {                 \
        return family_read(reader, n, pcm);                                                                 \
    }                                                                                                       \
    extern "C" const nq_reader_t nq_##fmt##_reader =                                                        \
        nq::make_reader<nq_##fmt##_t, nq_##fmt##_init, nq_##fmt##_delete, nq_##fmt##_num_samples,           \
                        nq_##fmt##_num_channels, nq_##fmt##_sample_rate, nq_##fmt##_read>();

NQ_SNDFILE_READER(wav, kWav)
NQ_SNDFILE_READER(flac, kFlac)
NQ_SNDFILE_READER(mp3, kMp3)
