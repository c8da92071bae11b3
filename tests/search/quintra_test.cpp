// The engine end to end: model files written by the tests, PCM and audio files
// in, transcripts out.
#include "search/quintra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/audio.h"
#include "common/child.h"
#include "common/model.h"
#include "common/scratch.h"
#include "common/sound_file.h"
#include "acoustic/acoustic_section.h"
#include "io/audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace nq_test;
using Engine = nq::Owned<nq_quintra_t, nq_quintra_delete>;
using Text = nq::Malloced<char>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
char *const kUntouched = reinterpret_cast<char *>(0x1);

// Tokens of the small graph model: the blank and its phonemes a, b, c.
constexpr int32_t kTokens = 4;
constexpr int32_t kTokenC = 3;

// A network whose recurrent layer gives 0 whatever it hears, so the output
// biases alone decide: `token` is the likeliest in every step.
ClassifierParam dominant_param(int32_t token) {
    AcousticShape shape;
    shape.tokens = kTokens;
    ClassifierParam param = acoustic_param(shape);
    for (int32_t k = 0; k < kTokens; ++k) param->output->bias[k] = k == token ? 127 : -128;
    return param;
}

// A network with random weights: its transcript depends on what it hears.
ClassifierParam random_param(uint32_t seed) {
    std::mt19937 rng(seed);
    AcousticShape shape;
    shape.tokens = kTokens;
    shape.widths = {8, 6};
    return acoustic_param(shape, &rng);
}

Engine engine_of(const char *path) {
    nq_quintra_t *engine = nullptr;
    EXPECT_EQ(nq_quintra_init(path, &engine), NQ_STATUS_SUCCESS);
    return Engine(engine);
}

// The transcript of `pcm`, or the failing status's name.
std::string transcribe(nq_quintra_t *engine, const std::vector<int16_t> &pcm, size_t count) {
    char *text = kUntouched;
    const nq_status_t status = nq_quintra_process(engine, pcm.data(), static_cast<int32_t>(count), &text);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(text, nullptr);
        return nq_status_to_string(status);
    }
    const Text owned(text);
    return text;
}

std::string transcribe(nq_quintra_t *engine, const std::vector<int16_t> &pcm) {
    return transcribe(engine, pcm, pcm.size());
}

// The transcript of the file at `path`, or the failing status's name. Past
// the argument checks every failure leaves the transcript null, so that a
// caller may free it whatever happened.
std::string transcribe_file(nq_quintra_t *engine, const char *path) {
    char *text = kUntouched;
    const nq_status_t status = nq_quintra_process_file(engine, path, &text);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(text, nullptr) << nq_status_to_string(status);
        return nq_status_to_string(status);
    }
    const Text owned(text);
    return text;
}

TEST(Engine, TheLikeliestTokenIsTranscribedOnceAcrossItsSteps) {
    const struct {
        int32_t token;
        const char *expected;
    } cases[] = {{kTokenC, "c"}, {0, ""}};
    const std::vector<int16_t> pcm = noise_pcm(16 * 512, 1);
    for (const auto &c : cases) {
        const ClassifierParam param = dominant_param(c.token);
        const ModelFile model(param.get(), small_graph_model());
        const Engine engine = engine_of(model.path());
        EXPECT_EQ(transcribe(engine.get(), pcm), c.expected) << "token " << c.token;
    }
}

TEST(Engine, CallsAreIndependentAndOnlyWholeStepsCount) {
    const ClassifierParam param = random_param(7);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const std::vector<int16_t> pcm = noise_pcm(40 * 512, 2);

    const std::string whole = transcribe(engine.get(), pcm);
    EXPECT_EQ(transcribe(engine.get(), pcm), whole) << "a second call on the same samples";
    EXPECT_EQ(transcribe(engine.get(), pcm, 511), "") << "fewer samples than one step";
    EXPECT_EQ(transcribe(engine.get(), pcm, 1023), transcribe(engine.get(), pcm, 512));
    EXPECT_EQ(transcribe(engine.get(), pcm, 40 * 512 - 1), transcribe(engine.get(), pcm, 39 * 512));
    EXPECT_EQ(transcribe(engine.get(), pcm), whole) << "after shorter calls";
}

