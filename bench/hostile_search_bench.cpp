// Transcription with hostile model files of about 1 MB: shapes whose search
// once took seconds per second of audio, or whose word histories grew with
// every step of a long input. Each benchmark creates the engine, transcribes
// once through nq_quintra_process (or, for the demo recording,
// nq_quintra_process_file) and reports the seconds the call took per second
// of audio, the peak memory of the call beyond what the process held before,
// and the file's size. Beside them, in the same run, the same figures for a
// model of realistic size.
//
// The synthetic shapes have flat networks (every weight 0): every token is
// equally likely at every step whatever the sound, so every hypothesis of a
// step ties, the search's worst case. The shapes made from text go through
// the library's own text readers and writers (nq_make_demo) with the demo's
// network, which hears the demo's tones.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "hostile_model.h"
#include "peak_memory.h"

namespace {

using namespace nq_bench::hostile;

constexpr int32_t kRate = 16000;

// `count` unigrams, the root's children, every one costing 2.
Bytes unigram_lm(int32_t count) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < count; ++w) {
        word.push_back(w);
        parent.push_back(0);
    }
    return lm_block(word, parent);
}

// Every word a unigram and the bigram of it and the next word: the model
// leads from each word to the next one only.
Bytes chain_bigram_lm(int32_t count) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < count; ++w) {
        word.push_back(w);
        parent.push_back(0);
        if (w + 1 < count) {
            word.push_back(w + 1);
            parent.push_back(static_cast<int32_t>(word.size()) - 2);
        }
    }
    return lm_block(word, parent);
}

// `count` words said with no phoneme (a word alone on its pronunciation line).
Model words_said_with_no_phoneme(int32_t count, Bytes (*lm)(int32_t)) {
    const std::vector<std::string> names = numbered(count);
    Model m{2, lexicon_block(names)};
    append(m.section, dict_block(names, 1, std::vector<std::vector<std::vector<int32_t>>>(names.size(), {{}})));
    append(m.section, lm(count));
    return m;
}

// `count` words, word i said as the one phoneme i + 1.
Model words_of_one_phoneme_each(int32_t count, Bytes (*lm)(int32_t)) {
    const std::vector<std::string> names = numbered(count);
    std::vector<std::vector<std::vector<int32_t>>> prons;
    for (int32_t w = 0; w < count; ++w) prons.push_back({{w + 1}});
    Model m{count + 1, lexicon_block(names)};
    append(m.section, dict_block(names, count, prons));
    append(m.section, lm(count));
    return m;
}

Model empty_words() { return words_said_with_no_phoneme(100000, unigram_lm); }
Model empty_word_chain() { return words_said_with_no_phoneme(9400, chain_bigram_lm); }
Model one_phoneme_words() { return words_of_one_phoneme_each(65000, unigram_lm); }
Model one_phoneme_chain() { return words_of_one_phoneme_each(9400, chain_bigram_lm); }

// Fan-out at every unigram: 500 words said as phoneme 1, each followed by
// the word w, which is said 10 000 ways (as each of the phonemes 1 to
// 10 000), so that every unigram state has 10 000 phoneme arcs. The
// unigrams cost nothing and everything else 5, so that the unigram states
// are the cheapest of a step and fill its 2 * 256 places: each step has
// 5 million arcs to look at. The file is filled up to 1 MB, which the graph's
// arc budget counts.
Model phoneme_fan_at_every_unigram() {
    constexpr int32_t kUnigrams = 500;
    constexpr int32_t kWays = 10000;
    std::vector<std::string> names = numbered(kUnigrams);
    names.emplace_back("w");
    std::vector<std::vector<std::vector<int32_t>>> prons(kUnigrams, {{1}});
    prons.emplace_back();
    for (int32_t k = 1; k <= kWays; ++k) prons.back().push_back({k});
    Model m{kWays + 1, lexicon_block(names)};
    append(m.section, dict_block(names, kWays, prons));
    std::vector<int32_t> word = {-1}, parent = {-1};
    std::vector<bool> unigram = {false};
    for (int32_t u = 0; u < kUnigrams; ++u) {
        word.push_back(u);
        parent.push_back(0);
        unigram.push_back(true);
        word.push_back(kUnigrams);
        parent.push_back(static_cast<int32_t>(word.size()) - 2);
        unigram.push_back(false);
    }
    word.push_back(kUnigrams);
    parent.push_back(0);
    unigram.push_back(false);
    size_t node = 0;
    append(m.section, nq_bench::mgram_block(word, parent, [&](int32_t, bool has_children, int8_t *f, int8_t *b) {
        *f = unigram[node++] ? 0 : 40;
        *b = has_children ? 1 : 0;
    }));
    constexpr size_t kFile = 1000000;
    if (m.section.size() < kFile - 4096) m.section.resize(kFile - 4096, 0);
    return m;
}

