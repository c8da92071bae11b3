#include "io/audio_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/mp3.h"
#include "io/opus.h"
#include "io/sndfile_reader.h"
#include "io/vorbis.h"
#include "io/webm.h"
#include "util/file.h"
#include "util/owned.h"

namespace {

constexpr size_t kSignatureBytes = 35;

// Readers by format code; code 0 has none.
const nq_reader_t *const kReaders[] = {
    nullptr, &nq_flac_reader, &nq_mp3_reader, &nq_opus_reader, &nq_vorbis_reader, &nq_wav_reader, &nq_webm_reader,
};

const char *const kFormatNames[] = {
    "UNKNOWN", "FLAC", "MP3", "OPUS (Ogg)", "VORBIS (Ogg)", "WAV", "WEBM",
};

constexpr size_t kFormatCount = sizeof kFormatNames / sizeof kFormatNames[0];
static_assert(sizeof kReaders / sizeof kReaders[0] == kFormatCount);

bool has(const uint8_t *bytes, size_t at, const char *text) {
    return std::memcmp(bytes + at, text, std::strlen(text)) == 0;
}

nq_audio_format_t recognise(const uint8_t b[kSignatureBytes]) {
    if (has(b, 0, "ID3")) return NQ_AUDIO_FORMAT_MP3;
    // A bare MPEG frame header: F2 and F3 are MPEG-2 Layer III with and without
    // CRC, FA and FB the same for MPEG-1, the others Layers I and II.
    if (b[0] == 0xFF && b[1] >= 0xF2) return NQ_AUDIO_FORMAT_MP3;
    if (has(b, 0, "fLaC")) return NQ_AUDIO_FORMAT_FLAC;
    if (has(b, 0, "RIFF")) return NQ_AUDIO_FORMAT_WAV;
    if (has(b, 0, "OggS")) {
        // Where the first packet of a single-segment first page begins.
        if (has(b, 28, "Opus")) return NQ_AUDIO_FORMAT_OPUS;
        if (has(b, 29, "vorbis")) return NQ_AUDIO_FORMAT_VORBIS;
        return NQ_AUDIO_FORMAT_UNKNOWN;
    }
    if (has(b, 0, "\x1A\x45\xDF\xA3") && has(b, 24, "webm")) return NQ_AUDIO_FORMAT_WEBM;
    return NQ_AUDIO_FORMAT_UNKNOWN;
}

bool resamples(const nq_audio_file_t *file) { return file->downsampler != nullptr; }

struct CloseFile {
    void operator()(FILE *stream) const { std::fclose(stream); }
};

}  // namespace

