// Every allocation of a file transcription (the audio-file layer, its
// readers and the codecs under them, the engine's own buffers and search)
// and of the graph's drawings fails in turn. Each failure comes back as a
// status with nothing leaked; a success gives exactly the undisturbed
// result; the engine transcribes the file again undisturbed after a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/model.h"
#include "graph_fixture.h"
#include "nq_quintra.h"
#include "search/graph_dot.h"

namespace {

using nq_test::ScratchFile;

// The transcript of the file, or the failing status's name.
std::string transcribe_file(nq_quintra_t *engine, const char *path) {
    char *text = nullptr;
    const nq_status_t status = nq_quintra_process_file(engine, path, &text);
    if (status != NQ_STATUS_SUCCESS) return nq_status_to_string(status);
    std::string out = text;
    std::free(text);
    return out;
}

// Read directly, through libvorbis and the downsampler, and through libwebm
// and libopus.
const char *const kFiles[] = {"wav_mono_16000.wav", "vorbis_stereo_44100.ogg", "opus_stereo.webm"};

// Every run forks a child that checks for leaks, which is slow in the
// sanitizer build: a file's sweep takes minutes there. Each is cut into shares
// of its runs, one test each (allocfail::Share), each taking a few seconds on
// an idle machine so that it stays well within ctest's limit on a busy one.
const std::vector<allocfail::Cut> kCuts = {
    {"wav_mono_16000.wav", 3}, {"vorbis_stereo_44100.ogg", 10}, {"opus_stereo.webm", 20}};

std::string io_fixture(const char *name) { return std::string(NQ_TEST_DATA_DIR) + "/../../io/data/" + name; }

class FileTranscription : public ::testing::TestWithParam<allocfail::ShareParam> {};

TEST_P(FileTranscription, Sweep) {
    const char *name = GetParam().item;
    std::mt19937 rng(11);
    nq_test::AcousticShape shape;
    shape.widths = {8, 6};
    const nq_test::ClassifierParam param = nq_test::acoustic_param(shape, &rng);
    const nq_test::ModelFile model(param.get(), nq_test::small_graph_model());
    nq_quintra_t *raw = nullptr;
    ASSERT_EQ(nq_quintra_init(model.path(), &raw), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_quintra_t, nq_quintra_delete> engine(raw);
    // The engine comes to each file as one that transcribed the files before
    // it: its buffers already grown to their size, or not.
    for (const char *before : kFiles) {
        if (std::string(before) == name) break;
        transcribe_file(engine.get(), io_fixture(before).c_str());
    }
    const std::string path = io_fixture(name);
    const std::string expected = transcribe_file(engine.get(), path.c_str());
    ASSERT_EQ(expected.find("ERROR"), std::string::npos) << expected;
    allocfail::sweep_isolated(
        name,
        [&](allocfail::Trial &trial) {
            char *text = nullptr;
            if (trial.run([&] { return nq_quintra_process_file(engine.get(), path.c_str(), &text); }) ==
                NQ_STATUS_SUCCESS) {
                EXPECT_EQ(std::string(text), expected);
                std::free(text);
                return;
            }
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(transcribe_file(engine.get(), path.c_str()), expected);
        },
        true, GetParam().share);
}

INSTANTIATE_TEST_SUITE_P(AllocationFailures, FileTranscription,
                         ::testing::ValuesIn(allocfail::shares_of(kFiles, kCuts)), allocfail::ShareName());

// The drawings: a success writes exactly what an undisturbed run writes.
TEST(AllocationFailures, GraphDrawings) {
    const searchtest::Model drawn = {{"a", "b", "c"},
                                     3,
                                     {{{1, 2}}, {{1, 2}}, {{3}}},
                                     {{-1, -1, 127, 0}, {0, 0, 12, 3}, {1, 2, 4, 0}, {0, 1, 28, 0}, {0, 2, -4, 0}}};
    const char *const labels[] = {"p", "q", "r"};
    const searchtest::Graph graph = searchtest::load(drawn);
    ASSERT_TRUE(graph);
    const nq_test::Mgram lm = nq_test::mgram_of(drawn.lm);
    const nq_graph_t *g = graph.get();
    const char *const a[] = {"a"};
    const struct {
        const char *name;
        std::function<nq_status_t(const char *)> draw;
        bool allocates;
    } drawings[] = {
        {"whole graph", [&](const char *path) { return nq_graph_create_dot(g, path); }, false},
        {"focal, from a word sequence",
         [&](const char *path) { return nq_graph_create_focal_dot(g, path, lm.get(), labels, a, 1); }, true},
        {"focal, from a state",
         [&](const char *path) { return nq_graph_create_focal_dot_from_state(g, path, nullptr, labels, 0); }, true},
    };
    const ScratchFile out("drawing.dot");
    for (const auto &d : drawings) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(d.draw(out.path()), NQ_STATUS_SUCCESS);
        const nq_test::Bytes expected = out.read();
        allocfail::sweep(
            [&](allocfail::Trial &trial) {
                if (trial.run([&] { return d.draw(out.path()); }) == NQ_STATUS_SUCCESS) {
                    EXPECT_EQ(out.read(), expected);
                }
            },
            d.allocates);
    }
}

}  // namespace
