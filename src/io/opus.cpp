// Ogg Opus reader and the Opus packet decoder.
#include "io/opus.h"

#include <cstdlib>
#include <cstring>

#include "io/ogg.h"
#include "io/sample.h"
#include "util/cursor.h"

// The Ogg Opus reader's record. mono_buffer holds the mono frames of the last decoded packet,
// buffer_count of them. decode_buffer holds that packet's interleaved output before the mix.
struct nq_opus {
    nq_ogg_t *ogg;
    ogg_packet *packet;
    OpusDecoder *decoder;
    int16_t *mono_buffer;    // NQ_OPUS_MAX_FRAMES
    int16_t *decode_buffer;  // 2 * NQ_OPUS_MAX_FRAMES
    int32_t sample_rate;
    int32_t num_channels;
    int32_t buffer_offset;
    int32_t buffer_count;
    int32_t num_samples;
    int32_t num_delivered;
};

namespace {

// Shortest identification header: magic, version, channels, pre-skip, input
// rate, output gain, mapping family.
constexpr long kIdHeaderBytes = 19;

bool starts_with_opus(const ogg_packet *packet) {
    return packet->bytes >= 4 && std::memcmp(packet->packet, "Opus", 4) == 0;
}

bool is_id_header(const ogg_packet *packet) {
    return starts_with_opus(packet) && packet->bytes >= 5 && packet->packet[4] == 'H';
}

nq_status_t renew_decoder(nq_opus_t *reader) {
    return nq_opus_decoder_renew(&reader->decoder, reader->sample_rate, reader->num_channels);
}

// Reads the channel count at byte 9 and the stated rate at bytes 12 to 15, passing over the 8-byte
// magic, the version and the 2-byte pre-skip. A header shorter than 19 bytes is refused before any
// read.
nq_status_t read_id_header(nq_opus_t *reader, const ogg_packet *packet) {
    if (packet->bytes < kIdHeaderBytes) return NQ_STATUS_INVALID_ARGUMENT;
    nq_cursor_t cursor = nq_cursor_make(packet->packet, static_cast<size_t>(packet->bytes));
    uint8_t channels = 0;
    uint32_t rate = 0;
    nq_cursor_skip(&cursor, 9);
    nq_cursor_read_u8(&cursor, &channels);
    nq_cursor_skip(&cursor, 2);
    nq_cursor_read_u32(&cursor, &rate);
    if (channels > 2) return nq::reader_statuses::kOpus.more_than_two_channels;
    // A later link of a chained stream must decode like the first: the reader
    // has one rate and one channel count. Each link starts a fresh decoder, in
    // the counting pass and in the reads alike.
    const int32_t decoding_rate = nq_opus_decoding_rate(rate);
    // A decoder already exists only when an earlier link's header was read. A second link stating
    // 44100 Hz decodes at 48000 and passes after a 48000 Hz first link, while one stating 16000 Hz
    // is refused.
    if (reader->decoder && (channels != reader->num_channels || decoding_rate != reader->sample_rate)) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    reader->num_channels = channels;
    reader->sample_rate = decoding_rate;
    return renew_decoder(reader);
}

// Header packets leave *samples at the caller's 0. An audio packet counts the frames per channel
// that it decodes to. Audio that comes before any identification header has no decoder and is
// INVALID_STATE.
nq_status_t count_packet(nq_opus_t *reader, ogg_packet *packet, int32_t *samples) {
    if (is_id_header(packet)) return read_id_header(reader, packet);
    if (starts_with_opus(packet)) return NQ_STATUS_SUCCESS;
    if (!reader->decoder) return NQ_STATUS_INVALID_STATE;
    const int n = opus_decode(reader->decoder, packet->packet, static_cast<opus_int32>(packet->bytes),
                              reader->decode_buffer, NQ_OPUS_MAX_FRAMES, 0);
    if (n < 0) return NQ_STATUS_INVALID_STATE;
    *samples = n;
    return NQ_STATUS_SUCCESS;
}

// Takes the packet that ogg_refill has just pulled out. An identification header renews the
// decoder for its link, as in the counting pass, and other headers pass without output.
nq_status_t read_packet(nq_opus_t *reader) {
    if (is_id_header(reader->packet)) return read_id_header(reader, reader->packet);
    if (starts_with_opus(reader->packet)) return NQ_STATUS_SUCCESS;
    return nq_opus_read_packet(reader->decoder, reader->packet, reader->num_channels, reader->mono_buffer,
                               reader->decode_buffer, &reader->buffer_count);
}

constexpr auto refill = nq::ogg_refill<nq_opus_t, read_packet>;

// decode_buffer has twice the room of mono_buffer because a stereo packet decodes to two
// interleaved values per frame.
nq_status_t prepare(nq_opus_t *reader) {
    reader->mono_buffer = static_cast<int16_t *>(std::calloc(NQ_OPUS_MAX_FRAMES, sizeof(int16_t)));
    reader->decode_buffer = static_cast<int16_t *>(std::calloc(2 * NQ_OPUS_MAX_FRAMES, sizeof(int16_t)));
    return reader->mono_buffer && reader->decode_buffer ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
}

// Releases only the codec's own records; ogg_reader_delete frees the page reader, the packet and
// the record itself.
void release(nq_opus_t *reader) {
    if (reader->decoder) opus_decoder_destroy(reader->decoder);
    std::free(reader->mono_buffer);
    std::free(reader->decode_buffer);
}

// The reads decode from a fresh state, as the counting pass did.
nq_status_t finish(nq_opus_t *reader) { return renew_decoder(reader); }

}  // namespace

