// The Opus packet decoder that the Ogg and WebM readers share. The first byte
// picks the decoder's rate (one of the five, by its value modulo 5) and channel
// count (1 + bit 3); the rest is packets, each led by a 16-bit little-endian
// length and held in a buffer of exactly its size (the first 32 of them).
#include <opus.h>

#include <vector>

#include "common/bytes.h"
#include "fuzz_input.h"
#include "io/opus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    static constexpr int32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
    const int32_t rate = kRates[data[0] % 5];
    const int32_t channels = 1 + ((data[0] >> 3) & 1);
    int error = OPUS_OK;
    OpusDecoder *decoder = opus_decoder_create(rate, channels, &error);
    NQ_FUZZ_CHECK(decoder != nullptr && error == OPUS_OK);
    std::vector<int16_t> mono(NQ_OPUS_MAX_FRAMES);
    std::vector<int16_t> scratch(2 * NQ_OPUS_MAX_FRAMES);
    // An empty packet asks for 120 ms of concealment, which takes long: a
    // few dozen packets show all the decoder does.
    auto pieces = nq_fuzz::length_prefixed(nq_fuzz::Input(data, size).subspan(1));
    if (pieces.size() > 32) pieces.resize(32);
    for (const auto piece : pieces) {
        const nq_test::Exact bytes(nq_test::Bytes(piece.begin(), piece.end()));
        ogg_packet packet{};
        packet.packet = bytes.data.get();
        packet.bytes = static_cast<long>(bytes.size);
        int32_t count = -1;
        if (nq_opus_read_packet(decoder, &packet, channels, mono.data(), scratch.data(), &count) == NQ_STATUS_SUCCESS) {
            NQ_FUZZ_CHECK(count >= 0 && count <= NQ_OPUS_MAX_FRAMES);
        }
    }
    opus_decoder_destroy(decoder);
    return 0;
}
