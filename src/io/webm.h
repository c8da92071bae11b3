// WebM reader (reader contract of reader.h): the first audio track coded in
// Vorbis or Opus, decoded with the packet decoders shared with the Ogg readers
// and delivered as mono 16-bit samples at the track's own rate (an Opus track
// at nq_opus_decoding_rate of it).
//
// The file is parsed once at open with libwebm's streaming parser; the parse
// keeps the byte offset and size of every frame of the chosen track, in file
// order. The frames are then decoded once to count the samples and, from a
// fresh decoder state, a second time while they are read, so the reads deliver
// exactly the counted samples.
#ifndef NQ_IO_WEBM_H
#define NQ_IO_WEBM_H

#include <ogg/ogg.h>
#include <opus.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "io/reader.h"
#include "io/vorbis.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Codec of the chosen track, from its track entry's CodecID: 1 for
// "A_VORBIS", 3 for "A_OPUS".
#define NQ_WEBM_CODEC_VORBIS 1
#define NQ_WEBM_CODEC_OPUS 3

// Room for the decoded samples of one frame, and for the Opus decoder's
// interleaved output.
#define NQ_WEBM_MONO_BUFFER_SIZE 8192
#define NQ_WEBM_DECODE_BUFFER_SIZE 16384

// The frames of the chosen track found by the parse (kept inside webm.cpp).
typedef struct nq_webm_index nq_webm_index_t;

typedef struct nq_webm {
    FILE *file;                // owned; the callbacks below read through it
    int64_t file_size;         // bytes in the file when it was opened
    nq_webm_index_t *context;  // owned
    uint32_t track;            // chosen track, numbered from 0 in file order
    int32_t codec;             // NQ_WEBM_CODEC_VORBIS or NQ_WEBM_CODEC_OPUS
    OpusDecoder *decoder;      // owned; Opus tracks only
    nq_vorbis_state_t vorbis;  // owned; set up for Vorbis tracks only
    ogg_packet *frame_packet;  // owned; carries one frame to the decoders
    uint8_t *frame_data;       // owned; room for the largest frame
    int16_t *mono_buffer;      // owned, NQ_WEBM_MONO_BUFFER_SIZE samples
    int16_t *decode_buffer;    // owned, NQ_WEBM_DECODE_BUFFER_SIZE samples
    int32_t num_samples;       // counted at open
    int32_t num_channels;      // the track's channel count
    int32_t sample_rate;       // the track's sampling frequency, floored; Opus: the decoding rate
    uint32_t frame_index;      // next frame to decode
    int32_t buffer_offset;     // samples of mono_buffer not yet delivered:
    int32_t buffer_count;      //   where they start and how many
    int32_t num_delivered;     // samples delivered by reads so far
} nq_webm_t;

// File callbacks under the parser; user_data is the reader object, whose file
// they use.
// 1 when all length bytes were read; otherwise 0 when the file is at its end,
// -1 on any other shortfall (a read error).
int nq_webm_read_callback(void *buffer, size_t length, void *user_data);
// Repositions the file: whence 1 from the current position, 2 from the end,
// any other value from the start. 0 on success, -1 on failure.
int nq_webm_seek_callback(int64_t offset, int whence, void *user_data);
// The file's current position.
int64_t nq_webm_tell_callback(void *user_data);

// IO_ERROR when the file cannot be opened or read; INVALID_STATE when it does
// not begin with the EBML magic or cannot be parsed up to its tracks, and when
// a decoder refuses the track; INVALID_ARGUMENT when no audio track is coded in
// Vorbis or Opus, a Vorbis track's private data is not three headers, the
// sampling frequency is not a finite value in 1 ... 2^31 - 1, or the track
// yields no samples or more than 2^31 - 1.
nq_status_t nq_webm_init(const char *path, nq_webm_t **out);
void nq_webm_delete(nq_webm_t *reader);
int32_t nq_webm_num_samples(const nq_webm_t *reader);
int32_t nq_webm_num_channels(const nq_webm_t *reader);
int32_t nq_webm_sample_rate(const nq_webm_t *reader);
// IO_ERROR when more samples are asked than remain, a frame cannot be read
// again, or an Opus frame fails to decode; INVALID_STATE when a Vorbis frame
// does.
nq_status_t nq_webm_read(nq_webm_t *reader, int32_t n, int16_t *pcm);

extern const nq_reader_t nq_webm_reader;

#ifdef __cplusplus
}
#endif

#endif
