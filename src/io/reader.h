// The reader contract: what every audio-file reader (WAV, FLAC, MP3, Ogg Opus,
// Ogg Vorbis, WebM) offers, so that the audio-file layer can bind any of them.
//
// Each format provides six operations under its own prefix, with its own object
// type T (nq_wav_t, nq_opus_t, ...):
//
//   nq_status_t nq_<fmt>_init(const char *path, T **out);
//       Opens and checks the file. *out is set to NULL first and receives the
//       object only on success; on failure nothing stays allocated or open.
//       The path is opened once, through nq_file_open_input, and the decoder
//       is handed that descriptor or stream, never the path: a path that is
//       no regular file (a pipe, a directory, a device) is refused without
//       waiting on a pipe, with the reader's status for a path that does not
//       open (ReaderStatuses::cannot_open below).
//   void nq_<fmt>_delete(T *reader);                  releases it; NULL accepted
//   int32_t nq_<fmt>_num_samples(const T *reader);    samples per channel at the
//                                                     file's own rate that the
//                                                     reads deliver in total
//   int32_t nq_<fmt>_num_channels(const T *reader);   the file's own count
//   int32_t nq_<fmt>_sample_rate(const T *reader);    the file's own rate in Hz
//   nq_status_t nq_<fmt>_read(T *reader, int32_t n, int16_t *pcm);
//       Writes exactly n mono samples, continuing where the previous call
//       stopped. Asking for more than remains, or a decoding failure, is a
//       failure status. n <= 0 writes nothing and succeeds.
//       A reader whose count is the file's own statement (FLAC) learns only
//       while reading that a file cut short holds fewer: the read that meets
//       the early end writes the samples up to it and returns STOP_ITERATION,
//       and from then on num_samples is the number the reads delivered in
//       total. The other readers count by decoding and never return it.
//
// nq_reader_t carries the same six operations with the object type erased, one
// constant record per format (nq_wav_reader, nq_opus_reader, ...), so a caller
// can pick a reader from a table; the audio-file record holds one of them.
//
// On most events every reader reports the same status (a read past the end is
// IO_ERROR, a decoder refusing the stream at open INVALID_STATE, an allocation
// OUT_OF_MEMORY, a stream without samples INVALID_ARGUMENT). On the events of
// nq::ReaderStatuses below they differ, because the formats' own descriptions
// set them apart; the table holds each reader's choice in one place.
#ifndef NQ_IO_READER_H
#define NQ_IO_READER_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef nq_status_t (*nq_reader_init_fn)(const char *path, void **out);
typedef void (*nq_reader_delete_fn)(void *reader);
typedef int32_t (*nq_reader_num_samples_fn)(const void *reader);
typedef int32_t (*nq_reader_num_channels_fn)(const void *reader);
typedef int32_t (*nq_reader_sample_rate_fn)(const void *reader);
typedef nq_status_t (*nq_reader_read_fn)(void *reader, int32_t n, int16_t *pcm);

typedef struct {
    nq_reader_init_fn reader_init;
    nq_reader_delete_fn reader_delete;
    nq_reader_num_samples_fn reader_num_samples;
    nq_reader_num_channels_fn reader_num_channels;
    nq_reader_sample_rate_fn reader_sample_rate;
    nq_reader_read_fn reader_read;
} nq_reader_t;

#ifdef __cplusplus
}