std::vector<int16_t> noise(int64_t n) {
    std::mt19937 rng(5);
    std::vector<int16_t> pcm(static_cast<size_t>(n));
    for (auto &s : pcm) s = static_cast<int16_t>(static_cast<int32_t>(rng() % 6001) - 3000);
    return pcm;
}

double file_kb(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const double kilobytes = static_cast<double>(std::ftell(file)) / 1024.0;
    std::fclose(file);
    return kilobytes;
}

// Creates the engine of `path`, runs `call(engine, &text)` once under the
// clock and the peak-memory meter, and reports as the header says.
template <class Call>
void transcribe(benchmark::State &state, const std::string &path, double seconds, Call call) {
    malloc_trim(0);
    nq_quintra_t *engine = nullptr;
    const nq_status_t created = nq_quintra_init(path.c_str(), &engine);
    if (created != NQ_STATUS_SUCCESS) {
        state.SkipWithError((std::string("refused: ") + nq_status_to_string(created)).c_str());
        return;
    }
    double peak = 0, before = 0, elapsed = 0;
    std::string transcript;
    for (auto _ : state) {
        before = nq_bench::resident_mb();
        const nq_bench::PeakMemory memory;
        char *text = nullptr;
        const auto start = std::chrono::steady_clock::now();
        if (call(engine, &text) != NQ_STATUS_SUCCESS) state.SkipWithError("transcription failed");
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = memory.mb();
        if (text != nullptr) transcript = text;
        std::free(text);
    }
    nq_quintra_delete(engine);
    state.counters["file_KB"] = file_kb(path);
    state.counters["peak_MB"] = peak - before;
    state.counters["s_per_audio_s"] = elapsed / seconds;
    if (transcript.size() > 40) transcript.resize(40);
    state.SetLabel("'" + transcript + "'");
}

void transcribe_pcm(benchmark::State &state, const std::string &path, const std::vector<int16_t> &pcm) {
    transcribe(state, path, static_cast<double>(pcm.size()) / kRate, [&](nq_quintra_t *engine, char **text) {
        return nq_quintra_process(engine, pcm.data(), static_cast<int32_t>(pcm.size()), text);
    });
}

void BM_Synthetic(benchmark::State &state, const char *name, Model (*make)(), double seconds) {
    const std::string path = write_model("nq_hostile_search_bench", name, make(), true);
    transcribe_pcm(state, path, noise(static_cast<int64_t>(seconds * kRate)));
    std::remove(path.c_str());
}

