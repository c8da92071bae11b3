// The whole engine on a model of realistic size: four bidirectional layers of
// 256 cells and 40 tokens with random int8 weights, and the generated graph
// section of the graph benchmark (100 000 words, a trigram model of about
// 1 000 000 nodes). Measures creation, beside the time the system takes to
// hand out fresh memory of its peak size, and the transcription of one minute
// of audio through nq_quintra_process and through nq_quintra_process_file (an
// Ogg Opus file, 48 kHz stereo), as real-time factors; beside them each stage
// alone on the same minute (front-end, classifier, search), so the shares are
// plain, and the peak memory of creation and of a one-hour file.
//
// Random weights make the classifier's output all but uniform (the likeliest
// token of a step averages 0.03), where a trained network's is peaky and
// mostly blank: every candidate then passes the beam, and the search stage
// here is its worst case. decoder_bench measures the search on peaky,
// mostly-blank vectors over the same graph.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_model.h"
#include "peak_memory.h"
#include "search/quintra.h"
#include "util/fixed_math.h"

namespace {

constexpr int32_t kTokens = nq_bench::kEngineTokens;
constexpr int32_t kRate = 16000;
constexpr int32_t kMinute = 60 * kRate;
constexpr int32_t kStep = 512;

using nq_bench::PeakMemory;
using nq_bench::resident_mb;

std::string scratch_path(const char *name) { return std::string(P_tmpdir) + "/nq_engine_bench_" + name; }

// The model file, written once per process.
const std::string &model_path() {
    static const std::string path = [] {
        const std::string p = scratch_path("model.bin");
        nq_bench::write_engine_model(p);
        return p;
    }();
    return path;
}

const std::vector<int16_t> &minute() {
    static const std::vector<int16_t> pcm = nq_bench::speech_noise(kMinute, 2);
    return pcm;
}

// One minute as an Ogg Opus file at 48 kHz, stereo (the same noise on both
// channels, three times the rate), written through libsndfile.
const std::string &opus_path() {
    static const std::string path = [] {
        const std::string p = scratch_path("minute.opus");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        SNDFILE *file = sf_open(p.c_str(), SFM_WRITE, &info);
        if (file == nullptr) std::abort();
        const std::vector<int16_t> &pcm = minute();
        std::vector<int16_t> frames;
        frames.reserve(pcm.size() * 6);
        for (size_t i = 0; i < pcm.size(); ++i) {
            const int16_t next = i + 1 < pcm.size() ? pcm[i + 1] : 0;
            for (int k = 0; k < 3; ++k) {
                const auto s = static_cast<int16_t>(pcm[i] + (next - pcm[i]) * k / 3);
                frames.insert(frames.end(), {s, s});
            }
        }
        if (sf_writef_short(file, frames.data(), static_cast<sf_count_t>(frames.size() / 2)) !=
            static_cast<sf_count_t>(frames.size() / 2)) {
            std::abort();
        }
        sf_close(file);
        return p;
    }();
    return path;
}

struct Engine {
    nq_quintra_t *engine = nullptr;
    Engine() {
        if (nq_quintra_init(model_path().c_str(), &engine) != NQ_STATUS_SUCCESS) std::abort();
    }
    ~Engine() { nq_quintra_delete(engine); }
};

Engine &engine() {
    static Engine e;
    return e;
}

void real_time_factor(benchmark::State &state, double audio_seconds) {
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * audio_seconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The time to obtain `pages` pages of fresh memory from the system and write
// one byte in each: what the system charges for a page touched the first
// time, which differs severalfold between machines of the same processor
// (and on one machine with its load), where the build's own work does not.
double fresh_memory_ms(size_t pages) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto start = std::chrono::steady_clock::now();
    void *block = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) std::abort();
    for (size_t k = 0; k < pages; ++k) static_cast<volatile uint8_t *>(block)[k * page] = 1;
    const double ms = ms_since(start);
    munmap(block, pages * page);
    return ms;
}

// Creation beside a floor taken after each one: fresh memory of the
// creation's peak size, touched once a page. Creation meets fresh pages for
// more than its peak (what it frees goes back to the system, and what it
// asks for next comes fresh), so its page faults are counted, and what is
// left of its time once they are charged at the floor's price per page is
// the build's own work.
void BM_EngineCreate(benchmark::State &state) {
    model_path();
    const double before = resident_mb();
    const double page_mb = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
    double peak = 0, floor_ms = 0, faults = 0, other_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long faults_before = minor_faults();
        const PeakMemory memory;
        nq_quintra_t *e = nullptr;
        if (nq_quintra_init(model_path().c_str(), &e) != NQ_STATUS_SUCCESS) state.SkipWithError("init");
        peak = memory.mb();
        const auto faulted = static_cast<double>(minor_faults() - faults_before);
        nq_quintra_delete(e);
        const double created_ms = ms_since(start);
        state.PauseTiming();
        const auto pages = static_cast<size_t>(std::max(1.0, (peak - before) / page_mb));
        const double fresh_ms = fresh_memory_ms(pages);
        state.ResumeTiming();
        floor_ms += fresh_ms;
        faults += faulted;
        other_ms += created_ms - faulted * fresh_ms / static_cast<double>(pages);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["peak_MB"] = peak - before;
    state.counters["fresh_memory_ms"] = floor_ms / n;
    state.counters["page_faults"] = faults / n;
    state.counters["other_ms"] = other_ms / n;
}
BENCHMARK(BM_EngineCreate)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProcessMinute(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    const std::vector<int16_t> &pcm = minute();
    for (auto _ : state) {
        char *text = nullptr;
        if (nq_quintra_process(e, pcm.data(), kMinute, &text) != NQ_STATUS_SUCCESS) state.SkipWithError("process");
        std::free(text);
    }
    real_time_factor(state, 60.0);
}
BENCHMARK(BM_ProcessMinute)->Unit(benchmark::kMillisecond);

