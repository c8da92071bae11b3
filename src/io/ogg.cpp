// Ogg page reader over libogg.
#include "io/ogg.h"

#include <cstdlib>

#include "io/reader.h"
#include "util/file.h"
#include "util/owned.h"

namespace {
constexpr long kBlockBytes = 4096;
}

extern "C" nq_status_t nq_ogg_init(const char *path, nq_ogg_t **out) {
    *out = nullptr;
    nq::Owned<nq_ogg_t, nq_ogg_delete> ogg(static_cast<nq_ogg_t *>(std::calloc(1, sizeof(nq_ogg_t))));
    if (!ogg) return NQ_STATUS_OUT_OF_MEMORY;
    static_assert(nq::reader_statuses::kOpus.cannot_open == NQ_STATUS_IO_ERROR &&
                  nq::reader_statuses::kVorbis.cannot_open == NQ_STATUS_IO_ERROR);
    if (nq_file_open_input(path, &ogg->file) != NQ_STATUS_SUCCESS) return NQ_STATUS_IO_ERROR;
    // libogg's destroy calls free these records, so they come from calloc.
    ogg->sync = static_cast<ogg_sync_state *>(std::calloc(1, sizeof(ogg_sync_state)));
    ogg->page = static_cast<ogg_page *>(std::calloc(1, sizeof(ogg_page)));
    ogg->stream = static_cast<ogg_stream_state *>(std::calloc(1, sizeof(ogg_stream_state)));
    if (!ogg->sync || !ogg->page || !ogg->stream) return NQ_STATUS_OUT_OF_MEMORY;
    if (ogg_sync_init(ogg->sync) != 0) return NQ_STATUS_INVALID_STATE;
    *out = ogg.release();
    return NQ_STATUS_SUCCESS;
}

extern "C" nq_status_t nq_ogg_read_ogg_page(nq_ogg_t *ogg) {
    while (ogg_sync_pageout(ogg->sync, ogg->page) != 1) {
        char *area = ogg_sync_buffer(ogg->sync, kBlockBytes);
        if (!area) return NQ_STATUS_OUT_OF_MEMORY;
        const size_t got = std::fread(area, 1, kBlockBytes, ogg->file);
        if (got == 0) return NQ_STATUS_IO_ERROR;
        if (ogg_sync_wrote(ogg->sync, static_cast<long>(got)) != 0) return NQ_STATUS_INVALID_STATE;
    }
    if (ogg_page_bos(ogg->page) > 0) {
        // A stream that begins before the one followed has ended runs beside
        // it; taking it for a chained link would hand its packets (video,
        // another codec's headers) to the decoder as sound.
        if (ogg->in_stream) return NQ_STATUS_INVALID_STATE;
        // A new (chained) stream begins: ogg_stream_init would leak the old buffers.
        if (ogg->stream->body_data) ogg_stream_clear(ogg->stream);
        // Its buffers are all it can fail on.
        if (ogg_stream_init(ogg->stream, ogg_page_serialno(ogg->page)) != 0) return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (ogg_stream_pagein(ogg->stream, ogg->page) != 0) return NQ_STATUS_INVALID_STATE;
    ogg->in_stream = ogg_page_eos(ogg->page) == 0;
    return NQ_STATUS_SUCCESS;
}

extern "C" int32_t nq_ogg_stream_packetout(nq_ogg_t *ogg, ogg_packet *packet) {
    return ogg_stream_packetout(ogg->stream, packet);
}

extern "C" nq_status_t nq_ogg_reset(nq_ogg_t *ogg) {
    ogg_sync_reset(ogg->sync);
    if (ogg_stream_reset(ogg->stream) != 0) return NQ_STATUS_INVALID_STATE;
    ogg->in_stream = 0;
    std::rewind(ogg->file);
    return nq_ogg_read_ogg_page(ogg);
}

extern "C" void nq_ogg_delete(nq_ogg_t *ogg) {
    if (!ogg) return;
    if (ogg->sync) ogg_sync_destroy(ogg->sync);
    std::free(ogg->page);
    if (ogg->stream) ogg_stream_destroy(ogg->stream);
    if (ogg->file) std::fclose(ogg->file);
    std::free(ogg);
}