extern "C" int32_t nq_opus_decoding_rate(int64_t stated_rate) {
    // Below 16000 Hz the engine would need an upsampler; libopus gives the
    // same stream at 16000 Hz itself.
    if (stated_rate > 0 && stated_rate < nq_sample_rate()) return nq_sample_rate();
    // A stated rate that matches none of these, 44100 for instance, falls through to 48000.
    for (const int32_t rate : {16000, 24000, 48000}) {
        if (stated_rate == rate) return rate;
    }
    return 48000;
}

extern "C" nq_status_t nq_opus_decoder_renew(OpusDecoder **decoder, int32_t sample_rate, int32_t channels) {
    // The old decoder is destroyed first. On failure *decoder is left null, so a later renew or
    // release never destroys it twice.
    if (*decoder) opus_decoder_destroy(*decoder);
    int error = OPUS_OK;
    *decoder = opus_decoder_create(sample_rate, channels, &error);
    if (error < 0 || !*decoder) {
        if (*decoder) opus_decoder_destroy(*decoder);
        *decoder = nullptr;
        return error == OPUS_ALLOC_FAIL ? NQ_STATUS_OUT_OF_MEMORY : NQ_STATUS_INVALID_STATE;
    }
    return NQ_STATUS_SUCCESS;
}

// n is a count of frames per channel, so scratch takes n times channels values and mono takes n.
extern "C" nq_status_t nq_opus_read_packet(OpusDecoder *decoder, const ogg_packet *packet, int32_t channels,
                                           int16_t *mono, int16_t *scratch, int32_t *count) {
    const int n =
        opus_decode(decoder, packet->packet, static_cast<opus_int32>(packet->bytes), scratch, NQ_OPUS_MAX_FRAMES, 0);
    if (n < 0) return nq::reader_statuses::kOpus.packet_refused;
    if (channels == 1) {
        std::memcpy(mono, scratch, sizeof(int16_t) * n);
    } else {
        nq_sample_mix_stereo(scratch, n, mono);
    }
    *count = n;
    return NQ_STATUS_SUCCESS;
}

// The order is prepare for the buffers, then the counting pass through count_packet, then finish.
// Finish gives the reads a fresh decoder, because counting consumed the one the last header made.
extern "C" nq_status_t nq_opus_init(const char *path, nq_opus_t **out) {
    return nq::ogg_reader_init<nq_opus_t, nq_opus_delete>(path, out, prepare, count_packet, finish);
}

extern "C" void nq_opus_delete(nq_opus_t *reader) { nq::ogg_reader_delete(reader, release); }

NQ_READER_OPERATIONS(opus, num_samples, nq::deliver_samples, refill)
