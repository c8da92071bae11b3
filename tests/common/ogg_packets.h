// The packets of an Ogg file, cut out with libogg itself, for tests that
// build or damage Ogg streams packet by packet.
#ifndef NQ_TESTS_COMMON_OGG_PACKETS_H
#define NQ_TESTS_COMMON_OGG_PACKETS_H

#include <ogg/ogg.h>

#include <cstring>
#include <vector>

#include "bytes.h"

namespace nq_test {

// The packets of the first logical stream of an Ogg file.
inline std::vector<Bytes> packets_of(const Bytes &file) {
    ogg_sync_state sync;
    ogg_stream_state stream;
    ogg_page page;
    ogg_packet packet;
    ogg_sync_init(&sync);
    char *area = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
    std::memcpy(area, file.data(), file.size());
    ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    std::vector<Bytes> packets;
    bool started = false;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!started) ogg_stream_init(&stream, ogg_page_serialno(&page));
        started = true;
        if (ogg_stream_pagein(&stream, &page) != 0) continue;
        while (ogg_stream_packetout(&stream, &packet) == 1)
            packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
    if (started) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return packets;
}

}  // namespace nq_test

#endif
