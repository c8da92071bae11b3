// Ogg page reader: pulls a file through libogg's sync layer in blocks of 4096
// bytes and feeds whole pages to one logical stream, re-initialised on every
// beginning-of-stream page (so chained streams follow one another).
#ifndef NQ_IO_OGG_H
#define NQ_IO_OGG_H

#include <ogg/ogg.h>
#include <stdint.h>
#include <stdio.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    FILE *file;
    ogg_sync_state *sync;
    ogg_page *page;
    ogg_stream_state *stream;
} nq_ogg_t;

// IO_ERROR when the file cannot be opened; INVALID_STATE when libogg refuses
// the sync state.
nq_status_t nq_ogg_init(const char *path, nq_ogg_t **out);
// Feeds one more page into the stream. IO_ERROR at the end of the file or on a
// read error (ferror on the file tells them apart); INVALID_STATE for a page of
// another logical stream or a state libogg refuses.
nq_status_t nq_ogg_read_ogg_page(nq_ogg_t *ogg);
// ogg_stream_packetout on the stream: 1 when a packet was taken.
int32_t nq_ogg_stream_packetout(nq_ogg_t *ogg, ogg_packet *packet);
// Back at the start of the file with the first page fed.
nq_status_t nq_ogg_reset(nq_ogg_t *ogg);
void nq_ogg_delete(nq_ogg_t *ogg);

#ifdef __cplusplus
}

namespace nq {

// The counting pass of the Ogg readers: feeds the file page by page and hands
// every packet to on_packet(packet, &samples), which returns a status and the
// samples that the packet yields. The end of the file or a page of another
// logical stream ends the pass; a read error is IO_ERROR, a failure of
// on_packet is returned, and more than INT32_MAX samples are INVALID_ARGUMENT.
// On success the file is rewound (the first page fed again) and the packet
// record cleared, ready for the reads.
template <class OnPacket>
nq_status_t ogg_count_samples(nq_ogg_t *ogg, ogg_packet *packet, int32_t *num_samples, OnPacket on_packet) {
    int64_t total = 0;
    for (;;) {
        nq_status_t status = nq_ogg_read_ogg_page(ogg);
        if (status != NQ_STATUS_SUCCESS) {
            if (status == NQ_STATUS_IO_ERROR && ferror(ogg->file)) return NQ_STATUS_IO_ERROR;
            break;
        }
        while (nq_ogg_stream_packetout(ogg, packet) == 1) {
            int32_t samples = 0;
            status = on_packet(packet, &samples);
            if (status != NQ_STATUS_SUCCESS) return status;
            total += samples;
            if (total > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
        }
    }
    *num_samples = static_cast<int32_t>(total);
    *packet = ogg_packet{};
    return nq_ogg_reset(ogg);
}

}  // namespace nq
#endif

#endif
