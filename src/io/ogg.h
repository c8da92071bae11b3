// Ogg page reader: pulls a file through libogg's sync layer in blocks of 4096
// bytes and feeds whole pages to one logical stream, re-initialised on a
// beginning-of-stream page that follows the end of the stream before it (so
// chained streams follow one another). A stream that begins while another
// goes on is multiplexed beside it, not chained after it: its first page is
// a page of another logical stream like any other.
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
    // A stream has begun and its last page has not come yet.
    int32_t in_stream;
} nq_ogg_t;

// IO_ERROR when the file cannot be opened or is no regular file
// (nq_file_open_input); INVALID_STATE when libogg refuses
// the sync state.
nq_status_t nq_ogg_init(const char *path, nq_ogg_t **out);
// Feeds one more page into the stream. IO_ERROR at the end of the file or on a
// read error (ferror on the file tells them apart); OUT_OF_MEMORY when libogg
// cannot grow its buffer or make a new stream's state; INVALID_STATE for a
// page of another logical stream or a state libogg refuses.
nq_status_t nq_ogg_read_ogg_page(nq_ogg_t *ogg);
// ogg_stream_packetout on the stream: 1 when a packet was taken.
int32_t nq_ogg_stream_packetout(nq_ogg_t *ogg, ogg_packet *packet);
// Back at the start of the file with the first page fed.
nq_status_t nq_ogg_reset(nq_ogg_t *ogg);
void nq_ogg_delete(nq_ogg_t *ogg);

#ifdef __cplusplus
}

#include <cstdlib>

#include "util/owned.h"

namespace nq {

// The counting pass of the Ogg readers: feeds the file page by page and hands
// every packet to on_packet(packet, &samples), which returns a status and the
// samples that the packet yields. The end of the file or a page of another
// logical stream ends the pass; a read error is IO_ERROR, OUT_OF_MEMORY is
// returned, a failure of on_packet is returned, and more than INT32_MAX samples are INVALID_ARGUMENT.
// On success the file is rewound (the first page fed again) and the packet
// record cleared, ready for the reads.
template <class OnPacket>
nq_status_t ogg_count_samples(nq_ogg_t *ogg, ogg_packet *packet, int32_t *num_samples, OnPacket on_packet) {
    int64_t total = 0;
    for (;;) {
        nq_status_t status = nq_ogg_read_ogg_page(ogg);
        if (status != NQ_STATUS_SUCCESS) {
            if (status == NQ_STATUS_IO_ERROR && ferror(ogg->file)) return NQ_STATUS_IO_ERROR;
            // Running out of memory is no end of the stream.
            if (status == NQ_STATUS_OUT_OF_MEMORY) return status;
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

// Opens an Ogg reader T, a record with the fields ogg, packet and num_samples
// that Delete releases: the page reader on the path, the packet record, then
// prepare(reader) for the codec's own records; the counting pass, every packet
// going to count(reader, packet, &samples); then finish(reader), which checks
// what the headers said and sets the decoder up afresh for the reads. A stream
// without samples is INVALID_ARGUMENT. Every failure releases everything.
template <class T, void (*Delete)(T *)>
nq_status_t ogg_reader_init(const char *path, T **out, nq_status_t (*prepare)(T *),
                            nq_status_t (*count)(T *, ogg_packet *, int32_t *), nq_status_t (*finish)(T *)) {
    *out = nullptr;
    nq::Owned<T, Delete> reader(static_cast<T *>(std::calloc(1, sizeof(T))));
    if (!reader) return NQ_STATUS_OUT_OF_MEMORY;
    T *r = reader.get();
    nq_status_t status = nq_ogg_init(path, &r->ogg);
    if (status != NQ_STATUS_SUCCESS) return status;
    r->packet = static_cast<ogg_packet *>(std::calloc(1, sizeof(ogg_packet)));
    if (!r->packet) return NQ_STATUS_OUT_OF_MEMORY;
    status = prepare(r);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = ogg_count_samples(r->ogg, r->packet, &r->num_samples,
                               [r, count](ogg_packet *packet, int32_t *samples) { return count(r, packet, samples); });
    if (status != NQ_STATUS_SUCCESS) return status;
    status = finish(r);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (r->num_samples == 0) return NQ_STATUS_INVALID_ARGUMENT;
    *out = reader.release();
    return NQ_STATUS_SUCCESS;
}

// Releases an Ogg reader T made by ogg_reader_init (null accepted): the page
// reader (closing the file), the packet record, what prepare made (through
// release), then the record.
template <class T>
void ogg_reader_delete(T *reader, void (*release)(T *)) {
    if (!reader) return;
    nq_ogg_delete(reader->ogg);
    std::free(reader->packet);
    release(reader);
    std::free(reader);
}

// One step of the reads of an Ogg reader T (fields ogg, packet and
// buffer_count): the next packet of the stream goes to read(reader), which
// decodes it into the reader's samples or passes over a header; when the
// stream holds no whole packet, one more page is fed instead.
template <class T, nq_status_t (*Read)(T *)>
nq_status_t ogg_refill(T *reader) {
    if (nq_ogg_stream_packetout(reader->ogg, reader->packet) != 1) return nq_ogg_read_ogg_page(reader->ogg);
    return Read(reader);
}

}  // namespace nq
#endif

#endif
