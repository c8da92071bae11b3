// The packets of an Ogg file and pages made of packets, cut and made with
// libogg itself, for tests that build or damage Ogg streams packet by packet.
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

// The pages of a logical stream holding the packets: packets [0, alone) each
// on a page of their own, the rest together on pages of up to 64 KiB. The
// packets' numbers and granule positions are their indices.
inline std::vector<Bytes> ogg_pages(const std::vector<Bytes> &packets, int serial, size_t alone) {
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    std::vector<Bytes> pages;
    const auto take = [&](bool whole) {
        ogg_page page;
        while ((whole ? ogg_stream_flush_fill(&stream, &page, 65536) : ogg_stream_flush(&stream, &page)) != 0) {
            Bytes bytes(page.header, page.header + page.header_len);
            bytes.insert(bytes.end(), page.body, page.body + page.body_len);
            pages.push_back(bytes);
        }
    };
    for (size_t i = 0; i < packets.size(); i++) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char *>(packets[i].data());
        packet.bytes = static_cast<long>(packets[i].size());
        packet.b_o_s = i == 0;
        packet.e_o_s = i + 1 == packets.size();
        packet.granulepos = static_cast<ogg_int64_t>(i);
        packet.packetno = static_cast<ogg_int64_t>(i);
        ogg_stream_packetin(&stream, &packet);
        if (i < alone) take(false);
    }
    take(true);
    ogg_stream_clear(&stream);
    return pages;
}

}  // namespace nq_test

#endif
