// Ogg Vorbis reader and the Vorbis packet decoder.
#include "io/vorbis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io/ogg.h"
#include "io/sample.h"

struct nq_vorbis {
    nq_ogg_t *ogg;
    ogg_packet *packet;
    nq_vorbis_state_t vorbis;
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
        return nq_vorbis_state_header(&reader->vorbis, packet);
    }
    if (has_signature(packet)) return NQ_STATUS_SUCCESS;  // headers of a chained stream
    nq_vorbis_state_t *v = &reader->vorbis;
    if (index == 3) {
        const nq_status_t status = nq_vorbis_state_start(v);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    nq_status_t status = submit(v->dsp, v->block, packet);
    if (status != NQ_STATUS_SUCCESS) return status;
    const int32_t n = ready_samples(v->dsp, nullptr);
    vorbis_synthesis_read(v->dsp, n);
    *samples = n;
    return NQ_STATUS_SUCCESS;
}

nq_status_t read_packet(nq_vorbis_t *reader) {
    if (has_signature(reader->packet)) return NQ_STATUS_SUCCESS;
    return nq_vorbis_read_packet(reader->vorbis.dsp, reader->vorbis.block, reader->packet, reader->mono_buffer,
                                 &reader->buffer_count);
}

constexpr auto refill = nq::ogg_refill<nq_vorbis_t, read_packet>;

template <class T>
T *zeroed() {
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

nq_status_t prepare(nq_vorbis_t *reader) {
    reader->mono_buffer = static_cast<int16_t *>(std::calloc(NQ_VORBIS_MAX_FRAMES, sizeof(int16_t)));
    if (!reader->mono_buffer) return NQ_STATUS_OUT_OF_MEMORY;
    return nq_vorbis_state_init(&reader->vorbis);
}

void release(nq_vorbis_t *reader) {
    nq_vorbis_state_clear(&reader->vorbis);
    std::free(reader->mono_buffer);
}

// The stream's rate and channels, and the synthesis back at its start.
nq_status_t finish(nq_vorbis_t *reader) {
    const vorbis_info *info = reader->vorbis.info;
    if (info->channels > 2) return nq::reader_statuses::kVorbis.more_than_two_channels;
    // sample_rate is an int32, while libvorbis keeps any positive 32-bit rate.
    if (info->rate > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    reader->num_channels = info->channels;
    reader->sample_rate = static_cast<int32_t>(info->rate);
    return vorbis_synthesis_restart(reader->vorbis.dsp) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_STATE;
}

}  // namespace

extern "C" nq_status_t nq_vorbis_state_init(nq_vorbis_state_t *state) {
    state->info = zeroed<vorbis_info>();
    if (state->info) vorbis_info_init(state->info);
    state->comment = zeroed<vorbis_comment>();
    if (state->comment) vorbis_comment_init(state->comment);
    state->dsp = zeroed<vorbis_dsp_state>();
    state->block = zeroed<vorbis_block>();
    if (!state->info || !state->comment || !state->dsp || !state->block) return NQ_STATUS_OUT_OF_MEMORY;
    return NQ_STATUS_SUCCESS;
}

extern "C" nq_status_t nq_vorbis_state_header(nq_vorbis_state_t *state, ogg_packet *packet) {
    return vorbis_synthesis_headerin(state->info, state->comment, packet) == 0 ? NQ_STATUS_SUCCESS
                                                                               : NQ_STATUS_INVALID_STATE;
}

extern "C" nq_status_t nq_vorbis_state_start(nq_vorbis_state_t *state) {
    if (vorbis_synthesis_init(state->dsp, state->info) != 0) return NQ_STATUS_INVALID_STATE;
    if (vorbis_block_init(state->dsp, state->block) != 0) return NQ_STATUS_INVALID_STATE;
    return NQ_STATUS_SUCCESS;
}

extern "C" void nq_vorbis_state_clear(nq_vorbis_state_t *state) {
    if (state->block) vorbis_block_clear(state->block);
    std::free(state->block);
    if (state->dsp) vorbis_dsp_clear(state->dsp);
    std::free(state->dsp);
    if (state->comment) vorbis_comment_clear(state->comment);
    std::free(state->comment);
    if (state->info) vorbis_info_clear(state->info);
    std::free(state->info);
    *state = nq_vorbis_state_t{};
}

extern "C" nq_status_t nq_vorbis_read_packet(vorbis_dsp_state *dsp, vorbis_block *block, ogg_packet *packet,
                                             int16_t *mono, int32_t *count) {
    if (submit(dsp, block, packet) != NQ_STATUS_SUCCESS) return nq::reader_statuses::kVorbis.packet_refused;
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
    return nq::ogg_reader_init<nq_vorbis_t, nq_vorbis_delete>(path, out, prepare, count_packet, finish);
}

extern "C" void nq_vorbis_delete(nq_vorbis_t *reader) { nq::ogg_reader_delete(reader, release); }

NQ_READER_OPERATIONS(vorbis, num_samples, nq::deliver_samples, refill)
