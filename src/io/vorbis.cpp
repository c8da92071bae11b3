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
    int64_t link_packet;     // packets of the current link so far, from its identification header
    int64_t first_rate;      // the first link's rate and channel count, which
    int32_t first_channels;  //   every later link must repeat (0: none yet)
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

bool is_id_header(const ogg_packet *packet) { return has_signature(packet) && packet->packet[0] == 1; }

// A new link of a chained stream begins (or the reads begin again): fresh
// synthesis records, so the link decodes with its own set-up from a clean
// state.
nq_status_t start_link(nq_vorbis_t *reader) {
    nq_vorbis_state_clear(&reader->vorbis);
    reader->link_packet = 0;
    return nq_vorbis_state_init(&reader->vorbis);
}

// The first link's rate and channel count are the stream's; a later link
// with others would come out as noise, so the file is refused.
nq_status_t check_link(nq_vorbis_t *reader) {
    const vorbis_info *info = reader->vorbis.info;
    if (reader->first_channels == 0) {
        reader->first_rate = info->rate;
        reader->first_channels = info->channels;
        return NQ_STATUS_SUCCESS;
    }
    return info->rate == reader->first_rate && info->channels == reader->first_channels ? NQ_STATUS_SUCCESS
                                                                                        : NQ_STATUS_INVALID_ARGUMENT;
}

// One packet, in the counting pass (mono null: the samples only counted) or
// in the reads (decoded into mono). A link's packets are numbered from its
// identification header: 0 to 2 are its headers, which must carry the
// signature; 3 sets the synthesis up. A header packet elsewhere is passed
// over, except an identification header, which begins the next link.
nq_status_t take_packet(nq_vorbis_t *reader, ogg_packet *packet, int16_t *mono, int32_t *samples) {
    if (reader->link_packet >= 3 && is_id_header(packet)) {
        const nq_status_t status = start_link(reader);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    const int64_t index = reader->link_packet++;
    nq_vorbis_state_t *v = &reader->vorbis;
    if (index <= 2) {
        if (!has_signature(packet)) return NQ_STATUS_INVALID_ARGUMENT;
        if (index == 0 && vorbis_synthesis_idheader(packet) != 1) return NQ_STATUS_INVALID_ARGUMENT;
        const nq_status_t status = nq_vorbis_state_header(v, packet);
        if (status != NQ_STATUS_SUCCESS || index != 0) return status;
        return check_link(reader);
    }
    if (has_signature(packet)) return NQ_STATUS_SUCCESS;
    if (index == 3) {
        const nq_status_t status = nq_vorbis_state_start(v);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    if (mono) return nq_vorbis_read_packet(v->dsp, v->block, packet, mono, samples);
    const nq_status_t status = submit(v->dsp, v->block, packet);
    if (status != NQ_STATUS_SUCCESS) return status;
    const int32_t n = ready_samples(v->dsp, nullptr);
    vorbis_synthesis_read(v->dsp, n);
    *samples = n;
    return NQ_STATUS_SUCCESS;
}

nq_status_t count_packet(nq_vorbis_t *reader, ogg_packet *packet, int32_t *samples) {
    return take_packet(reader, packet, nullptr, samples);
}

nq_status_t read_packet(nq_vorbis_t *reader) {
    return take_packet(reader, reader->packet, reader->mono_buffer, &reader->buffer_count);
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

// The stream's rate and channels; the reads read the headers again into
// fresh records, as the counting pass did.
nq_status_t finish(nq_vorbis_t *reader) {
    if (reader->first_channels > 2) return nq::reader_statuses::kVorbis.more_than_two_channels;
    // sample_rate is an int32, while libvorbis keeps any positive 32-bit rate.
    if (reader->first_rate > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    reader->num_channels = reader->first_channels;
    reader->sample_rate = static_cast<int32_t>(reader->first_rate);
    // A stream without audio packets never set its synthesis up.
    if (vorbis_synthesis_restart(reader->vorbis.dsp) != 0) return NQ_STATUS_INVALID_STATE;
    return start_link(reader);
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
