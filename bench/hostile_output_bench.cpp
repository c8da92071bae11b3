// Transcription of 30 s of audio through model files of at most 1 MB whose
// acoustic output layer is as wide as such a file allows: the shapes that
// once held steps × outputs × 4 bytes for the whole call and took seconds.
// Beside them, the realistic engine model of engine_bench on the same audio.
// Each benchmark creates the engine once, then transcribes once; it reports
// the call's time, the process's peak memory over the call beyond what it
// held before, the file's size and the output layer's width.
//
//   wide_400k: one layer of 1 cell and 400 000 outputs (782 KB), a graph of
//     three words that uses tokens 1 to 3;
//   wide_523k: the same at 523 000 outputs, the widest a 1 MB file allows;
//   wide_2cells_348k: two cells and 348 000 outputs, as wide as 1 MB allows
//     at two (rows of two weights take the fully connected layer's tail path);
//   wide_labels_224k: 224 401 outputs and a graph that consumes every one but
//     the blank (880 words of 255 distinct phonemes each), so that the
//     log-probability of each is needed every step;
//   wide_cells_128: 128 cells and 6 800 outputs: the output layer's n·H
//     weights near what the file leaves beside the recurrent layer;
//   deep_18k_layers: 18 500 layers of one cell, refused (more than 256);
//   deep_256_layers_wide_515k: the deepest network allowed, one cell a
//     layer, under the widest output layer that the rest of 1 MB holds.
//
// Shapes that the bounds do not yet cover (the review of loading and long
// inputs):
//   wide_523k_every_token_used: wide_523k under a graph of three words whose
//     phonemes are the last three tokens, so that every step forms the
//     log10 of every token, not of four; likewise at two cells and under 256
//     layers, and over 5 minutes of audio; and at 65 536 outputs, a limit
//     that a check at load could set;
//   cells_378_1h: one hour through the widest recurrent layer a 1 MB file
//     holds (one layer of 378 cells): the call keeps the features and the
//     rows of every step;
//   cells_227x2_1h: two layers of 227 cells, the largest pair of layer
//     outputs, both alive while the second runs;
//   cells_353_tokens_353_1h, cells_1_385_tokens_385_1h: a last layer as wide
//     as the tokens that the graph uses (353 and 385), so that every step's
//     log-probabilities are formed while the rows are still held: the call's
//     largest memory per hour of audio found.
//
// BM_ExpandingAudio: nq_quintra_process_file on Ogg Opus files of two-byte
// concealment packets (120 ms each: 10.7 hours in 1 MB).
//
// BM_HourOfAudio/<model>/<audio>/<call>: one hour of digital silence or of
// speech-like noise through nq_quintra_process_file (a 16 kHz mono WAV; for
// silence also a 48 kHz stereo one) or nq_quintra_process (whose samples the
// caller holds, before the call), by the demo model (one layer of 56 cells),
// one layer of 280 cells, two of 200 and the realistic model of engine_bench
// (four of 256): what a call holds a step grows with the recurrent layers'
// widths, and the peak shows by how much.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/ogg_packets.h"
#include "common/sound_file.h"
#include "engine_model.h"
#include "peak_memory.h"
#include "search/quintra.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kRate = 16000;

struct Shape {
    int32_t cells;    // H of each bidirectional layer
    int32_t outputs;  // n
    int32_t words;    // of the graph; word w says phonemes first_phoneme + w*length ... on
    int32_t length;   // phonemes a word
    int32_t layers = 1;
    // The graph's first phoneme id: past 1, the words use the last tokens of
    // the output layer, so that the log-probability of every token below
    // them is formed each step.
    int32_t first_phoneme = 1;
    int32_t seconds = 30;  // of audio
    int32_t first_cells = 0;  // H of the first layer when not 0 (the others have `cells`)
};

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// Words of distinct phonemes, every word a unigram of the language model.
Bytes graph_section(const Shape &s) {
    std::mt19937 rng(5);
    nq_lexicon_t *lexicon = nq_bench::random_lexicon(rng, s.words);
    Bytes section =
        nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_lexicon_serialize(lexicon, size, b); });
    std::vector<int32_t> phones, pron_start = {0}, first = {0};
    for (int32_t w = 0; w < s.words; ++w) {
        for (int32_t j = 0; j < s.length; ++j) phones.push_back(s.first_phoneme + w * s.length + j);
        pron_start.push_back(static_cast<int32_t>(phones.size()));
        first.push_back(w + 1);
    }
    nq_dict_t dict = {s.first_phoneme - 1 + s.words * s.length, lexicon, phones.data(), pron_start.data(), first.data()};
    append(section, nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_dict_serialize(&dict, size, b); }));
    nq_lexicon_delete(lexicon);
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < s.words; ++w) {
        word.push_back(w);
        parent.push_back(0);
    }
    append(section, nq_bench::mgram_block(word, parent, [](int32_t, bool, int8_t *f, int8_t *b) {
               *f = 20;
               *b = 0;
           }));
    return section;
}

