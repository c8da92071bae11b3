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
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_model.h"
#include "peak_memory.h"
#include "search/quintra.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kRate = 16000;
constexpr int32_t kSamples = 30 * kRate;

struct Shape {
    int32_t cells;    // H of each bidirectional layer
    int32_t outputs;  // n
    int32_t words;    // of the graph; word w says phonemes 1 + w*length ... (w+1)*length
    int32_t length;   // phonemes a word
    int32_t layers = 1;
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
        for (int32_t j = 0; j < s.length; ++j) phones.push_back(1 + w * s.length + j);
        pron_start.push_back(static_cast<int32_t>(phones.size()));
        first.push_back(w + 1);
    }
    nq_dict_t dict = {s.words * s.length, lexicon, phones.data(), pron_start.data(), first.data()};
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
    for (int32_t l = 0; l < s.layers; ++l) {
        forward.push_back(nq_bench::random_rnn(l == 0 ? 80 : s.cells, s.cells, rng));
        backward.push_back(nq_bench::random_rnn(l == 0 ? 80 : s.cells, s.cells, rng));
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

const std::vector<int16_t> &audio() {
    static const std::vector<int16_t> pcm = nq_bench::speech_noise(kSamples, 7);
    return pcm;
}

// Creates the engine from `path`, transcribes the 30 s once per iteration.
void transcribe(benchmark::State &state, const std::string &path) {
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
    const std::vector<int16_t> &pcm = audio();
    // The pages that making the model used go back to the system, so that the
    // call's allocations show in the peak instead of reusing them.
    malloc_trim(0);
    double peak = 0, before = 0;
    for (auto _ : state) {
        before = nq_bench::resident_mb();
        const nq_bench::PeakMemory memory;
        char *text = nullptr;
        if (nq_quintra_process(engine, pcm.data(), kSamples, &text) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("process");
        }
        peak = memory.mb();
        std::free(text);
    }
    state.counters["outputs"] = engine->params->output->output_size;
    nq_quintra_delete(engine);
    state.counters["file_KB"] = kilobytes;
    state.counters["peak_MB"] = peak - before;
}

void BM_Hostile(benchmark::State &state, const char *name, Shape shape) {
    const std::string path = write_model(name, shape);
    transcribe(state, path);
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
};

const bool kRegistered = [] {
    for (const auto &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Hostile/") + s.name).c_str(), BM_Hostile, s.name, s.shape)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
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
