// Ogg Vorbis reader and the Vorbis packet decoder.
#include "io/vorbis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io/ogg.h"
#include "io/sample.h"
#include "util/owned.h"

struct nq_vorbis {
    nq_ogg_t *ogg;
    ogg_packet *packet;
    vorbis_info *info;
    vorbis_comment *comment;
    vorbis_dsp_state *dsp;
    vorbis_block *block;
    int16_t *mono_buffer;  // NQ_VORBIS_MAX_FRAMES
    int32_t sample_rate;
    int32_t num_channels;
    int32_t buffer_offset;
    int32_t buffer_count;
    int32_t num_samples;
    int32_t num_delivered;
    int64_t packet_index;  // packets seen by the counting pass
};

namespace {

bool has_signature(const ogg_packet *packet) {
    return packet->bytes >= 7 && std::memcmp(packet->packet + 1, "vorbis", 6) == 0;
}

nq_status_t submit(vorbis_dsp_state *dsp, vorbis_block *block, ogg_packet *packet) {
    if (vorbis_synthesis(block, packet) != 0) return NQ_STATUS_INVALID_STATE;
    if (vorbis_synthesis_blockin(dsp, block) != 0) return NQ_STATUS_INVALID_STATE;
    return NQ_STATUS_SUCCESS;
}

// Samples ready in the synthesis state, never more than one mono array holds.
int32_t ready_samples(vorbis_dsp_state *dsp, float ***channels) {
    const int n = vorbis_synthesis_pcmout(dsp, channels);
    return std::clamp(n, 0, NQ_VORBIS_MAX_FRAMES);
}

nq_status_t count_packet(nq_vorbis_t *reader, ogg_packet *packet, int32_t *samples) {
    const int64_t index = reader->packet_index++;
    if (index <= 2) {
        if (!has_signature(packet)) return NQ_STATUS_INVALID_ARGUMENT;
        if (index == 0 && vorbis_synthesis_idheader(packet) != 1) return NQ_STATUS_INVALID_ARGUMENT;
        if (vorbis_synthesis_headerin(reader->info, reader->comment, packet) != 0) return NQ_STATUS_INVALID_STATE;
        return NQ_STATUS_SUCCESS;
    }
    if (has_signature(packet)) return NQ_STATUS_SUCCESS;  // headers of a chained stream
    if (index == 3) {
        if (vorbis_synthesis_init(reader->dsp, reader->info) != 0) return NQ_STATUS_INVALID_STATE;
        vorbis_block_init(reader->dsp, reader->block);
    }
    nq_status_t status = submit(reader->dsp, reader->block, packet);
    if (status != NQ_STATUS_SUCCESS) return status;
    const int32_t n = ready_samples(reader->dsp, nullptr);
    vorbis_synthesis_read(reader->dsp, n);
    *samples = n;
    return NQ_STATUS_SUCCESS;
}

nq_status_t refill(nq_vorbis_t *reader) {
    if (nq_ogg_stream_packetout(reader->ogg, reader->packet) != 1) return nq_ogg_read_ogg_page(reader->ogg);
    if (has_signature(reader->packet)) return NQ_STATUS_SUCCESS;
    return nq_vorbis_read_packet(reader->dsp, reader->block, reader->packet, reader->mono_buffer,
                                 &reader->buffer_count);
}

template <class T>
T *zeroed() {
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

}  // namespace

extern "C" nq_status_t nq_vorbis_read_packet(vorbis_dsp_state *dsp, vorbis_block *block, ogg_packet *packet,
                                             int16_t *mono, int32_t *count) {
    nq_status_t status = submit(dsp, block, packet);
    if (status != NQ_STATUS_SUCCESS) return status;
    float **pcm = nullptr;
    const int32_t n = ready_samples(dsp, &pcm);
    // The stream's own channel count says how many arrays libvorbis handed out.
    if (dsp->vi->channels == 1) {
        for (int32_t i = 0; i < n; i++) mono[i] = nq_sample_from_float(pcm[0][i]);
    } else {
        for (int32_t i = 0; i < n; i++) mono[i] = nq_sample_from_float((pcm[0][i] + pcm[1][i]) * 0.5f);
    }
    vorbis_synthesis_read(dsp, n);
    *count = n;
    return NQ_STATUS_SUCCESS;
}

extern "C" nq_status_t nq_vorbis_init(const char *path, nq_vorbis_t **out) {
    *out = nullptr;
    nq::Owned<nq_vorbis_t, nq_vorbis_delete> reader(zeroed<nq_vorbis_t>());
    if (!reader) return NQ_STATUS_OUT_OF_MEMORY;
    nq_vorbis_t *r = reader.get();
    nq_status_t status = nq_ogg_init(path, &r->ogg);
    if (status != NQ_STATUS_SUCCESS) return status;
    r->packet = zeroed<ogg_packet>();
    r->info = zeroed<vorbis_info>();
    if (r->info) vorbis_info_init(r->info);
    r->comment = zeroed<vorbis_comment>();
    if (r->comment) vorbis_comment_init(r->comment);
    r->dsp = zeroed<vorbis_dsp_state>();
    r->block = zeroed<vorbis_block>();
    r->mono_buffer = static_cast<int16_t *>(std::calloc(NQ_VORBIS_MAX_FRAMES, sizeof(int16_t)));
    if (!r->packet || !r->info || !r->comment || !r->dsp || !r->block || !r->mono_buffer) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }

    status = nq::ogg_count_samples(r->ogg, r->packet, &r->num_samples, [r](ogg_packet *packet, int32_t *samples) {
        return count_packet(r, packet, samples);
    });
    if (status != NQ_STATUS_SUCCESS) return status;
    if (r->info->channels > 2) return NQ_STATUS_INVALID_ARGUMENT;
    // sample_rate is an int32, while libvorbis keeps any positive 32-bit rate.
    if (r->info->rate > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    r->num_channels = r->info->channels;
    r->sample_rate = static_cast<int32_t>(r->info->rate);

    if (vorbis_synthesis_restart(r->dsp) != 0) return NQ_STATUS_INVALID_STATE;
    if (r->num_samples == 0) return NQ_STATUS_INVALID_ARGUMENT;
    *out = reader.release();
    return NQ_STATUS_SUCCESS;
}

extern "C" void nq_vorbis_delete(nq_vorbis_t *reader) {
    if (!reader) return;
    nq_ogg_delete(reader->ogg);
    std::free(reader->packet);
    // The block and dsp state refer to the info record: clear them first.
    if (reader->block) vorbis_block_clear(reader->block);
    std::free(reader->block);
    if (reader->dsp) vorbis_dsp_clear(reader->dsp);
    std::free(reader->dsp);
    if (reader->comment) vorbis_comment_clear(reader->comment);
    std::free(reader->comment);
    if (reader->info) vorbis_info_clear(reader->info);
    std::free(reader->info);
    std::free(reader->mono_buffer);
    std::free(reader);
}

NQ_PACKET_READER_OPERATIONS(vorbis)
