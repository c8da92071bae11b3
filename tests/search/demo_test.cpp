// The bundled demo keeps working: its model transcribes its recording as the
// phrase it spells, and the committed files are what their generator makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acoustic/offline_token_classifier.h"
#include "common/audio.h"
#include "common/model.h"
#include "common/scratch.h"
#include "nq_quintra.h"
#include "util/file.h"
#include "util/log.h"
#include "util/owned.h"

namespace {

using namespace nq_test;

std::string demo_file(const char *name) { return std::string(NQ_DEMO_DIR) + "/" + name; }

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(Demo, TheRecordingIsTranscribedAsThePhraseItSpells) {
    nq_quintra_t *engine = nullptr;
    ASSERT_EQ(nq_quintra_init(demo_file("demo.model").c_str(), &engine), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_quintra_t, nq_quintra_delete> owned(engine);
    char *text = nullptr;
    ASSERT_EQ(nq_quintra_process_file(engine, demo_file("demo.wav").c_str(), &text), NQ_STATUS_SUCCESS);
    const nq::Malloced<char> transcript(text);
    EXPECT_EQ(std::string(text), first_line(demo_file("phrase.txt")));
    EXPECT_EQ(std::string(text), "a bee faced a cabbage");
}

TEST(Demo, TheCommittedFilesAreWhatTheGeneratorMakes) {
    const ScratchDir out;
    const std::string command = std::string(NQ_MAKE_DEMO_PATH) + " '" + NQ_DEMO_DIR + "' '" + out.path() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char *name : {"demo.model", "demo.wav"}) {
        EXPECT_TRUE(read_file(out.file(name)) == read_file(demo_file(name)))
            << name << " differs from what scripts/make-demo.sh makes: run it and commit the result";
    }
}

// docs/model-format.md tells how to take the acoustic section out of a model
// file whose length it does not store: read it with the section's reader,
// whose stream then stands on the section's end; writing back what was read
// gives the same bytes. Those bytes, followed by the graph section of other
// words over the same phonemes, must make a model that loads and hears them.
TEST(Demo, ItsAcousticSectionTakenOutServesAnotherGraph) {
    const Bytes demo_model = read_file(demo_file("demo.model"));
    FILE *stream = nq_fopen(demo_file("demo.model").c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    int32_t header_value = -1;
    nq_offline_token_classifier_param_t *raw = nullptr;
    const nq_status_t status =
        nq_offline_token_classifier_param_load2(stream, kModelTag, kModelVersion, &header_value, &raw);
    const long length = std::ftell(stream);
    std::fclose(stream);
    ASSERT_EQ(status, NQ_STATUS_SUCCESS);
    const ClassifierParam param(raw);
    ASSERT_GT(length, 0);
    ASSERT_LT(static_cast<size_t>(length), demo_model.size());
    EXPECT_EQ(length, 46888) << "docs/model-format.md states the demo's section length";
    const Bytes section(demo_model.begin(), demo_model.begin() + length);
    EXPECT_TRUE(acoustic_section(param.get(), header_value) == section)
        << "written back, the section must be the file's first bytes";

    // Every letter a word of its own, said as itself, all equally likely.
    GraphModel letters;
    letters.lm.push_back({-1, -1, 127, 0});
    for (const char *phoneme : {"a", "b", "c", "d", "e", "f", "g"}) {
        letters.lm.push_back({0, static_cast<int32_t>(letters.words.size()), 7, 0});
        letters.words.push_back(phoneme);
        letters.phonemes.push_back(phoneme);
        letters.pronunciations.push_back({phoneme, phoneme});
    }
    Bytes model = section;
    append_bytes(model, graph_section(letters));
    const ScratchFile file("letters.model", model);
    nq_quintra_t *engine = nullptr;
    ASSERT_EQ(nq_quintra_init(file.path(), &engine), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_quintra_t, nq_quintra_delete> owned(engine);
    char *text = nullptr;
    ASSERT_EQ(nq_quintra_process_file(engine, demo_file("demo.wav").c_str(), &text), NQ_STATUS_SUCCESS);
    const nq::Malloced<char> transcript(text);
    EXPECT_EQ(std::string(text), "a b e e f a c e d a c a b b a g e");
}

// docs/signal-path.md spells out how the demo recording is made, so that a
// recording made from the document is the bundled one: this is that recipe,
// written from the document, against the committed file.
TEST(Demo, TheRecordingIsWhatSignalPathDescribes) {
    std::map<std::string, std::string> first_pronunciation;
    std::ifstream pronunciations(demo_file("pronunciations.txt"));
    for (std::string line; std::getline(pronunciations, line);) {
        const size_t tab = line.find('\t');
        first_pronunciation.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    // The letters' tones (Hz), the document's table.
    const std::map<std::string, double> tone = {{"a", 375.0},  {"b", 687.5},  {"c", 1062.5}, {"d", 1562.5},
                                                {"e", 2187.5}, {"f", 3000.0}, {"g", 4031.25}};
    std::vector<int16_t> pcm(4000, 0);
    std::istringstream phrase(first_line(demo_file("phrase.txt")));
    bool first_word = true;
    for (std::string word; phrase >> word; first_word = false) {
        if (!first_word) pcm.insert(pcm.end(), 3584, 0);
        std::istringstream letters(first_pronunciation.at(word));
        for (std::string letter; letters >> letter;) {
            const double f = tone.at(letter);
            for (int i = 0; i < 2560; ++i) {
                const double fade = fmin(1.0, fmin(i, 2560 - i) / 80.0);
                pcm.push_back(static_cast<int16_t>(lround(8000.0 * fade * sin(2.0 * M_PI * f * i / 16000))));
            }
            pcm.insert(pcm.end(), 1536, 0);
        }
    }
    pcm.insert(pcm.end(), 4000, 0);
    EXPECT_EQ(pcm.size(), 91968u);

    // The canonical 44-byte header the document describes.
    const Bytes wav = wav_bytes(16000, 1, pcm);
    EXPECT_TRUE(wav == read_file(demo_file("demo.wav")))
        << "examples/demo/make_demo.cpp and the recipe in docs/signal-path.md disagree: mend the document";
}

// Engines share nothing but the logging switch, which any thread may flip:
// engines on four threads, each transcribing the demo recording from its file
// and from its samples, and noise, while one thread flips the switch and
// another logs, give what one thread gives. (The engines themselves log
// nothing on these inputs.) A message that prints, prints whole.
TEST(Demo, EnginesOnSeveralThreadsTranscribeAsOneThreadDoes) {
    const std::string model = demo_file("demo.model"), recording = demo_file("demo.wav");
    const Bytes wav = read_file(recording);
    std::vector<int16_t> from_wav((wav.size() - 44) / 2);
    std::memcpy(from_wav.data(), wav.data() + 44, from_wav.size() * 2);
    const std::vector<int16_t> samples = std::move(from_wav), noise = noise_pcm(48000, 7);

    // What one engine says of each input, or the failing status's name.
    const auto transcripts = [&](nq_quintra_t *engine) {
        std::vector<std::string> said;
        char *text = nullptr;
        nq_status_t status = nq_quintra_process_file(engine, recording.c_str(), &text);
        said.push_back(status == NQ_STATUS_SUCCESS ? text : nq_status_to_string(status));
        std::free(text);
        for (const std::vector<int16_t> *pcm : {&samples, &noise}) {
            text = nullptr;
            status = nq_quintra_process(engine, pcm->data(), static_cast<int32_t>(pcm->size()), &text);
            said.push_back(status == NQ_STATUS_SUCCESS ? text : nq_status_to_string(status));
            std::free(text);
        }
        return said;
    };
    nq_quintra_t *engine = nullptr;
    ASSERT_EQ(nq_quintra_init(model.c_str(), &engine), NQ_STATUS_SUCCESS);
    const std::vector<std::string> expected = transcripts(engine);
    nq_quintra_delete(engine);
    ASSERT_EQ(expected[0], "a bee faced a cabbage");
    ASSERT_EQ(expected[1], expected[0]);

    constexpr int kWorkers = 4, kRounds = 3;
    std::vector<std::vector<std::vector<std::string>>> said(kWorkers);
    std::atomic<int> running{kWorkers};
    testing::internal::CaptureStdout();
    std::thread flipper([&] {
        for (bool on = false; running.load() > 0; on = !on) on ? nq_log_enable() : nq_log_disable();
    });
    std::thread logger([&] {
        for (int i = 0; i < 10000 && running.load() > 0; ++i) nq_log("message %d of the logger\n", i);
    });
    std::vector<std::thread> workers;
    for (int k = 0; k < kWorkers; ++k) {
        workers.emplace_back([&, k] {
            nq_quintra_t *mine = nullptr;
            if (nq_quintra_init(model.c_str(), &mine) == NQ_STATUS_SUCCESS) {
                for (int round = 0; round < kRounds; ++round) said[k].push_back(transcripts(mine));
            }
            nq_quintra_delete(mine);
            --running;
        });
    }
    for (std::thread &worker : workers) worker.join();
    flipper.join();
    logger.join();
    nq_log_enable();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();

    for (int k = 0; k < kWorkers; ++k) {
        ASSERT_EQ(said[k].size(), static_cast<size_t>(kRounds)) << "worker " << k;
        for (const auto &round : said[k]) EXPECT_EQ(round, expected) << "worker " << k;
    }
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        int n = -1;
        char rest[32] = "";
        EXPECT_TRUE(std::sscanf(line.c_str(), "message %d of the %31s", &n, rest) == 2 && std::string(rest) == "logger")
            << line;
    }
}

}  // namespace
