// Builds small WebM files in memory for the WebM tests and benchmark: an EBML
// header, a segment with one track list and clusters of blocks, with the
// frame lacings a muxer may choose. Frames come from libopus's encoder, so the
// files decode like real ones.
#ifndef NQ_TESTS_IO_WEBM_BUILDER_H
#define NQ_TESTS_IO_WEBM_BUILDER_H

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

namespace webm_builder {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes *out, const Bytes &bytes) { out->insert(out->end(), bytes.begin(), bytes.end()); }

// An element with its id (as written, 1 to 4 bytes) and an 8-byte size.
inline Bytes element(uint32_t id, const Bytes &body) {
    Bytes out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t byte = static_cast<uint8_t>(id >> shift);
        if (byte != 0 || started) {
            out.push_back(byte);
            started = true;
        }
    }
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
    append(&out, body);
    return out;
}

inline Bytes uint_element(uint32_t id, uint64_t value) {
    Bytes body;
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(value >> shift));
    return element(id, body);
}

inline Bytes float_element(uint32_t id, double value) {
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    __builtin_memcpy(&bits, &value, sizeof bits);
    Bytes body;
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(bits >> shift));
    return element(id, body);
}

inline Bytes string_element(uint32_t id, const std::string &text) {
    return element(id, Bytes(text.begin(), text.end()));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) append(&out, part);
    return out;
}

// With one-byte sizes, as muxers write it, so that the DocType "webm" lies at
// byte 24 where format recognition looks for it.
inline Bytes ebml_header() {
    return Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81,
                 0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84,
                 'w',  'e',  'b',  'm',  0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02};
}

struct Track {
    uint64_t number;
    uint64_t type;  // 1 video, 2 audio
    std::string codec_id;
    double sampling_frequency;
    uint64_t channels;
    Bytes codec_private;
};

inline Bytes track_entry(const Track &track) {
    Bytes body = concat({uint_element(0xD7, track.number), uint_element(0x73C5, track.number),
                         uint_element(0x83, track.type), string_element(0x86, track.codec_id)});
    if (!track.codec_private.empty()) append(&body, element(0x63A2, track.codec_private));
    if (track.type == 2)
        append(
            &body,
            element(0xE1, concat({float_element(0xB5, track.sampling_frequency), uint_element(0x9F, track.channels)})));
    return element(0xAE, body);
}

enum class Lacing { kNone, kXiph, kFixed, kEbml };

// The body of a (simple) block: track number, timecode, flags, lacing, frames.
inline Bytes block_body(uint64_t track, const std::vector<Bytes> &frames, Lacing lacing, bool simple) {
    Bytes out{static_cast<uint8_t>(0x80 | track), 0x00, 0x00};
    uint8_t flags = simple ? 0x80 : 0x00;
    if (lacing == Lacing::kXiph) flags |= 0x02;
    if (lacing == Lacing::kFixed) flags |= 0x04;
    if (lacing == Lacing::kEbml) flags |= 0x06;
    out.push_back(flags);
    if (lacing != Lacing::kNone) {
        out.push_back(static_cast<uint8_t>(frames.size() - 1));
        if (lacing == Lacing::kXiph) {
            for (size_t i = 0; i + 1 < frames.size(); ++i) {
                size_t size = frames[i].size();
                for (; size >= 255; size -= 255) out.push_back(255);
                out.push_back(static_cast<uint8_t>(size));
            }
        } else if (lacing == Lacing::kEbml) {
            // First size as a 2-byte unsigned number, the others as 2-byte
            // signed differences from the previous size.
            const auto first = static_cast<uint32_t>(frames[0].size());
            out.push_back(static_cast<uint8_t>(0x40 | (first >> 8)));
            out.push_back(static_cast<uint8_t>(first));
            for (size_t i = 1; i + 1 < frames.size(); ++i) {
                const int32_t diff =
                    static_cast<int32_t>(frames[i].size()) - static_cast<int32_t>(frames[i - 1].size());
                const auto coded = static_cast<uint32_t>(diff + 8191);
                out.push_back(static_cast<uint8_t>(0x40 | (coded >> 8)));
                out.push_back(static_cast<uint8_t>(coded));
            }
        }
    }
    for (const Bytes &frame : frames) append(&out, frame);
    return out;
}

inline Bytes simple_block(uint64_t track, const std::vector<Bytes> &frames, Lacing lacing = Lacing::kNone) {
    return element(0xA3, block_body(track, frames, lacing, true));
}

inline Bytes block_group(uint64_t track, const std::vector<Bytes> &frames, Lacing lacing = Lacing::kNone) {
    return element(0xA0, element(0xA1, block_body(track, frames, lacing, false)));
}

inline Bytes cluster(const std::vector<Bytes> &blocks) {
    Bytes body = uint_element(0xE7, 0);
    for (const Bytes &block : blocks) append(&body, block);
    return element(0x1F43B675, body);
}

inline Bytes tracks(const std::vector<Track> &entries) {
    Bytes body;
    for (const Track &track : entries) append(&body, track_entry(track));
    return element(0x1654AE6B, body);
}

inline Bytes file(const std::vector<Track> &entries, const std::vector<Bytes> &clusters) {
    Bytes segment = concat({element(0x1549A966, uint_element(0x2AD7B1, 1000000)), tracks(entries)});
    for (const Bytes &c : clusters) append(&segment, c);
    return concat({ebml_header(), element(0x18538067, segment)});
}

// Opus frames of 20 ms at 48000 Hz: channel c carries a sine of
// frequencies[c] Hz at a quarter of full scale.
inline std::vector<Bytes> opus_frames(int channels, int count, const double *frequencies) {
    int error = 0;
    OpusEncoder *encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    std::vector<Bytes> frames;
    if (error != OPUS_OK) return frames;
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    std::vector<int16_t> pcm(960 * channels);
    uint8_t packet[1500];
    for (int f = 0; f < count; ++f) {
        for (int i = 0; i < 960; ++i)
            for (int c = 0; c < channels; ++c)
                pcm[i * channels + c] =
                    static_cast<int16_t>(8192.0 * std::sin(2.0 * M_PI * frequencies[c] * (f * 960 + i) / 48000.0));
        const int size = opus_encode(encoder, pcm.data(), 960, packet, sizeof packet);
        if (size < 0) break;
        frames.emplace_back(packet, packet + size);
    }
    opus_encoder_destroy(encoder);
    return frames;
}

// The Opus identification header a muxer puts in the track's private data.
inline Bytes opus_head(int channels) {
    return Bytes{'O',  'p',  'u',  's',  'H',  'e',  'a',  'd',  1,   static_cast<uint8_t>(channels),
                 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// Where pattern first occurs in bytes; bytes.size() when it does not.
inline size_t find(const Bytes &bytes, const Bytes &pattern) {
    for (size_t i = 0; i + pattern.size() <= bytes.size(); ++i)
        if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    return bytes.size();
}

// Overwrites the first 8-byte SamplingFrequency in a file (the audio track's
// in a file with one audio track); false when there is none.
inline bool set_sampling_frequency(Bytes *file, double value) {
    const size_t at = find(*file, {0xB5, 0x88});
    if (at + 10 > file->size()) return false;
    uint64_t bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    for (int k = 0; k < 8; ++k) (*file)[at + 2 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
    return true;
}

inline bool write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace webm_builder

#endif
