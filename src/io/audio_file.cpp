#include "io/audio_file.h"

#include <algorithm>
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

// Where the reads put a caller's buffer of n samples.
struct FixedRoom {
    int16_t *pcm;
    int32_t n;
    // Where the samples from index `done` go, with *granted slots there.
    int16_t *room(int32_t done, int32_t, int32_t *granted) const {
        *granted = n - done;
        return pcm + done;
    }
};

// Samples of first room of a whole file: 65 s at 16 kHz, 2 MB.
constexpr int64_t kFirstRoom = int64_t{1} << 20;

// A buffer for a whole file that grows as the samples arrive, doubling, never
// beyond the count the file states: a FLAC stream states its length, and a
// 26 KB file may claim 2^31 - 1 samples. An honest file shorter than the
// first room gets one allocation of its own size.
class GrowingRoom {
  public:
    explicit GrowingRoom(int32_t ceiling) : ceiling_(ceiling) {}

    // Room for at least `need` samples from index `done` (done + need never
    // exceeds the ceiling), *granted slots in all; null when memory runs out.
    int16_t *room(int32_t done, int32_t need, int32_t *granted) {
        if (capacity_ - done < need) {
            const int64_t wanted = std::max<int64_t>(int64_t{done} + need, std::max(kFirstRoom, 2 * int64_t{capacity_}));
            const auto capacity = static_cast<int32_t>(std::min<int64_t>(wanted, ceiling_));
            auto *grown = static_cast<int16_t *>(std::realloc(data_.get(), static_cast<size_t>(capacity) * sizeof(int16_t)));
            if (grown == nullptr) {
                exhausted_ = true;
                return nullptr;
            }
            (void)data_.release();
            data_.reset(grown);
            // Zeroed as calloc would: a stream that ends inside a read leaves
            // its count, not every slot of the room, to say what it wrote.
            std::memset(grown + capacity_, 0, static_cast<size_t>(capacity - capacity_) * sizeof(int16_t));
            capacity_ = capacity;
        }
        *granted = capacity_ - done;
        return data_.get() + done;
    }

    bool exhausted() const { return exhausted_; }
    int16_t *release() { return data_.release(); }

  private:
    int32_t ceiling_;
    int32_t capacity_ = 0;
    bool exhausted_ = false;
    nq::Malloced<int16_t> data_;
};

// The next n samples at 16000 Hz into the room that `room` gives. At the
// file's own rate the reader fills each room it is granted; behind a
// downsampler every pass asks room for the outputs it may write, so the
// passes take the same inputs whatever room is given, and the outputs are
// the same bytes.
template <class Room>
nq_status_t read_into(nq_audio_file_t *file, int32_t n, Room &room) {
    int32_t done = 0;
    int32_t granted = 0;
    if (!resamples(file)) {
        while (done < n) {
            int16_t *pcm = room.room(done, 1, &granted);
            if (pcm == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
            const int32_t k = std::min(granted, n - done);
            const nq_status_t status = file->ops->reader_read(file->reader, k, pcm);
            if (status != NQ_STATUS_SUCCESS) return status;
            done += k;
        }
        return NQ_STATUS_SUCCESS;
    }
    // The input-count conversion never exceeds what the remaining outputs
    // need, so no pass writes more than remain; a pass may write none, and
    // each takes at least one new input sample, giving at most as many
    // outputs as inputs (the rate only falls).
    while (done < n) {
        const int32_t remaining = n - done;
        int32_t k = nq_downsampler_convert_num_samples_to_input_sample_rate(file->downsampler, remaining);
        if (k < 1) k = 1;
        if (k > NQ_AUDIO_FILE_BUFFER_SIZE) k = NQ_AUDIO_FILE_BUFFER_SIZE;
        int16_t *pcm = room.room(done, std::min(k, remaining), &granted);
        if (pcm == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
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
        done += m;
        file->delivered += m;
        if (file->ended) return NQ_STATUS_STOP_ITERATION;
    }
    return NQ_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

nq_status_t nq_audio_file_get_format(const char *path, nq_audio_format_t *format) {
    *format = NQ_AUDIO_FORMAT_UNKNOWN;
    // Every reader opens the path again, so a pipe would reach it without the
    // bytes read here, and a device or a directory is no file of any format.
    FILE *opened = nullptr;
    const nq_status_t status = nq_file_open_input(path, &opened);
    if (status != NQ_STATUS_SUCCESS) return status;
    const std::unique_ptr<FILE, CloseFile> stream(opened);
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
    FixedRoom room{pcm, n};
    return read_into(file, n, room);
}

nq_status_t nq_audio_file_read_all(nq_audio_file_t *file, int16_t **samples, int32_t *count) {
    *samples = nullptr;
    *count = 0;
    int32_t n = nq_audio_file_num_samples(file);
    if (n <= 0) return NQ_STATUS_INVALID_ARGUMENT;
    GrowingRoom room(n);
    const nq_status_t read = read_into(file, n, room);
    nq::Malloced<int16_t> owned(room.release());
    if (read == NQ_STATUS_STOP_ITERATION) {
        // A file cut short (a FLAC stream states its whole length): what it
        // held is kept, as for the formats whose length is counted.
        n = nq_audio_file_num_samples(file);
        if (n <= 0) return NQ_STATUS_INVALID_ARGUMENT;
    } else if (read != NQ_STATUS_SUCCESS) {
        return room.exhausted() ? NQ_STATUS_OUT_OF_MEMORY : NQ_STATUS_IO_ERROR;
    }
    *samples = owned.release();
    *count = n;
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
