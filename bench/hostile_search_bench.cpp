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
//
// Each shape is one that made the search slow or its memory grow before it
// was bounded; docs/performance.md has the figures before and after.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/filterbank.h"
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

// `homophones` words, each said as every one of the phonemes 1 to `ways`, all
// unigrams of cost 0 (back-off 0): every phoneme's state ends in a word arc
// to each word's state, so the closure looks each word's state up once per
// phoneme state. `fillers` words said with no phoneme follow each unigram as
// bigrams, so that the unigram states lie fillers + 1 apart in the graph's
// numbering.
Model homophones_said_many_ways(int32_t homophones, int32_t ways, int32_t fillers) {
    const std::vector<std::string> names = numbered(homophones + fillers);
    std::vector<std::vector<std::vector<int32_t>>> prons(static_cast<size_t>(homophones));
    for (auto &word : prons) {
        for (int32_t k = 1; k <= ways; ++k) word.push_back({k});
    }
    prons.resize(names.size());
    Model m{ways + 1, lexicon_block(names)};
    append(m.section, dict_block(names, ways, prons));
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < homophones; ++w) {
        word.push_back(w);
        parent.push_back(0);
        const auto unigram = static_cast<int32_t>(word.size()) - 1;
        for (int32_t f = 0; f < fillers; ++f) {
            word.push_back(homophones + f);
            parent.push_back(unigram);
        }
    }
    append(m.section, lm_of(word, parent, std::vector<int8_t>(word.size(), 0), std::vector<int8_t>(word.size(), 0)));
    return m;
}

// 500 homophones said 500 ways, their states 256 apart: every state the
// closure looks up lies in one bucket of the step's 256, and the map, under
// 1 024 entries, keeps no index, so each of the 250 000 look-ups a step walks
// a list of up to 500 entries (984 KB).
Model keys_in_one_bucket() { return homophones_said_many_ways(500, 500, 255); }

// 16 127 homophones said 20 ways: 320 000 look-ups a step that find a key of
// a map of 16 000 entries through its index, each counted as one arc looked
// at (940 KB).
Model look_ups_in_an_indexed_map() { return homophones_said_many_ways(16127, 20, 0); }

// 1 000 words, all said as phoneme 1, each a unigram (cost 0, back-off 1)
// with its own bigram after itself, which gains a cost byte: from each word's
// state, saying it again leads back there, a little cheaper than staying.
// Under the flat network every hypothesis moves every step and a hundred and
// more lines tie for good, each keeping a word and three tokens a step (a
// network whose blank is a little less likely does the same with a bigram of
// cost 0). 12 KB.
Model tied_self_loops() {
    const std::vector<std::string> names = numbered(1000);
    Model m{2, lexicon_block(names)};
    append(m.section, dict_block(names, 1, std::vector<std::vector<std::vector<int32_t>>>(names.size(), {{1}})));
    std::vector<int32_t> word = {-1}, parent = {-1};
    std::vector<int8_t> forward = {0}, backoff = {0};
    for (int32_t w = 0; w < 1000; ++w) {
        word.insert(word.end(), {w, w});
        parent.insert(parent.end(), {0, static_cast<int32_t>(word.size()) - 2});
        forward.insert(forward.end(), {0, -1});
        backoff.insert(backoff.end(), {1, 0});
    }
    append(m.section, lm_of(word, parent, forward, backoff));
    return m;
}