extern "C" {

nq_status_t nq_audio_file_get_format(const char *path, nq_audio_format_t *format) {
    *format = NQ_AUDIO_FORMAT_UNKNOWN;
    const std::unique_ptr<FILE, CloseFile> stream(path != nullptr ? nq_fopen(path, "rb") : nullptr);
    if (!stream) return NQ_STATUS_IO_ERROR;
    // Every reader opens the path again, so a pipe would reach it without the
    // bytes read here, and a device or a directory is no file of any format.
    const nq_status_t regular = nq_file_check_regular(stream.get());
    if (regular != NQ_STATUS_SUCCESS) return regular;
    uint8_t bytes[kSignatureBytes];
    const size_t got = std::fread(bytes, 1, sizeof bytes, stream.get());
    if (got < sizeof bytes) return NQ_STATUS_IO_ERROR;
    *format = recognise(bytes);
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_audio_file_init(const char *path, nq_audio_file_t **out) {
    *out = nullptr;
    nq::Owned<nq_audio_file_t, nq_audio_file_delete> file(
        static_cast<nq_audio_file_t *>(std::calloc(1, sizeof(nq_audio_file_t))));
    if (!file) return NQ_STATUS_OUT_OF_MEMORY;
    nq_status_t status = nq_audio_file_get_format(path, &file->format);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (file->format <= NQ_AUDIO_FORMAT_UNKNOWN || static_cast<size_t>(file->format) >= kFormatCount)
        return NQ_STATUS_INVALID_ARGUMENT;

    file->ops = kReaders[file->format];
    status = file->ops->reader_init(path, &file->reader);
    if (status != NQ_STATUS_SUCCESS) return status;

    const int32_t rate = file->ops->reader_sample_rate(file->reader);
    if (rate != nq_sample_rate()) {
        status = nq_downsampler_init(rate, nq_sample_rate(), NQ_AUDIO_FILE_DOWNSAMPLER_ORDER, &file->downsampler);
        if (status != NQ_STATUS_SUCCESS) return status;
        file->buffer = static_cast<int16_t *>(std::calloc(NQ_AUDIO_FILE_BUFFER_SIZE, sizeof(int16_t)));
        if (file->buffer == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    }
    *out = file.release();
    return NQ_STATUS_SUCCESS;
}

int32_t nq_audio_file_resampled_length(int32_t count, int32_t sample_rate) {
    const float ratio = static_cast<float>(sample_rate) / static_cast<float>(nq_sample_rate());
    return static_cast<int32_t>(std::floor(static_cast<double>(count) / static_cast<double>(ratio))) - 2;
}

int32_t nq_audio_file_num_samples(const nq_audio_file_t *file) {
    // Read directly, the reader's count is what the reads delivered once its
    // stream has ended early.
    const int32_t count = file->ops->reader_num_samples(file->reader);
    if (!resamples(file)) return count;
    if (file->ended) return file->delivered;
    return nq_audio_file_resampled_length(count, file->ops->reader_sample_rate(file->reader));
}

int32_t nq_audio_file_num_channels(const nq_audio_file_t *file) { return file->ops->reader_num_channels(file->reader); }

int32_t nq_audio_file_sample_rate(const nq_audio_file_t *file) { return file->ops->reader_sample_rate(file->reader); }

nq_status_t nq_audio_file_read(nq_audio_file_t *file, int32_t n, int16_t *pcm) {
    if (file->ops->reader_sample_rate(file->reader) == nq_sample_rate())
        return file->ops->reader_read(file->reader, n, pcm);
    // The input-count conversion never exceeds what the remaining outputs
    // need, so no pass writes more than remain; a pass may write none, and
    // each takes at least one new input sample.
    int32_t remaining = n;
    while (remaining > 0) {
        int32_t k = nq_downsampler_convert_num_samples_to_input_sample_rate(file->downsampler, remaining);
        if (k < 1) k = 1;
        if (k > NQ_AUDIO_FILE_BUFFER_SIZE) k = NQ_AUDIO_FILE_BUFFER_SIZE;
        const nq_status_t status = file->ops->reader_read(file->reader, k, file->buffer);
        if (status == NQ_STATUS_STOP_ITERATION) {
            // The stream ended inside this pass; the reader's count now says
            // how far, so the samples it wrote are resampled too.
            k = file->ops->reader_num_samples(file->reader) - file->consumed;
            file->ended = true;
        } else if (status != NQ_STATUS_SUCCESS) {
            return status;
        }
        file->consumed += k;
        const int32_t m = nq_downsampler_process(file->downsampler, file->buffer, k, pcm);
        pcm += m;
        remaining -= m;
        file->delivered += m;
        if (file->ended) return NQ_STATUS_STOP_ITERATION;
    }
    return NQ_STATUS_SUCCESS;
}

void nq_audio_file_delete(nq_audio_file_t *file) {
    if (file == nullptr) return;
    if (file->reader != nullptr) file->ops->reader_delete(file->reader);
    nq_downsampler_delete(file->downsampler);
    std::free(file->buffer);
    std::free(file);
}

const char *nq_audio_format_to_string(nq_audio_format_t format) {
    const auto index = static_cast<uint32_t>(format);
    return index < kFormatCount ? kFormatNames[index] : nullptr;
}

}  // extern "C"