std::string write_model(const char *name, const Shape &s) {
    std::mt19937 rng(3);
    std::vector<nq_rnn_param_t *> forward, backward;
    const auto width = [&](int32_t l) { return l == 0 && s.first_cells > 0 ? s.first_cells : s.cells; };
    for (int32_t l = 0; l < s.layers; ++l) {
        forward.push_back(nq_bench::random_rnn(l == 0 ? 80 : width(l - 1), width(l), rng));
        backward.push_back(nq_bench::random_rnn(l == 0 ? 80 : width(l - 1), width(l), rng));
    }
    nq_offline_token_classifier_param_t param = {s.layers, forward.data(), backward.data(), nullptr, NQ_LANGUAGE_EN};
    nq_bench::random_layer(&param.output, s.cells, s.outputs, rng);
    const std::string path = std::string(P_tmpdir) + "/nq_hostile_output_bench_" + name + ".bin";
    if (nq_offline_token_classifier_param_serialize(&param, "quintra", "1.0.0", 0, path.c_str()) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    for (int32_t l = 0; l < s.layers; ++l) {
        nq_rnn_param_delete(forward[l]);
        nq_rnn_param_delete(backward[l]);
    }
    nq_fc_param_delete(param.output);
    const Bytes section = graph_section(s);
    FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr || std::fwrite(section.data(), 1, section.size(), file) != section.size()) std::abort();
    std::fclose(file);
    return path;
}

// The same noise for every call of a length; the longest made is kept.
const std::vector<int16_t> &audio(int32_t seconds) {
    static std::vector<int16_t> pcm;
    const auto samples = static_cast<size_t>(seconds) * kRate;
    if (pcm.size() < samples) pcm = nq_bench::speech_noise(static_cast<int64_t>(samples), 7);
    return pcm;
}

// Runs `call(&transcript)` once per iteration; the process's peak memory over
// the last call beyond what it held before, in MB. The pages that making the
// model used go back to the system first, so that the call's allocations show
// in the peak instead of reusing them.
template <class Call>
double peak_over_calls(benchmark::State &state, Call call) {
    malloc_trim(0);
    double peak = 0, before = 0;
    for (auto _ : state) {
        before = nq_bench::resident_mb();
        const nq_bench::PeakMemory memory;
        char *text = nullptr;
        if (call(&text) != NQ_STATUS_SUCCESS) state.SkipWithError("transcription");
        peak = memory.mb();
        std::free(text);
    }
    return peak - before;
}

// Creates the engine from `path`, transcribes `seconds` of audio once per
// iteration.
void transcribe(benchmark::State &state, const std::string &path, int32_t seconds = 30) {
    FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const double kilobytes = static_cast<double>(std::ftell(file)) / 1024.0;
    std::fclose(file);
    nq_quintra_t *engine = nullptr;
    if (nq_quintra_init(path.c_str(), &engine) != NQ_STATUS_SUCCESS) {
        for (auto _ : state) {
        }
        state.SetLabel("refused at load");
        state.counters["file_KB"] = kilobytes;
        return;
    }
    const std::vector<int16_t> &pcm = audio(seconds);
    const int32_t samples = seconds * kRate;
    state.counters["peak_MB"] = peak_over_calls(state, [&](char **text) {
        return nq_quintra_process(engine, pcm.data(), samples, text);
    });
    state.counters["outputs"] = engine->params->output->output_size;
    nq_quintra_delete(engine);
    state.counters["file_KB"] = kilobytes;
}