namespace nq {

// Builds a format's nq_reader_t from its six typed operations, e.g.
//   extern "C" const nq_reader_t nq_wav_reader = nq::make_reader<nq_wav_t, nq_wav_init,
//       nq_wav_delete, nq_wav_num_samples, nq_wav_num_channels, nq_wav_sample_rate, nq_wav_read>();
template <class T, nq_status_t (*Init)(const char *, T **), void (*Delete)(T *), int32_t (*NumSamples)(const T *),
          int32_t (*NumChannels)(const T *), int32_t (*SampleRate)(const T *),
          nq_status_t (*Read)(T *, int32_t, int16_t *)>
constexpr nq_reader_t make_reader() {
    return nq_reader_t{
        [](const char *path, void **out) -> nq_status_t {
            T *reader = nullptr;
            nq_status_t status = Init(path, &reader);
            *out = reader;
            return status;
        },
        [](void *reader) { Delete(static_cast<T *>(reader)); },
        [](const void *reader) { return NumSamples(static_cast<const T *>(reader)); },
        [](const void *reader) { return NumChannels(static_cast<const T *>(reader)); },
        [](const void *reader) { return SampleRate(static_cast<const T *>(reader)); },
        [](void *reader, int32_t n, int16_t *pcm) { return Read(static_cast<T *>(reader), n, pcm); },
    };
}

}  // namespace nq

// The accessors, the read and the reader record nq_<fmt>_reader of a format
// whose object nq_<fmt>_t holds count_field (the samples the reads deliver),
// num_channels and sample_rate, and whose read is read_loop(reader, n, pcm,
// step): nq::deliver_samples with a refill for the packet readers (sample.h),
// nq::read_mono with a frame read for the frame readers (frame_reader.h).
#define NQ_READER_OPERATIONS(fmt, count_field, read_loop, step)                                             \
    extern "C" int32_t nq_##fmt##_num_samples(const nq_##fmt##_t *reader) {                                 \
        return static_cast<int32_t>(reader->count_field);                                                   \
    }                                                                                                       \
    extern "C" int32_t nq_##fmt##_num_channels(const nq_##fmt##_t *reader) { return reader->num_channels; } \
    extern "C" int32_t nq_##fmt##_sample_rate(const nq_##fmt##_t *reader) { return reader->sample_rate; }   \
    extern "C" nq_status_t nq_##fmt##_read(nq_##fmt##_t *reader, int32_t n, int16_t *pcm) {                 \
        return read_loop(reader, n, pcm, step);                                                             \
    }                                                                                                       \
    extern "C" const nq_reader_t nq_##fmt##_reader =                                                        \
        nq::make_reader<nq_##fmt##_t, nq_##fmt##_init, nq_##fmt##_delete, nq_##fmt##_num_samples,           \
                        nq_##fmt##_num_channels, nq_##fmt##_sample_rate, nq_##fmt##_read>();

namespace nq {

// The events on which the readers' statuses differ.
struct ReaderStatuses {
    // The path does not open as a regular file the reader's decoder knows.
    nq_status_t cannot_open;
    // The decoder refuses a packet while reading (the counting pass at open
    // reports INVALID_STATE in every reader).
    nq_status_t packet_refused;
    // The stream has more than two channels; SUCCESS: it is read, its first
    // two channels mixed.
    nq_status_t more_than_two_channels;
};

// Each reader's statuses. WebM decodes with the Ogg readers' packet decoders;
// libopus itself refuses an Opus track of more channels when the decoder is
// made.
namespace reader_statuses {
constexpr nq_status_t kIo = NQ_STATUS_IO_ERROR;
constexpr nq_status_t kArgument = NQ_STATUS_INVALID_ARGUMENT;
constexpr nq_status_t kState = NQ_STATUS_INVALID_STATE;
constexpr nq_status_t kAccepted = NQ_STATUS_SUCCESS;
// clang-format off
//                                   cannot_open  packet_refused  more_than_two_channels
constexpr ReaderStatuses kWav        {kArgument,  kIo,            kArgument};
constexpr ReaderStatuses kFlac       {kArgument,  kIo,            kArgument};
constexpr ReaderStatuses kMp3        {kIo,        kIo,            kArgument};
constexpr ReaderStatuses kOpus       {kIo,        kIo,            kArgument};
constexpr ReaderStatuses kVorbis     {kIo,        kState,         kArgument};
constexpr ReaderStatuses kWebmOpus   {kIo,        kIo,            kState};
constexpr ReaderStatuses kWebmVorbis {kIo,        kState,         kAccepted};
// clang-format on
}  // namespace reader_statuses

}  // namespace nq
#endif

#endif
