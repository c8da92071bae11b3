// Ogg Vorbis reader (reader contract of reader.h) and the Vorbis packet decoder
// that the Ogg and WebM readers share.
#ifndef NQ_IO_VORBIS_H
#define NQ_IO_VORBIS_H

#include <ogg/ogg.h>
#include <stdint.h>
#include <vorbis/codec.h>

#include "io/reader.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room that one decoded Vorbis packet needs in the mono array.
#define NQ_VORBIS_MAX_FRAMES 8192

typedef struct nq_vorbis nq_vorbis_t;

// The libvorbis records that decode one Vorbis stream, in the order they are
// set up: the Ogg and WebM readers hold one each.
typedef struct {
    vorbis_info *info;        // set up with vorbis_info_init
    vorbis_comment *comment;  // set up with vorbis_comment_init
    vorbis_dsp_state *dsp;    // the synthesis state, once the three headers are in
    vorbis_block *block;
} nq_vorbis_state_t;

// Allocates the four records zero-filled and sets up info and comment;
// OUT_OF_MEMORY leaves what was made for nq_vorbis_state_clear.
nq_status_t nq_vorbis_state_init(nq_vorbis_state_t *state);
// Hands one of the three header packets to libvorbis; INVALID_STATE when it
// refuses the packet.
nq_status_t nq_vorbis_state_header(nq_vorbis_state_t *state, ogg_packet *packet);
// Sets up the synthesis from the headers read; INVALID_STATE when libvorbis
// refuses.
nq_status_t nq_vorbis_state_start(nq_vorbis_state_t *state);
// Clears and releases the block, the dsp state, the comment and the info
// record, in that order (the first two refer to the info). Records that were
// never allocated or set up are fine.
void nq_vorbis_state_clear(nq_vorbis_state_t *state);

// Submits one audio packet to the synthesis state and writes the samples it
// completes to mono (at most NQ_VORBIS_MAX_FRAMES): channel 0 for a mono
// stream, otherwise the average of channels 0 and 1, as round(v * 32767) with
// halves away from zero, clamped to int16. The channel count is the stream's
// own (dsp->vi), whatever a container states. INVALID_STATE when libvorbis
// refuses the packet.
nq_status_t nq_vorbis_read_packet(vorbis_dsp_state *dsp, vorbis_block *block, ogg_packet *packet, int16_t *mono,
                                  int32_t *count);

// INVALID_ARGUMENT for a missing "vorbis" signature in the three header slots,
// an identification header libvorbis rejects, or more than 2 channels. A
// chained file's links are each decoded from their own headers and a fresh
// synthesis state; a link whose rate or channel count differs from the
// first's is INVALID_ARGUMENT.
nq_status_t nq_vorbis_init(const char *path, nq_vorbis_t **out);
void nq_vorbis_delete(nq_vorbis_t *reader);
int32_t nq_vorbis_num_samples(const nq_vorbis_t *reader);
int32_t nq_vorbis_num_channels(const nq_vorbis_t *reader);
int32_t nq_vorbis_sample_rate(const nq_vorbis_t *reader);
nq_status_t nq_vorbis_read(nq_vorbis_t *reader, int32_t n, int16_t *pcm);

extern const nq_reader_t nq_vorbis_reader;

#ifdef __cplusplus
}
#endif

#endif