void BM_Hostile(benchmark::State &state, const char *name, Shape shape) {
    const std::string path = write_model(name, shape);
    transcribe(state, path, shape.seconds);
    std::remove(path.c_str());
}

const struct {
    const char *name;
    Shape shape;
} kShapes[] = {
    {"wide_400k", {1, 400000, 3, 1}},
    {"wide_523k", {1, 523000, 3, 1}},
    {"wide_2cells_348k", {2, 348000, 3, 1}},
    {"wide_labels_224k", {1, 224401, 880, 255}},
    {"wide_cells_128", {128, 6800, 3, 1}},
    {"deep_18k_layers", {1, 4, 3, 1, 18500}},
    {"deep_256_layers_wide_515k", {1, 515000, 3, 1, 256}},
    {"wide_523k_every_token_used", {1, 523000, 3, 1, 1, 523000 - 3}},
    {"wide_2cells_348k_every_token_used", {2, 348000, 3, 1, 1, 348000 - 3}},
    {"deep_256_layers_wide_515k_every_token_used", {1, 515000, 3, 1, 256, 515000 - 3}},
    {"wide_65536_every_token_used", {1, 65536, 3, 1, 1, 65536 - 3}},
    {"wide_523k_every_token_used_5min", {1, 523000, 3, 1, 1, 523000 - 3, 300}},
    {"cells_378_1h", {378, 4, 3, 1, 1, 1, 3600}},
    {"cells_227x2_1h", {227, 4, 3, 1, 2, 1, 3600}},
    {"cells_353_tokens_353_1h", {353, 354, 3, 1, 1, 350, 3600}},
    {"cells_1_385_tokens_385_1h", {385, 386, 3, 1, 2, 382, 3600, 1}},
};