// Word 0 said as phoneme 1; words 1 to 250 said with no phoneme, unigrams of
// cost 127 (back-off 127), each followed by the next as a bigram that gains a
// cost byte. The cycle check accepts it (the only epsilon cycle goes through
// the root: 127 + 127 - 249 > 0), and each step the best hypothesis says
// word 0 and then walks the whole chain: 251 words and 503 tokens a step. 5 KB.
Model chain_of_words_every_step() {
    constexpr int32_t kChain = 250;
    const std::vector<std::string> names = numbered(kChain + 1);
    std::vector<std::vector<std::vector<int32_t>>> prons(names.size(), {{}});
    prons[0] = {{1}};
    Model m{2, lexicon_block(names)};
    append(m.section, dict_block(names, 1, prons));
    std::vector<int32_t> word = {-1, 0, 1}, parent = {-1, 0, 1};
    std::vector<int8_t> forward = {0, 0, 0}, backoff = {0, 0, 0};
    for (int32_t w = 1; w <= kChain; ++w) {
        word.insert(word.end(), {w, w < kChain ? w + 1 : 0});
        parent.insert(parent.end(), {0, static_cast<int32_t>(word.size()) - 2});
        forward.insert(forward.end(), {127, static_cast<int8_t>(w < kChain ? -1 : 0)});
        backoff.insert(backoff.end(), {127, 0});
    }
    append(m.section, lm_of(word, parent, forward, backoff));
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
// lines added to its lexicon and pronunciation text (each word spelled out
// letter by letter with `spelled`, said as `said_as` when that is not empty,
// else alone on its line: said with no phoneme) and `corpus` lines added to
// its corpus.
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

void make_demo(DemoModel *demo, const std::vector<std::string> &extra, bool spelled, const std::string &said_as = "",
               const std::vector<std::string> &corpus = {}) {
    const std::string source = NQ_DEMO_DIR;
    std::set<std::string> words;
    std::vector<std::string> pronunciations = lines_of(source + "/pronunciations.txt");
    for (const auto &w : lines_of(source + "/lexicon.txt")) words.insert(w);
    for (const auto &w : extra) {
        if (!words.insert(w).second) continue;
        std::string line = w;
        if (!said_as.empty()) {
            line += '\t' + said_as;
        } else if (spelled) {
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
    std::vector<std::string> sentences = lines_of(source + "/corpus.txt");
    sentences.insert(sentences.end(), corpus.begin(), corpus.end());
    write("corpus.txt", sentences);
    for (const char *name : {"phonemes.txt", "phrase.txt"}) write(name, lines_of(source + "/" + name));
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

// The demo's texts and 500 more words, each said as the phoneme "a" (like the
// demo's word "a") and each with the corpus line "w w": every such word is
// as likely as the next, and after itself as likely again. The recording is
// the demo's tone of "a" over and over (a note and a gap, as the demo
// recording spells a phoneme), 20 minutes: five hundred lines of "w w w ..."
// tie for good and each keeps a word and its tokens per note.
void BM_DemoWithTiedHomophoneLoops(benchmark::State &state) {
    DemoModel demo;
    std::vector<std::string> extra, corpus;
    for (int32_t i = 0; i < 500; ++i) {
        const std::string w = "zz" + std::to_string(10000 + i);
        extra.push_back(w);
        corpus.push_back(w + " " + w);
    }
    make_demo(&demo, extra, false, "a", corpus);
    // The tone of token 1 and the note's shape, as nq_make_demo makes them.
    const double hz = nq_filterbank_mel_bin_edges[7] * kRate / 512.0;
    constexpr int32_t kNote = 2560, kGap = 1536, kFade = 80;
    std::vector<int16_t> pcm;
    while (pcm.size() < static_cast<size_t>(20 * 60 * kRate)) {
        for (int32_t i = 0; i < kNote; ++i) {
            const double fade = std::min(1.0, static_cast<double>(std::min(i, kNote - i)) / kFade);
            pcm.push_back(static_cast<int16_t>(std::lround(8000.0 * fade * std::sin(2.0 * M_PI * hz * i / kRate))));
        }
        pcm.insert(pcm.end(), kGap, 0);
    }
    transcribe_pcm(state, demo.model(), pcm);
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
    {"keys_in_one_bucket", keys_in_one_bucket, 1.0},
    {"look_ups_in_an_indexed_map", look_ups_in_an_indexed_map, 1.0},
    {"tied_self_loops_5min", tied_self_loops, 300.0},
    {"chain_of_words_every_step_1min", chain_of_words_every_step, 60.0},
    // The step's work limit times 31 steps a second: the two shapes that reach
    // it every step, on 30 s of audio. A file of 1 MB should keep 30 s within
    // a few seconds; each step here costs about as much as the limit allows.
    {"look_ups_in_an_indexed_map_30s", look_ups_in_an_indexed_map, 30.0},
    {"phoneme_fan_at_every_unigram_30s", phoneme_fan_at_every_unigram, 30.0},
    // The chain's best path keeps its emitting token, four words and the
    // back-off arcs between them every step, the nine tokens a step that the
    // history allows: an hour of it.
    {"chain_of_words_every_step_1h", chain_of_words_every_step, 3600.0},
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
    benchmark::RegisterBenchmark("BM_DemoWithTiedHomophoneLoops", BM_DemoWithTiedHomophoneLoops)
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