// An output layer far wider than the graph uses (here the widest a model may
// have) runs a step at a time into one vector: a call asks for nothing near
// steps × tokens × 4 bytes, only the vector of one step's probabilities (and
// the recurrent rows, the features, the search's own buffers, which the same
// call through a layer of four outputs shows). With one cell a step keeps its
// row until its decoder step; with four, as many as the tokens the graph
// consumes, it keeps those tokens' log-probabilities.
TEST(Engine, AWideOutputLayerIsRunOneStepAtATime) {
    constexpr int32_t kWide = NQ_ACOUSTIC_SECTION_MAX_OUTPUTS;
    constexpr size_t kSteps = 200;
    const std::vector<int16_t> pcm = noise_pcm(kSteps * 512, 4);
    // The largest allocation of the call through an output layer of `tokens`.
    const auto largest_call = [&](int32_t cells, int32_t tokens) {
        AcousticShape shape;
        shape.widths = {cells};
        shape.tokens = tokens;
        ClassifierParam param = acoustic_param(shape);
        for (int32_t k = 0; k < tokens; ++k) param->output->bias[k] = k == kTokenC ? 127 : -128;
        const ModelFile model(param.get(), small_graph_model());
        const Engine engine = engine_of(model.path());
        allocfail::reset_largest();
        EXPECT_EQ(transcribe(engine.get(), pcm), "c");
        return allocfail::largest();
    };
    for (int32_t cells : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << cells << " cells");
        const uint64_t narrow = largest_call(cells, kTokens);
        const uint64_t wide = largest_call(cells, kWide);
        EXPECT_LE(wide, std::max<uint64_t>(narrow, size_t{kWide} * sizeof(int32_t)));
        EXPECT_LT(wide, kSteps * kWide * sizeof(int32_t) / 100);
    }
}

