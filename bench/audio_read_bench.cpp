// Time to open and read a one-minute audio file of each format through the
// reader contract (open, read every sample, release). The files are written
// with libsndfile into the temp directory when the benchmark starts: a speech-
// like signal in stereo, at 48000 Hz for Ogg Opus (a rate Opus decodes at) and
// 44100 Hz for the others. Counter x_realtime: seconds of audio per second.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/opus.h"
#include "io/reader.h"
#include "io/sndfile_reader.h"
#include "io/vorbis.h"

namespace {

constexpr int kSeconds = 60;

struct AudioFile {
    std::string path;
    AudioFile(const char *name, int format, int rate)
        : path("/tmp/nq_audio_read_bench_" + std::to_string(getpid()) + name) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = format;
        SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!out) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
            std::exit(1);
        }
        const int frames = rate * kSeconds;
        std::vector<float> block(2 * 4096);
        for (int start = 0; start < frames; start += 4096) {
            const int n = std::min(4096, frames - start);
            for (int i = 0; i < n; i++) {
                const double t = static_cast<double>(start + i) / rate;
                const double v = 0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(3.0 * t)) * t) +
                                 0.1 * std::sin(2 * M_PI * 1200.0 * t) * std::sin(2 * M_PI * 2.0 * t);
                block[2 * i] = static_cast<float>(v);
                block[2 * i + 1] = static_cast<float>(0.8 * v);
            }
            sf_writef_float(out, block.data(), n);
        }
        sf_close(out);
    }
    ~AudioFile() { std::remove(path.c_str()); }
};

void read_file(benchmark::State &state, const nq_reader_t &reader, const AudioFile &file) {
    std::vector<int16_t> pcm;
    int32_t rate = 1;
    for (auto _ : state) {
        void *object = nullptr;
        if (reader.reader_init(file.path.c_str(), &object) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("open failed");
            return;
        }
        const int32_t n = reader.reader_num_samples(object);
        rate = reader.reader_sample_rate(object);
        pcm.resize(static_cast<size_t>(n));
        if (reader.reader_read(object, n, pcm.data()) != NQ_STATUS_SUCCESS) state.SkipWithError("read failed");
        reader.reader_delete(object);
        benchmark::DoNotOptimize(pcm.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(pcm.size()) / rate, benchmark::Counter::kIsRate);
}

const AudioFile &wav() {
    static const AudioFile file(".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
    return file;
}
const AudioFile &flac() {
    static const AudioFile file(".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100);
    return file;
}
const AudioFile &mp3() {
    static const AudioFile file(".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100);
    return file;
}
const AudioFile &opus() {
    static const AudioFile file(".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000);
    return file;
}
const AudioFile &vorbis() {
    static const AudioFile file(".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100);
    return file;
}

void BM_Wav(benchmark::State &state) { read_file(state, nq_wav_reader, wav()); }
void BM_Flac(benchmark::State &state) { read_file(state, nq_flac_reader, flac()); }
void BM_Mp3(benchmark::State &state) { read_file(state, nq_mp3_reader, mp3()); }
void BM_OggOpus(benchmark::State &state) { read_file(state, nq_opus_reader, opus()); }
void BM_OggVorbis(benchmark::State &state) { read_file(state, nq_vorbis_reader, vorbis()); }

BENCHMARK(BM_Wav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OggOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OggVorbis)->Unit(benchmark::kMillisecond);

}  // namespace
