// The Vorbis packet decoder that the Ogg and WebM readers share. The input is
// packets, each led by a 16-bit little-endian length and held in a buffer of
// exactly its size: the three headers, as the WebM reader takes them from a
// track's private data, then audio packets.
#include <vorbis/codec.h>

#include <vector>

#include "common/bytes.h"
#include "fuzz_input.h"
#include "io/vorbis.h"

namespace {

struct Packet {
    explicit Packet(nq_fuzz::Input piece, long number) : bytes(nq_test::Bytes(piece.begin(), piece.end())) {
        packet.packet = bytes.data.get();
        packet.bytes = static_cast<long>(bytes.size);
        packet.b_o_s = number == 0;
        packet.packetno = number;
    }
    nq_test::Exact bytes;
    ogg_packet packet{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto pieces = nq_fuzz::length_prefixed({data, size});
    if (pieces.size() < 3) return -1;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool headers = true;
    for (long j = 0; j < 3 && headers; ++j) {
        Packet header(pieces[j], j);
        headers = vorbis_synthesis_headerin(&info, &comment, &header.packet) == 0;
    }
    vorbis_dsp_state dsp;
    vorbis_block block;
    if (headers && vorbis_synthesis_init(&dsp, &info) == 0) {
        if (vorbis_block_init(&dsp, &block) == 0) {
            std::vector<int16_t> mono(NQ_VORBIS_MAX_FRAMES);
            for (size_t k = 3; k < pieces.size(); ++k) {
                Packet audio(pieces[k], static_cast<long>(k));
                int32_t count = -1;
                if (nq_vorbis_read_packet(&dsp, &block, &audio.packet, mono.data(), &count) == NQ_STATUS_SUCCESS) {
                    NQ_FUZZ_CHECK(count >= 0 && count <= NQ_VORBIS_MAX_FRAMES);
                }
            }
            vorbis_block_clear(&block);
        }
        vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return 0;
}