const bool kRegistered = [] {
    for (const auto &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Hostile/") + s.name).c_str(), BM_Hostile, s.name, s.shape)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
    return true;
}();

// An Ogg Opus file of `bytes` made of concealment packets: two bytes each (the
// TOC of a 20 ms CELT frame with code 3, then six frames of no bytes), which
// decode to 120 ms of audio apiece, so that a megabyte holds 10.7 hours. The
// identification header states 16 kHz, which libopus decodes to directly.
std::string concealment_opus(size_t bytes) {
    std::vector<Bytes> packets = {{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0, 0x80, 0x3E, 0, 0, 0, 0, 0},
                                  {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0}};
    // About 3.1 bytes a packet with its lacing value and the pages' headers.
    packets.resize(2 + bytes * 10 / 31, Bytes{0xFB, 0x06});
    const std::string path = std::string(P_tmpdir) + "/nq_hostile_output_bench_concealment.opus";
    FILE *file = std::fopen(path.c_str(), "wb");
    for (const Bytes &page : nq_test::ogg_pages(packets, 1, 2)) {
        if (file == nullptr || std::fwrite(page.data(), 1, page.size(), file) != page.size()) std::abort();
    }
    std::fclose(file);
    return path;
}

// nq_quintra_process_file on such a file, through a model of one layer of 4
// cells (its per-call buffers a few bytes a step): the file is decoded twice
// (once to count its samples) and held whole at 16 kHz before the network
// runs, so its time and memory follow the hours it decodes to, not its size.
void BM_ExpandingAudio(benchmark::State &state) {
    const std::string model = write_model("expanding_audio", {4, 4, 3, 1});
    const std::string audio = concealment_opus(static_cast<size_t>(state.range(0)));
    nq_quintra_t *engine = nullptr;
    if (nq_quintra_init(model.c_str(), &engine) != NQ_STATUS_SUCCESS) std::abort();
    state.counters["peak_MB"] =
        peak_over_calls(state, [&](char **text) { return nq_quintra_process_file(engine, audio.c_str(), text); });
    nq_quintra_delete(engine);
    FILE *file = std::fopen(audio.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    state.counters["file_KB"] = static_cast<double>(std::ftell(file)) / 1024.0;
    std::fclose(file);
    state.counters["audio_hours"] = static_cast<double>(state.range(0)) * 10.0 / 31.0 * 0.12 / 3600.0;
    std::remove(audio.c_str());
    std::remove(model.c_str());
}
BENCHMARK(BM_ExpandingAudio)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);

// The model files of BM_HourOfAudio: a path to a file made on the spot
// (removed after the run) or the demo's.
std::string hour_model(const std::string &name, bool *made) {
    *made = true;
    if (name == "demo") {
        *made = false;
        return std::string(NQ_DEMO_DIR) + "/demo.model";
    }
    if (name == "realistic") {
        const std::string path = std::string(P_tmpdir) + "/nq_hostile_output_bench_hour_realistic.bin";
        nq_bench::write_engine_model(path);
        return path;
    }
    // Four outputs under a graph of three words, as the wide shapes above.
    if (name == "1x280") return write_model("hour_1x280", {280, 4, 3, 1});
    if (name == "2x200") return write_model("hour_2x200", {200, 4, 3, 1, 2});
    std::abort();
}

enum class HourCall { kFile16k, kFile48kStereo, kPcm };

void BM_HourOfAudio(benchmark::State &state, const std::string &model, bool noise, HourCall call) {
    constexpr int32_t kSeconds = 3600;
    constexpr size_t kSamples = size_t{kSeconds} * kRate;
    bool made = false;
    const std::string path = hour_model(model, &made);
    nq_quintra_t *engine = nullptr;
    if (nq_quintra_init(path.c_str(), &engine) != NQ_STATUS_SUCCESS) std::abort();
    const nq_test::ScratchFile wav("hour.wav");
    double peak = 0;
    if (call == HourCall::kPcm) {
        const std::vector<int16_t> silence(noise ? 0 : kSamples, 0);
        const int16_t *pcm = noise ? audio(kSeconds).data() : silence.data();
        peak = peak_over_calls(state,
                               [&](char **text) { return nq_quintra_process(engine, pcm, kSeconds * kRate, text); });
    } else {
        // Written from vectors that are gone before the call. The stereo
        // file at 48 kHz shows that the file's own samples are not held
        // whole, only the 16 kHz mono ones.
        if (call == HourCall::kFile16k) {
            nq_test::write_sound_file(wav.path(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1,
                                      noise ? audio(kSeconds) : std::vector<int16_t>(kSamples, 0));
        } else {
            nq_test::write_sound_file(wav.path(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3 * kRate, 2,
                                      std::vector<int16_t>(6 * kSamples, 0));
        }
        peak = peak_over_calls(state, [&](char **text) { return nq_quintra_process_file(engine, wav.path(), text); });
    }
    state.counters["peak_MB"] = peak;
    // The same in bytes a step (512 samples at 16 kHz, 112 500 an hour).
    state.counters["bytes_per_step"] = peak * 1024 * 1024 / (static_cast<double>(kSamples) / 512);
    state.counters["file_KB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
    nq_quintra_delete(engine);
    if (made) std::remove(path.c_str());
}

const bool kHourRegistered = [] {
    const struct {
        const char *name;
        bool noise;
        HourCall call;
    } kRuns[] = {
        {"silence/file", false, HourCall::kFile16k}, {"silence/file_48k_stereo", false, HourCall::kFile48kStereo},
        {"silence/pcm", false, HourCall::kPcm},      {"noise/file", true, HourCall::kFile16k},
        {"noise/pcm", true, HourCall::kPcm},
    };
    for (const char *model : {"demo", "1x280", "2x200", "realistic"}) {
        for (const auto &run : kRuns) {
            const std::string name = std::string("BM_HourOfAudio/") + model + "/" + run.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_HourOfAudio, std::string(model), run.noise, run.call)
                ->Unit(benchmark::kSecond)
                ->Iterations(1);
        }
    }
    return true;
}();

// The realistic model (engine_bench) on the same 30 s.
void BM_Realistic(benchmark::State &state) {
    const std::string path = std::string(P_tmpdir) + "/nq_hostile_output_bench_realistic.bin";
    nq_bench::write_engine_model(path);
    transcribe(state, path);
    std::remove(path.c_str());
}
BENCHMARK(BM_Realistic)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