// A demo model made by nq_make_demo from the demo's texts, with `extra`
// lines added to its lexicon and pronunciation text; `said` gives a line's
// pronunciation for a word (empty: the word alone on its line).
struct DemoModel {
    nq_test::ScratchDir dir;
    std::string model() const { return dir.file("out/demo.model"); }
    std::string recording() const { return dir.file("out/demo.wav"); }
};

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void make_demo(DemoModel *demo, const std::vector<std::string> &extra, bool spelled) {
    const std::string source = NQ_DEMO_DIR;
    std::set<std::string> words;
    std::vector<std::string> pronunciations = lines_of(source + "/pronunciations.txt");
    for (const auto &w : lines_of(source + "/lexicon.txt")) words.insert(w);
    for (const auto &w : extra) {
        if (!words.insert(w).second) continue;
        std::string line = w;
        if (spelled) {
            line += '\t';
            for (size_t i = 0; i < w.size(); ++i) {
                if (i > 0) line += ' ';
                line += w[i];
            }
        }
        pronunciations.push_back(line);
    }
    const auto write = [&](const char *name, const std::vector<std::string> &lines) {
        std::ofstream out(demo->dir.file(name));
        for (const auto &l : lines) out << l << "\n";
    };
    write("lexicon.txt", std::vector<std::string>(words.begin(), words.end()));
    std::sort(pronunciations.begin(), pronunciations.end());
    write("pronunciations.txt", pronunciations);
    for (const char *name : {"phonemes.txt", "corpus.txt", "phrase.txt"}) write(name, lines_of(source + "/" + name));
    const std::string command =
        std::string(NQ_MAKE_DEMO_PATH) + " '" + demo->dir.path() + "' '" + demo->dir.file("out") + "' > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
}

// The demo's texts and 40 000 more words, each alone on its line (said with
// no phoneme); the demo recording.
void BM_DemoWithWordsSaidWithNoPhoneme(benchmark::State &state) {
    DemoModel demo;
    std::vector<std::string> extra;
    for (int32_t i = 0; i < 40000; ++i) extra.push_back(std::to_string(100000 + i));
    make_demo(&demo, extra, false);
    const double seconds = static_cast<double>(nq_test::read_file(demo.recording()).size() - 44) / 2 / kRate;
    transcribe(state, demo.model(), seconds, [&](nq_quintra_t *engine, char **text) {
        return nq_quintra_process_file(engine, demo.recording().c_str(), text);
    });
}

// Digital silence (exact zeros) through the bundled demo model, 2 hours, and
// through the demo's network with 399 words of its letters, 20 minutes: where
// many states tie for many steps.
void BM_DigitalSilence(benchmark::State &state, int32_t words, double minutes) {
    DemoModel demo;
    std::string path = std::string(NQ_DEMO_DIR) + "/demo.model";
    if (words > 0) {
        std::mt19937 rng(7);
        std::vector<std::string> extra;
        while (extra.size() < static_cast<size_t>(words)) {
            std::string w(2 + rng() % 5, 'a');
            for (char &c : w) c = static_cast<char>('a' + rng() % 7);
            extra.push_back(w);
        }
        make_demo(&demo, extra, true);
        path = demo.model();
    }
    transcribe_pcm(state, path, std::vector<int16_t>(static_cast<size_t>(minutes * 60 * kRate), 0));
}

// The graph benchmarks' realistic section (100 000 words, a trigram model of
// about 1 000 000 nodes) behind the same small random network, on noise.
void BM_Realistic(benchmark::State &state) {
    nq_bench::GraphModelShape shape;
    const Model m{shape.phonemes + 1, nq_bench::make_graph_section(shape)};
    const std::string path = write_model("nq_hostile_search_bench", "realistic", m, false);
    transcribe_pcm(state, path, noise(10 * kRate));
    std::remove(path.c_str());
}

const struct {
    const char *name;
    Model (*make)();
    double seconds;
} kShapes[] = {
    {"empty_words", empty_words, 1.0},
    {"empty_word_chain", empty_word_chain, 10.0},
    {"one_phoneme_words", one_phoneme_words, 1.0},
    {"one_phoneme_chain", one_phoneme_chain, 10.0},
    {"phoneme_fan_at_every_unigram", phoneme_fan_at_every_unigram, 1.0},
};

const bool kRegistered = [] {
    for (const auto &shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Synthetic/") + shape.name).c_str(), BM_Synthetic, shape.name,
                                     shape.make, shape.seconds)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_DemoWithWordsSaidWithNoPhoneme", BM_DemoWithWordsSaidWithNoPhoneme)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_DigitalSilence/demo_2h", BM_DigitalSilence, 0, 120.0)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_DigitalSilence/399_words_20min", BM_DigitalSilence, 390, 20.0)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Realistic", BM_Realistic)->Unit(benchmark::kMillisecond)->Iterations(1);
    return true;
}();

}  // namespace
