// Time to open and read a one-minute WebM file, through the WebM reader alone
// and end to end through the audio-file layer (recognition, reader, mixing,
// downsampling to 16000 Hz). The files are built in memory when the benchmark
// starts: Opus frames from libopus's encoder (48000 Hz stereo, 64 kbit/s), and
// Vorbis packets taken from an Ogg Vorbis file that libsndfile writes (44100 Hz
// stereo), each muxed into WebM with one-second clusters.
// Counter x_realtime: seconds of audio per second.
#include <benchmark/benchmark.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/io/webm_builder.h"
#include "io/audio_file.h"
#include "io/webm.h"

namespace {

using webm_builder::Bytes;

// 60 s gives 60 × 50 = 3000 Opus frames and 60 × 44100 = 2,646,000 Vorbis frames.
constexpr int kSeconds = 60;

// A speech-like stereo signal: a wobbling low tone and a pulsing high one.
double signal(double t) {
    // A 180 Hz tone swinging ±40 Hz plus a 1200 Hz tone pulsed at 2 Hz; the peak is at most 0.3 +
    // 0.1 = 0.4, so scaling by 32767 stays inside int16.
    return 0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(3.0 * t)) * t) +
           0.1 * std::sin(2 * M_PI * 1200.0 * t) * std::sin(2 * M_PI * 2.0 * t);
}

// Setup runs outside any benchmark state, so a failure there ends the whole process instead of
// skipping one benchmark.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "webm_read_bench: %s\n", what);
    std::exit(1);
}

// Frames are taken frames_per_cluster at a time, one simple block each, and the last cluster may
// be shorter; e.g. 3000 frames at 50 per cluster give 60 clusters.
Bytes muxed(const webm_builder::Track &track, const std::vector<Bytes> &frames, size_t frames_per_cluster) {
    std::vector<Bytes> clusters;
    for (size_t start = 0; start < frames.size(); start += frames_per_cluster) {
        std::vector<Bytes> blocks;
        for (size_t i = start; i < std::min(frames.size(), start + frames_per_cluster); ++i)
            blocks.push_back(webm_builder::simple_block(track.number, {frames[i]}));
        clusters.push_back(webm_builder::cluster(blocks));
    }
    return webm_builder::file({track}, clusters);
}

Bytes opus_webm() {
    int error = 0;
    // 960 samples per channel at 48000 Hz is 20 ms, so 50 frames make one second.
    OpusEncoder *encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) fail("no Opus encoder");
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    std::vector<Bytes> frames;
    std::vector<int16_t> pcm(2 * 960);
    // opus_encode may write at most sizeof packet bytes and returns a negative size on error.
    uint8_t packet[1500];
    for (int f = 0; f < kSeconds * 50; ++f) {
        for (int i = 0; i < 960; ++i) {
            const double v = signal((f * 960 + i) / 48000.0);
            // The right channel is 0.8 of the left, so the two channels differ when mixed down.
            pcm[2 * i] = static_cast<int16_t>(32767.0 * v);
            pcm[2 * i + 1] = static_cast<int16_t>(32767.0 * 0.8 * v);
        }
        const int size = opus_encode(encoder, pcm.data(), 960, packet, sizeof packet);
        if (size < 0) fail("Opus encoding failed");
        frames.emplace_back(packet, packet + size);
    }
    opus_encoder_destroy(encoder);
    // 50 frames per cluster gives the one-second clusters.
    return muxed({1, 2, "A_OPUS", 48000.0, 2, webm_builder::opus_head(2)}, frames, 50);
}

