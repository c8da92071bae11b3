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
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "io/opus.h"
#include "io/reader.h"
#include "io/sndfile_reader.h"
#include "io/mp3.h"
#include "io/vorbis.h"

namespace {

// Length of every written file: 2 646 000 frames at 44100 Hz, 2 880 000 at 48000 Hz.
constexpr int kSeconds = 60;

// Owns one generated file: the constructor writes all of it and the destructor deletes it, so the
// file lasts as long as the object.
struct AudioFile {
    std::string path;
    AudioFile(const char *name, int format, int rate)
        : path("/tmp/nq_audio_read_bench_" + std::to_string(getpid()) + name) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = format;
        SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &info);
        // No benchmark can run without the file, so a failed open ends the process;
        // sf_strerror(nullptr) reports the last open error.
        if (!out) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
            std::exit(1);
        }
        const int frames = rate * kSeconds;
        std::vector<float> block(2 * 4096);
        // Frames go out 4096 at a time and the last block is shorter: 2 880 000 frames at 48000 Hz
        // leave 512 after 703 full blocks.
        for (int start = 0; start < frames; start += 4096) {
            const int n = std::min(4096, frames - start);
            for (int i = 0; i < n; i++) {
                const double t = static_cast<double>(start + i) / rate;
                // A 180 Hz tone swinging by 40 Hz plus a 1200 Hz tone pulsed at 2 Hz; the sum
                // stays within 0.4 in magnitude, inside ±1.
                const double v = 0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(3.0 * t)) * t) +
                                 0.1 * std::sin(2 * M_PI * 1200.0 * t) * std::sin(2 * M_PI * 2.0 * t);
                // Interleaved stereo: the left channel gets v and the right 0.8 v.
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
    // Starts at 1 so the counter never divides by zero when no iteration ran.
    int32_t rate = 1;
    for (auto _ : state) {
        void *object = nullptr;
        // Each iteration times the whole contract: open, query, read everything, release. A failed
        // open leaves nothing to release.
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
    // kIsRate divides by elapsed time, so samples read over the reader's rate gives seconds of
    // audio per second.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(pcm.size()) / rate, benchmark::Counter::kIsRate);
}

struct Format {
    const nq_reader_t *reader;
    const char *suffix;
    int format;
    int rate;
};

// Positions here are the indices, 0 to 4, that BENCHMARK_CAPTURE passes below.
const Format kFormats[] = {
    {&nq_wav_reader, ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},
    {&nq_flac_reader, ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
    {&nq_mp3_reader, ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
    {&nq_opus_reader, ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
    {&nq_vorbis_reader, ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
};

void BM_OpenAndRead(benchmark::State &state, size_t index) {
    // Written once, on first use, and removed at exit.
    static std::unique_ptr<AudioFile> files[std::size(kFormats)];
    const Format &format = kFormats[index];
    // The file is written before read_file enters the timed loop, so writing is not measured, and
    // later runs reuse the file.
    if (!files[index]) files[index] = std::make_unique<AudioFile>(format.suffix, format.format, format.rate);
    read_file(state, *format.reader, *files[index]);
}

BENCHMARK_CAPTURE(BM_OpenAndRead, wav, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenAndRead, flac, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenAndRead, mp3, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenAndRead, ogg_opus, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenAndRead, ogg_vorbis, 4)->Unit(benchmark::kMillisecond);

}  // namespace