void BM_ProcessFileMinuteOpus(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    const std::string &path = opus_path();
    for (auto _ : state) {
        char *text = nullptr;
        if (nq_quintra_process_file(e, path.c_str(), &text) != NQ_STATUS_SUCCESS) state.SkipWithError("file");
        std::free(text);
    }
    real_time_factor(state, 60.0);
}
BENCHMARK(BM_ProcessFileMinuteOpus)->Unit(benchmark::kMillisecond);

// The stages of nq_quintra_process on the same minute, each alone.
struct Stages {
    std::vector<int16_t> features;
    std::vector<int32_t> probabilities;
    std::vector<int16_t> logp;
    size_t steps = kMinute / kStep;
    Stages() {
        nq_quintra_t *e = engine().engine;
        features.resize(steps * 80);
        front_end(e, features.data());
        probabilities.resize(steps * kTokens);
        if (nq_offline_token_classifier_process(e->classifier, features.data(), static_cast<int32_t>(steps),
                                                probabilities.data()) != NQ_STATUS_SUCCESS) {
            std::abort();
        }
        logp.resize(probabilities.size());
        for (size_t k = 0; k < probabilities.size(); ++k) {
            logp[k] = static_cast<int16_t>(nq_log10(static_cast<int64_t>(probabilities[k]) << 32));
        }
    }
    void front_end(nq_quintra_t *e, int16_t *out) const {
        const std::vector<int16_t> &pcm = minute();
        for (size_t f = 0; f < 2 * steps; ++f) {
            if (nq_filterbank_compute(e->filterbank, pcm.data() + 256 * f, out + 40 * f) != NQ_STATUS_SUCCESS) {
                std::abort();
            }
            nq_filterbank_normalize(out + 40 * f, nq_filterbank_engine_mean, nq_filterbank_engine_scale);
        }
        nq_filterbank_reset(e->filterbank);
    }
};

Stages &stages() {
    static Stages s;
    return s;
}

void BM_StageFrontEnd(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    Stages &s = stages();
    std::vector<int16_t> out(s.features.size());
    for (auto _ : state) s.front_end(e, out.data());
    real_time_factor(state, 60.0);
}
BENCHMARK(BM_StageFrontEnd)->Unit(benchmark::kMillisecond);

void BM_StageClassifier(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    Stages &s = stages();
    std::vector<int32_t> out(s.probabilities.size());
    for (auto _ : state) {
        if (nq_offline_token_classifier_process(e->classifier, s.features.data(), static_cast<int32_t>(s.steps),
                                                out.data()) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("classifier");
        }
    }
    real_time_factor(state, 60.0);
}
BENCHMARK(BM_StageClassifier)->Unit(benchmark::kMillisecond);

void BM_StageSearch(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    Stages &s = stages();
    for (auto _ : state) {
        for (size_t k = 0; k < s.steps; ++k) {
            if (nq_decoder_process(e->decoder, s.logp.data() + k * kTokens, nullptr) != NQ_STATUS_SUCCESS) {
                state.SkipWithError("step");
            }
        }
        char *text = nullptr;
        if (nq_decoder_flush(e->decoder, &text) != NQ_STATUS_SUCCESS) state.SkipWithError("flush");
        std::free(text);
        if (nq_decoder_reset(e->decoder) != NQ_STATUS_SUCCESS) state.SkipWithError("reset");
    }
    real_time_factor(state, 60.0);
}
BENCHMARK(BM_StageSearch)->Unit(benchmark::kMillisecond);

// Peak memory of transcribing a one-hour file (16 kHz mono WAV, so the
// figure is the engine's, not a decoder's): the whole process, the engine
// included.
void BM_ProcessFileHourPeakMemory(benchmark::State &state) {
    nq_quintra_t *e = engine().engine;
    const std::string path = scratch_path("hour.wav");
    {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr) std::abort();
        for (int k = 0; k < 60; ++k) {
            if (sf_write_short(file, minute().data(), kMinute) != kMinute) std::abort();
        }
        sf_close(file);
    }
    double peak = 0, before = 0;
    for (auto _ : state) {
        before = resident_mb();
        const PeakMemory memory;
        char *text = nullptr;
        if (nq_quintra_process_file(e, path.c_str(), &text) != NQ_STATUS_SUCCESS) state.SkipWithError("process");
        peak = memory.mb();
        std::free(text);
    }
    std::remove(path.c_str());
    state.counters["before_MB"] = before;
    state.counters["peak_MB"] = peak;
    real_time_factor(state, 3600.0);
}
BENCHMARK(BM_ProcessFileHourPeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