// The packets of the first logical stream of an Ogg file.
std::vector<Bytes> ogg_packets(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fail("cannot read the Ogg Vorbis file");
    ogg_sync_state sync;
    ogg_stream_state stream;
    ogg_page page;
    ogg_packet packet;
    ogg_sync_init(&sync);
    bool started = false;
    std::vector<Bytes> packets;
    for (;;) {
        // Pages are drained before every read, and the loop comes back here after the last chunk,
        // so no page is left undrained when fread returns 0.
        while (ogg_sync_pageout(&sync, &page) == 1) {
            if (!started) {
                // The stream is bound to the serial number of the first page; pages of any other
                // serial fail ogg_stream_pagein and are skipped.
                ogg_stream_init(&stream, ogg_page_serialno(&page));
                started = true;
            }
            if (ogg_stream_pagein(&stream, &page) != 0) continue;
            while (ogg_stream_packetout(&stream, &packet) == 1)
                packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
        char *buffer = ogg_sync_buffer(&sync, 4096);
        const size_t got = std::fread(buffer, 1, 4096, file);
        if (got == 0) break;
        ogg_sync_wrote(&sync, static_cast<long>(got));
    }
    if (started) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    std::fclose(file);
    return packets;
}

Bytes vorbis_webm() {
    // The process id in the name keeps concurrent runs from sharing the temporary file.
    const std::string path = "/tmp/nq_webm_read_bench_" + std::to_string(getpid()) + ".ogg";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (out == nullptr) fail("cannot write an Ogg Vorbis file");
    std::vector<float> block(2 * 4096);
    const int total = 44100 * kSeconds;
    for (int start = 0; start < total; start += 4096) {
        // The last block is shorter: 645 full blocks cover 2,641,920 frames, leaving 4080.
        const int n = std::min(4096, total - start);
        for (int i = 0; i < n; ++i) {
            const double v = signal((start + i) / 44100.0);
            block[2 * i] = static_cast<float>(v);
            block[2 * i + 1] = static_cast<float>(0.8 * v);
        }
        // sf_writef_float counts frames, each holding both interleaved channels.
        sf_writef_float(out, block.data(), n);
    }
    sf_close(out);
    std::vector<Bytes> packets = ogg_packets(path);
    std::remove(path.c_str());
    // At least three header packets plus one audio packet are needed.
    if (packets.size() < 4) fail("no Vorbis packets");

    // The three headers, Xiph-laced, are the track's private data.
    Bytes codec_private = {2};
    for (int k = 0; k < 2; ++k) {
        size_t size = packets[k].size();
        for (; size >= 255; size -= 255) codec_private.push_back(255);
        codec_private.push_back(static_cast<uint8_t>(size));
    }
    for (int k = 0; k < 3; ++k) webm_builder::append(&codec_private, packets[k]);
    const std::vector<Bytes> frames(packets.begin() + 3, packets.end());
    // Frames are grouped about one second per cluster; the floor of 1 keeps the cluster step in
    // muxed from being 0, which would never advance.
    const size_t per_second = std::max<size_t>(1, frames.size() / kSeconds);
    return muxed({1, 2, "A_VORBIS", 44100.0, 2, codec_private}, frames, per_second);
}

// Writes the bytes to a per-process path on construction and removes the file on destruction.
struct WebmFile {
    std::string path;
    explicit WebmFile(const char *name, const Bytes &bytes)
        : path("/tmp/nq_webm_read_bench_" + std::to_string(getpid()) + name) {
        if (!webm_builder::write_file(path, bytes)) fail("cannot write the WebM file");
    }
    ~WebmFile() { std::remove(path.c_str()); }
};

// The function-local static is built once, on first use, and is removed at process exit. Each
// benchmark calls this before its timing loop, so encoding and muxing are never timed.
const WebmFile &opus_file() {
    static const WebmFile file("_opus.webm", opus_webm());
    return file;
}
const WebmFile &vorbis_file() {
    static const WebmFile file("_vorbis.webm", vorbis_webm());
    return file;
}

// kIsRate divides the value by elapsed time; e.g. 100 iterations of 60 s audio in 2 s report 3000.
void set_realtime(benchmark::State &state, double seconds_per_iteration) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds_per_iteration,
                                                      benchmark::Counter::kIsRate);
}

// Open (the parse and the counting pass, which decodes the whole track) and,
// when asked, read every sample.
void read_reader(benchmark::State &state, const WebmFile &file, bool read) {
    std::vector<int16_t> pcm;
    double seconds = 0.0;
    for (auto _ : state) {
        nq_webm_t *webm = nullptr;
        if (nq_webm_init(file.path.c_str(), &webm) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("open failed");
            return;
        }
        const int32_t n = nq_webm_num_samples(webm);
        // Audio length comes from the reader's own sample count and rate, recomputed on each
        // iteration.
        seconds = static_cast<double>(n) / nq_webm_sample_rate(webm);
        if (read) {
            pcm.resize(static_cast<size_t>(n));
            // A failed read is recorded, but the reader is still deleted below, so nothing is left
            // open.
            if (nq_webm_read(webm, n, pcm.data()) != NQ_STATUS_SUCCESS) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(pcm.data());
        }
        nq_webm_delete(webm);
    }
    set_realtime(state, seconds);
}

// What the engine's file operation does: open, ask the length at 16000 Hz,
// read it all in one call, release.
void read_audio_file(benchmark::State &state, const WebmFile &file) {
    std::vector<int16_t> pcm;
    for (auto _ : state) {
        nq_audio_file_t *audio = nullptr;
        if (nq_audio_file_init(file.path.c_str(), &audio) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("open failed");
            return;
        }
        const int32_t n = nq_audio_file_num_samples(audio);
        pcm.resize(static_cast<size_t>(n));
        if (nq_audio_file_read(audio, n, pcm.data()) != NQ_STATUS_SUCCESS) state.SkipWithError("read failed");
        nq_audio_file_delete(audio);
        benchmark::DoNotOptimize(pcm.data());
    }
    // pcm.size() is the last iteration's sample count at 16000 Hz; one minute is about 960,000.
    set_realtime(state, static_cast<double>(pcm.size()) / 16000.0);
}

// The Open variants time nq_webm_init alone; the AndRead variants add decoding every sample.
void BM_WebmOpusOpen(benchmark::State &state) { read_reader(state, opus_file(), false); }
void BM_WebmOpusOpenAndRead(benchmark::State &state) { read_reader(state, opus_file(), true); }
void BM_WebmVorbisOpen(benchmark::State &state) { read_reader(state, vorbis_file(), false); }
void BM_WebmVorbisOpenAndRead(benchmark::State &state) { read_reader(state, vorbis_file(), true); }
void BM_AudioFileWebmOpusTo16k(benchmark::State &state) { read_audio_file(state, opus_file()); }
void BM_AudioFileWebmVorbisTo16k(benchmark::State &state) { read_audio_file(state, vorbis_file()); }

// Results are reported in milliseconds per iteration.
BENCHMARK(BM_WebmOpusOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebmOpusOpenAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebmVorbisOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebmVorbisOpenAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioFileWebmOpusTo16k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioFileWebmVorbisTo16k)->Unit(benchmark::kMillisecond);

}  // namespace