TEST(Engine, ProcessRefusesBadArgumentsLeavingTheTranscriptAlone) {
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const std::vector<int16_t> pcm(1024, 0);
    const struct {
        const char *what;
        nq_quintra_t *engine;
        const int16_t *pcm;
        int32_t n;
        bool out;
    } cases[] = {
        {"null engine", nullptr, pcm.data(), 1024, true},           {"null samples", engine.get(), nullptr, 1024, true},
        {"null transcript", engine.get(), pcm.data(), 1024, false}, {"no samples", engine.get(), pcm.data(), 0, true},
        {"negative count", engine.get(), pcm.data(), -512, true},
    };
    for (const auto &c : cases) {
        char *text = kUntouched;
        EXPECT_EQ(nq_quintra_process(c.engine, c.pcm, c.n, c.out ? &text : nullptr), NQ_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(text, kUntouched) << c.what;
    }
    char *text = kUntouched;
    EXPECT_EQ(nq_quintra_process_file(nullptr, model.path(), &text), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_quintra_process_file(engine.get(), nullptr, &text), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_quintra_process_file(engine.get(), model.path(), nullptr), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text, kUntouched);
}

TEST(EngineInit, RefusesTuningValuesThatAreNotPositiveNumbers) {
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const struct {
        const char *what;
        const char *path;
        float beam, weight_scale, blank_penalty;
        int32_t capacity;
    } cases[] = {
        {"null path", nullptr, 10, 0.6f, 0, 256},           {"beam 0", model.path(), 0, 0.6f, 0, 256},
        {"beam -1", model.path(), -1, 0.6f, 0, 256},        {"beam NaN", model.path(), kNan, 0.6f, 0, 256},
        {"scale 0", model.path(), 10, 0, 0, 256},           {"scale -1", model.path(), 10, -1, 0, 256},
        {"scale NaN", model.path(), 10, kNan, 0, 256},      {"capacity 0", model.path(), 10, 0.6f, 0, 0},
        {"penalty NaN", model.path(), 10, 0.6f, kNan, 256},
    };
    for (const auto &c : cases) {
        nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
        EXPECT_EQ(nq_quintra_init_internal(c.path, c.beam, c.weight_scale, c.blank_penalty, c.capacity, &engine),
                  NQ_STATUS_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(engine, reinterpret_cast<nq_quintra_t *>(0x1)) << c.what;
    }
    EXPECT_EQ(nq_quintra_init(model.path(), nullptr), NQ_STATUS_INVALID_ARGUMENT);
    nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
    EXPECT_EQ(nq_quintra_init(nullptr, &engine), NQ_STATUS_INVALID_ARGUMENT);
}

TEST(EngineInit, BlankPenaltyIsStoredInQ10Saturated) {
    const struct {
        float penalty;
        int16_t q10;
    } cases[] = {{40.0f, 32767}, {-40.0f, -32768}, {0.5f, 512},  {-0.5f, -512},
                 {0.0f, 0},      {1e-4f, 0},       {-1e-3f, -1}, {31.999f, 32766}};
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    for (const auto &c : cases) {
        nq_quintra_t *engine = nullptr;
        ASSERT_EQ(nq_quintra_init_internal(model.path(), 10, 0.6f, c.penalty, 256, &engine), NQ_STATUS_SUCCESS);
        EXPECT_EQ(engine->blank_penalty, c.q10) << c.penalty;
        nq_quintra_delete(engine);
    }
}

TEST(EngineInit, ABlankPenaltyOutweighingTheBlankChangesTheTranscript) {
    // The blank dominates, so the transcript is empty, until the penalty makes
    // the blank the least likely token.
    const ClassifierParam param = dominant_param(0);
    const ModelFile model(param.get(), small_graph_model());
    nq_quintra_t *raw = nullptr;
    ASSERT_EQ(nq_quintra_init_internal(model.path(), 10, 0.6f, 5.0f, 256, &raw), NQ_STATUS_SUCCESS);
    const Engine engine(raw);
    EXPECT_NE(transcribe(engine.get(), noise_pcm(16 * 512, 3)), "");
}

TEST(EngineInit, MissingModelIsAnIoError) {
    const ScratchDir dir;
    nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
    EXPECT_EQ(nq_quintra_init(dir.file("absent.bin").c_str(), &engine), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(engine, nullptr);
    nq_quintra_delete(nullptr);
}

// The graph reader seeks, so no model loads from a pipe; the acoustic reader
// once took a pipe's sizes on trust and reserved gigabytes before its short
// read, and a directory failed only at its first read. The pipe holds a
// valid model.
TEST(EngineInit, ModelPathsThatAreNoRegularFileAreRefused) {
    const ClassifierParam param = dominant_param(kTokenC);
    const Bytes bytes = model_bytes(param.get(), graph_section(small_graph_model()));
    const PipeOf pipe(bytes);
    const ScratchDir directory;
    for (const char *path : {pipe.path(), directory.path().c_str(), "/dev/null"}) {
        SCOPED_TRACE(path);
        nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
        allocfail::reset_largest();
        EXPECT_EQ(nq_quintra_init(path, &engine), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(engine, nullptr);
        EXPECT_LT(allocfail::largest(), bytes.size());
    }
    // The same bytes in a file load.
    const ScratchFile file("model.bin", bytes);
    EXPECT_NE(engine_of(file.path()), nullptr);
}

TEST(EngineInit, RefusesModelsTheSearchCouldNotRunOn) {
    AcousticShape wrong_input;
    wrong_input.input = 40;
    wrong_input.tokens = kTokens;
    AcousticShape too_few_tokens;
    too_few_tokens.tokens = kTokens - 1;  // the graph consumes token 3
    AcousticShape deepest;
    deepest.tokens = kTokens;
    deepest.widths.assign(256, 1);
    AcousticShape too_deep = deepest;
    too_deep.widths.push_back(1);
    const struct {
        const char *what;
        ClassifierParam param;
        nq_status_t status;
    } cases[] = {
        {"first layer does not take 80 values", acoustic_param(wrong_input), NQ_STATUS_INVALID_ARGUMENT},
        {"a graph label without a probability", acoustic_param(too_few_tokens), NQ_STATUS_INVALID_ARGUMENT},
        {"257 layers, each a fixed cost per step", acoustic_param(too_deep), NQ_STATUS_INVALID_ARGUMENT},
        {"256 layers", acoustic_param(deepest), NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        const ModelFile model(c.param.get(), small_graph_model());
        nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
        EXPECT_EQ(nq_quintra_init(model.path(), &engine), c.status) << c.what;
        EXPECT_EQ(engine != nullptr, c.status == NQ_STATUS_SUCCESS) << c.what;
        nq_quintra_delete(engine);
    }
}

TEST(EngineInit, EveryTruncatedModelFileIsRefused) {
    const ClassifierParam param = dominant_param(kTokenC);
    const Bytes bytes = model_bytes(param.get(), graph_section(small_graph_model()));
    const ScratchFile file("truncated.bin");
    for (size_t size = 0; size < bytes.size(); ++size) {
        file.write(bytes, size);
        nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
        const nq_status_t status = nq_quintra_init(file.path(), &engine);
        EXPECT_TRUE(status == NQ_STATUS_IO_ERROR || status == NQ_STATUS_INVALID_ARGUMENT)
            << size << ": " << nq_status_to_string(status);
        EXPECT_EQ(engine, nullptr) << size;
    }
}

// A file of a few bytes may be both of another product and cut short. The tag
// is compared once its 7 bytes are read and the version once its 5 are, so a
// file that ends inside either ends early whatever it holds, and one whose
// whole tag (or, after the right tag, whole version) differs is of another
// product or version.
TEST(EngineInit, AFileOfAFewBytesEndsEarlyUnlessAWholeFieldDiffers) {
    const struct {
        std::string bytes;
        nq_status_t expected;
    } cases[] = {
        {"", NQ_STATUS_IO_ERROR},
        {"q", NQ_STATUS_IO_ERROR},
        {"x", NQ_STATUS_IO_ERROR},
        {"hello", NQ_STATUS_IO_ERROR},  // another product, but shorter than the tag
        {"quintr", NQ_STATUS_IO_ERROR},
        {"Quintra", NQ_STATUS_INVALID_ARGUMENT},
        {"quintrb", NQ_STATUS_INVALID_ARGUMENT},
        {std::string("quintr\0", 7), NQ_STATUS_INVALID_ARGUMENT},
        {"hellohello", NQ_STATUS_INVALID_ARGUMENT},
        {"quintra", NQ_STATUS_IO_ERROR},
        {"quintra2", NQ_STATUS_IO_ERROR},  // another version, but shorter than it
        {"quintra1.0.", NQ_STATUS_IO_ERROR},
        {"quintra2.0.0", NQ_STATUS_INVALID_ARGUMENT},
        {"quintra1.0.1", NQ_STATUS_INVALID_ARGUMENT},
        {"quintra1.0.0", NQ_STATUS_IO_ERROR},
        {std::string("quintra1.0.0\0\0\0", 15), NQ_STATUS_IO_ERROR},
        {std::string("quintrX1.0.0\0\0\0", 15), NQ_STATUS_INVALID_ARGUMENT},
        {std::string("quintra1.0.1\0\0\0", 15), NQ_STATUS_INVALID_ARGUMENT},
    };
    const ScratchFile file("short.bin");
    for (const auto &c : cases) {
        file.write(c.bytes);
        nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
        EXPECT_EQ(nq_quintra_init(file.path(), &engine), c.expected) << "\"" << c.bytes << "\", " << c.bytes.size();
        EXPECT_EQ(engine, nullptr) << c.bytes;
    }
}

TEST(EngineInit, EveryAllocationFailureIsReportedAndReleased) {
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const int64_t runs = allocfail::each_failure(
        [&] {
            nq_quintra_t *engine = reinterpret_cast<nq_quintra_t *>(0x1);
            const nq_status_t status = nq_quintra_init(model.path(), &engine);
            if (status == NQ_STATUS_SUCCESS) {
                nq_quintra_delete(engine);
            } else {
                EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY);
                EXPECT_EQ(engine, nullptr);
            }
        },
        [](bool) {});
    EXPECT_GT(runs, 10);
}

TEST(Engine, AFailedCallLeavesNothingBehind) {
    // Whichever allocation of a call fails, the call reports it with a null
    // transcript, and the next call transcribes as if nothing had happened,
    // also when the failure hit the closing reset of the search.
    const ClassifierParam param = random_param(11);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const std::vector<int16_t> pcm = noise_pcm(24 * 512, 4);
    const std::string expected = transcribe(engine.get(), pcm);
    const int64_t runs = allocfail::each_failure(
        [&] {
            char *text = kUntouched;
            const nq_status_t status =
                nq_quintra_process(engine.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &text);
            if (status == NQ_STATUS_SUCCESS) {
                const Text owned(text);
                EXPECT_EQ(text, expected);
            } else {
                EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY);
                EXPECT_EQ(text, nullptr);
            }
        },
        [&](bool failed) {
            if (failed) {
                EXPECT_EQ(transcribe(engine.get(), pcm), expected);
            }
        });
    EXPECT_GT(runs, 5);
}

TEST(EngineFile, AWavFileAt16kHzTranscribesLikeItsSamples) {
    const ClassifierParam param = random_param(5);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const std::vector<int16_t> pcm = noise_pcm(30 * 512 + 100, 6);
    const ScratchFile wav("mono16k.wav", wav_bytes(16000, 1, pcm));
    EXPECT_EQ(transcribe_file(engine.get(), wav.path()), transcribe(engine.get(), pcm));

    const std::vector<int16_t> short_pcm(511, 1000);
    const ScratchFile short_wav("short.wav", wav_bytes(16000, 1, short_pcm));
    EXPECT_EQ(transcribe_file(engine.get(), short_wav.path()), "");
}

TEST(EngineFile, A48kHzStereoFileIsMixedAndDownsampled) {
    const ClassifierParam param = random_param(5);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    // The same noise on both channels at 48 kHz: the engine hears it mixed to
    // mono and brought to 16 kHz through the audio-file layer.
    const std::vector<int16_t> mono = noise_pcm(3 * 20 * 512, 8);
    std::vector<int16_t> stereo;
    for (int16_t s : mono) stereo.insert(stereo.end(), {s, s});
    const ScratchFile wav("stereo48k.wav", wav_bytes(48000, 2, stereo));

    nq_audio_file_t *file = nullptr;
    ASSERT_EQ(nq_audio_file_init(wav.path(), &file), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_audio_file_t, nq_audio_file_delete> owned(file);
    std::vector<int16_t> at16k(static_cast<size_t>(nq_audio_file_num_samples(file)));
    ASSERT_EQ(nq_audio_file_read(file, static_cast<int32_t>(at16k.size()), at16k.data()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(transcribe_file(engine.get(), wav.path()), transcribe(engine.get(), at16k));
}

TEST(EngineFile, AFlacFileCutShortTranscribesLikeTheSamplesItHolds) {
    // A recorder that died or a partial download: the file states its whole
    // length, and decoding ends where its whole frames do.
    const ClassifierParam param = random_param(5);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const std::vector<int16_t> pcm = noise_pcm(40 * 512, 9);
    const Bytes whole = sound_bytes(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, pcm);
    const ScratchFile cut("cut.flac", Bytes(whole.begin(), whole.begin() + whole.size() / 2));

    nq_audio_file_t *file = nullptr;
    ASSERT_EQ(nq_audio_file_init(cut.path(), &file), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_audio_file_t, nq_audio_file_delete> owned(file);
    std::vector<int16_t> held(pcm.size());
    ASSERT_EQ(nq_audio_file_read(file, static_cast<int32_t>(held.size()), held.data()), NQ_STATUS_STOP_ITERATION);
    held.resize(static_cast<size_t>(nq_audio_file_num_samples(file)));
    ASSERT_GT(held.size(), 4096u);
    ASSERT_EQ(held, std::vector<int16_t>(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(held.size())));
    EXPECT_EQ(transcribe_file(engine.get(), cut.path()), transcribe(engine.get(), held));

    // Cut inside its first frame, it holds nothing.
    const ScratchFile stub("stub.flac", Bytes(whole.begin(), whole.begin() + whole.size() / 10));
    EXPECT_EQ(transcribe_file(engine.get(), stub.path()), "INVALID_ARGUMENT");
}

TEST(EngineFile, FilesThatCannotBeTranscribed) {
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const ScratchDir dir;
    const ScratchFile empty_wav("empty.wav", wav_bytes(16000, 1, {}));
    const ScratchFile slow_wav("8k.wav", wav_bytes(8000, 1, std::vector<int16_t>(8000, 0)));
    const ScratchFile text("notes.txt", std::string("these are not samples of any known format at all"));
    const struct {
        const char *what;
        std::string path;
        const char *status;
    } cases[] = {
        {"missing", dir.file("absent.wav"), "IO_ERROR"},       {"no samples", empty_wav.path(), "INVALID_ARGUMENT"},
        {"below 16 kHz", slow_wav.path(), "INVALID_ARGUMENT"}, {"unknown format", text.path(), "INVALID_ARGUMENT"},
        {"no regular file", dir.path(), "INVALID_ARGUMENT"},
    };
    for (const auto &c : cases) EXPECT_EQ(transcribe_file(engine.get(), c.path.c_str()), c.status) << c.what;
}

TEST(EngineFile, AFileLongerThanInt32SamplesIsRefusedNotCut) {
    // An 8-bit WAV whose data chunk holds 2^32 - 16 samples, as a sparse file:
    // reading it whole would need more samples than one call can take.
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    const uint32_t data_bytes = 0xFFFFFFF0u;
    Bytes header;
    append_text(header, "RIFF");
    append_le<uint32_t>(header, 36 + data_bytes);
    append_text(header, "WAVEfmt ");
    append_le<uint32_t>(header, 16);
    append_le<uint16_t>(header, 1);
    append_le<uint16_t>(header, 1);
    append_le<uint32_t>(header, 16000);
    append_le<uint32_t>(header, 16000);
    append_le<uint16_t>(header, 1);
    append_le<uint16_t>(header, 8);
    append_text(header, "data");
    append_le<uint32_t>(header, data_bytes);
    const ScratchFile wav("huge.wav", header);
    std::filesystem::resize_file(wav.path(), header.size() + data_bytes);
    EXPECT_EQ(transcribe_file(engine.get(), wav.path()), "INVALID_ARGUMENT");
}


// Outside files are opened without waiting and refused unless regular: a
// named pipe that no process writes would otherwise keep the open waiting for
// a writer, as a model path and as an audio path. Each call runs in a child
// that an alarm ends after 5 s (exit code -1).
TEST(EngineInit, ANamedPipeWithoutWriterIsRefusedAtOnce) {
    const ClassifierParam param = dominant_param(kTokenC);
    const ModelFile model(param.get(), small_graph_model());
    const ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ChildResult as_model = run_in_child([&] {
        alarm(5);
        nq_quintra_t *engine = nullptr;
        std::printf("%s", nq_status_to_string(nq_quintra_init(fifo.c_str(), &engine)));
    });
    EXPECT_EQ(as_model, (ChildResult{0, "INVALID_ARGUMENT"}));
    const ChildResult as_audio = run_in_child([&] {
        nq_quintra_t *engine = nullptr;
        if (nq_quintra_init(model.path(), &engine) != NQ_STATUS_SUCCESS) return;
        alarm(5);
        char *text = nullptr;
        std::printf("%s", nq_status_to_string(nq_quintra_process_file(engine, fifo.c_str(), &text)));
    });
    EXPECT_EQ(as_audio, (ChildResult{0, "INVALID_ARGUMENT"}));
}

// The graph section's three blocks are read by the totals they state, so
// what lies after them (ignored) is never read into memory: 64 MB of sparse
// tail leave the load's largest allocation far below a megabyte, and the
// model loads as it does without the tail.
TEST(EngineInit, TheIgnoredTailOfAModelFileIsNotReadIntoMemory) {
    const ClassifierParam param = dominant_param(kTokenC);
    const Bytes bytes = model_bytes(param.get(), graph_section(small_graph_model()));
    const ScratchFile file("tail.bin", bytes);
    std::filesystem::resize_file(file.path(), bytes.size() + (uint64_t{64} << 20));
    allocfail::reset_largest();
    nq_quintra_t *engine = nullptr;
    const nq_status_t status = nq_quintra_init(file.path(), &engine);
    EXPECT_EQ(status, NQ_STATUS_SUCCESS) << nq_status_to_string(status);
    EXPECT_LT(allocfail::largest(), uint64_t{1} << 20);
    nq_quintra_delete(engine);
}

// Every step takes the softmax over all outputs, so the output layer's width
// is limited (65 536, far above real token sets) and a wider one is refused
// before its weights are allocated.
TEST(EngineInit, AnOutputLayerWiderThanTheTokenLimitIsRefused) {
    constexpr int32_t kLimit = 65536;
    for (const int32_t tokens : {kLimit, kLimit + 1}) {
        AcousticShape shape;
        shape.widths = {1};
        shape.tokens = tokens;
        const ClassifierParam param = acoustic_param(shape);
        const ModelFile model(param.get(), small_graph_model());
        nq_quintra_t *engine = nullptr;
        allocfail::reset_largest();
        EXPECT_EQ(nq_quintra_init(model.path(), &engine),
                  tokens <= kLimit ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT)
            << tokens;
        if (tokens > kLimit) {
            EXPECT_LT(allocfail::largest(), static_cast<uint64_t>(tokens));
        }
        nq_quintra_delete(engine);
    }
}

// The length an audio file states is no reservation: the samples' buffer
// grows as they arrive. A FLAC stream of one second claiming 2^31 - 1 samples
// gives the second's transcript while asking for a few megabytes, at the
// file's rate and resampled; a WAV data chunk claiming 4 GB likewise.
TEST(EngineFile, AFileClaimingMoreSamplesThanItHoldsAsksOnlyForWhatItHolds) {
    const ClassifierParam param = random_param(7);
    const ModelFile model(param.get(), small_graph_model());
    const Engine engine = engine_of(model.path());
    // STREAMINFO follows "fLaC" and its block header; the 36-bit sample count
    // is the low nibble of its byte 13 and its bytes 14 to 17.
    const auto claim_flac = [](Bytes &b) {
        ASSERT_GE(b.size(), 42u);
        ASSERT_EQ(b[4] & 0x7F, 0);
        b[21] = static_cast<uint8_t>(b[21] & 0xF0);
        for (size_t k = 22; k < 26; ++k) b[k] = k == 22 ? 0x7F : 0xFF;
    };
    // The RIFF size and the data chunk's size of a canonical 44-byte header.
    const auto claim_wav = [](Bytes &b) {
        ASSERT_GE(b.size(), 44u);
        ASSERT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        for (const size_t at : {size_t{4}, size_t{40}})
            for (size_t k = 0; k < 4; ++k) b[at + k] = k == 3 ? 0xFF : 0xF0;
    };
    const struct {
        const char *name;
        int format;
        int rate;
        void (*claim)(Bytes &);
    } cases[] = {
        {"flac.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, +claim_flac},
        {"flac48.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, +claim_flac},
        {"wav.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, +claim_wav},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes honest = sound_bytes(c.format, c.rate, 1, noise_pcm(static_cast<size_t>(c.rate), 5));
        Bytes lying = honest;
        c.claim(lying);
        const ScratchFile honest_file(std::string("honest_") + c.name, honest);
        const ScratchFile lying_file(std::string("lying_") + c.name, lying);
        const std::string expected = transcribe_file(engine.get(), honest_file.path());
        allocfail::reset_largest();
        EXPECT_EQ(transcribe_file(engine.get(), lying_file.path()), expected);
        EXPECT_LT(allocfail::largest(), uint64_t{16} << 20);
    }
}

}  // namespace
