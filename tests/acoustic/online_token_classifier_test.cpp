/*
 * Checks that the online token classifier, fed one step per call, gives the same probabilities as
 * its recurrent layers run one after another over a whole sequence and then classified. It also
 * checks that state carries between calls and that reset clears it, and it checks the stored form
 * byte by byte: the offsets of the header fields, exact sizes, truncation, corrupted fields,
 * inconsistent layer widths and version mismatch messages. The helpers pass data through serialize
 * to a scratch file and back through load. A null-or-success rule holds for every load: on failure
 * the out-pointer must be null.
 */
#include "acoustic/online_token_classifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "acoustic/offline_token_classifier.h"
#include "common/bytes.h"
#include "common/model.h"
#include "common/scratch.h"
#include "util/owned.h"

namespace {

using nq_test::Bytes;
using nq_test::kModelTag;
using nq_test::kModelVersion;
using nq_test::ScratchFile;

using nq_test::OnlineParam;
using Online = nq::Owned<nq_online_token_classifier_t, nq_online_token_classifier_delete>;
using Rnn = nq::Owned<nq_rnn_t, nq_rnn_delete>;

struct Shape {
    int32_t input;
    std::vector<int32_t> widths;
    int32_t tokens;
};

// Random parameters; the middle layer of the default shape is the widest, so
// the work row cannot be sized by the first or the last layer.
OnlineParam make_param(uint32_t seed, const Shape &shape = {6, {5, 7, 3}, 4}) {
    std::mt19937 rng(seed);
    return nq_test::online_param({shape.input, shape.widths, shape.tokens, NQ_LANGUAGE_DE}, &rng);
}

Bytes stored_bytes(const nq_online_token_classifier_param_t *p, int32_t header = 0) {
    // The scratch file is written and then read back whole, so the returned bytes are exactly what
    // serialize put on disk; the header value is stored as given, negative values included (the
    // round trip uses -9).
    const ScratchFile file("online.bin");
    EXPECT_EQ(nq_online_token_classifier_param_serialize(p, kModelTag, kModelVersion, header, file.path()),
              NQ_STATUS_SUCCESS);
    return file.read();
}

// Loads the stored form in bytes; a failure must leave the out-parameter null.
nq_status_t load_bytes(const Bytes &bytes, OnlineParam *out = nullptr, int32_t *header = nullptr) {
    const ScratchFile file("online.bin", bytes);
    int32_t ignored = 0;
    // A non-null sentinel, so a failing load that never writes the out-pointer is caught by the
    // check below.
    auto *raw = reinterpret_cast<nq_online_token_classifier_param_t *>(1);
    const nq_status_t status =
        nq_online_token_classifier_param_load(file.path(), kModelTag, kModelVersion, header ? header : &ignored, &raw);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(raw, nullptr);
        // Cleared so that the owner built next does not try to free the sentinel.
        raw = nullptr;
    }
    // Takes ownership of the loaded parameters; when out is null they are freed on return.
    OnlineParam loaded(raw);
    if (out) *out = std::move(loaded);
    return status;
}

Online make_online(const nq_online_token_classifier_param_t *param) {
    nq_online_token_classifier_t *raw = nullptr;
    // EXPECT rather than ASSERT: on failure the test goes on with an Online holding null.
    EXPECT_EQ(nq_online_token_classifier_init(0, param, &raw), NQ_STATUS_SUCCESS);
    return Online(raw);
}

// Steps fed one call at a time; reset_each resets before every call.
std::vector<int32_t> run_online(nq_online_token_classifier_t *net, const std::vector<int16_t> &features,
                                bool reset_each = false) {
    const nq_online_token_classifier_param_t *p = net->param;
    // Width comes from the first layer's input block and the token count from the output block;
    // with the default shape and 9 * 6 features that is 9 steps and 9 * 4 = 36 probabilities.
    const size_t width = static_cast<size_t>(p->layers[0]->input->input_size);
    const size_t tokens = static_cast<size_t>(p->output->output_size);
    // Filled with -1 so that a slot the classifier never writes shows up in the comparison.
    std::vector<int32_t> probabilities(features.size() / width * tokens, -1);
    for (size_t t = 0; t * width < features.size(); ++t) {
        // Resetting before each call makes every step behave as the first step of a fresh stream.
        if (reset_each) nq_online_token_classifier_reset(net);
        EXPECT_EQ(nq_online_token_classifier_process(net, &features[t * width], &probabilities[t * tokens]),
                  NQ_STATUS_SUCCESS);
    }
    return probabilities;
}

// The same layers run one after the other, each over the whole sequence,
// then the output layer and the softmax over every step.
std::vector<int32_t> run_layer_by_layer(const nq_online_token_classifier_param_t *p,
                                        const std::vector<int16_t> &features) {
    std::vector<int16_t> x = features;
    size_t width = static_cast<size_t>(p->layers[0]->input->input_size);
    const size_t steps = features.size() / width;
    for (int32_t l = 0; l < p->num_layers; ++l) {
        nq_rnn_t *raw = nullptr;
        EXPECT_EQ(nq_rnn_init(0, p->layers[l], &raw), NQ_STATUS_SUCCESS);
        const Rnn rnn(raw);
        // The recurrent block reads the hidden width H, which is this layer's output width and the
        // next layer's input width (6 -> 5 -> 7 -> 3 for the default shape).
        const size_t h = static_cast<size_t>(p->layers[l]->recurrent->input_size);
        std::vector<int16_t> y(steps * h);
        // Each layer gets its own fresh RNN, so state runs only along time within that layer, as
        // in the step-by-step run.
        for (size_t t = 0; t < steps; ++t) EXPECT_EQ(nq_rnn_process(rnn.get(), &x[t * width], &y[t * h]), 0);
        x = std::move(y);
        width = h;
    }
    return nq_test::classify_rows(p->output, x);
}

// Cuts step t out of a flat steps-by-tokens array; the default of 4 matches the default shape's
// token count.
std::vector<int32_t> step(const std::vector<int32_t> &probabilities, size_t t, size_t tokens = 4) {
    return std::vector<int32_t>(probabilities.begin() + t * tokens, probabilities.begin() + (t + 1) * tokens);
}

// ---- processing ----

TEST(OnlineClassifier, StepByStepEqualsTheLayersRunOverTheWholeSequence) {
    const OnlineParam p = make_param(1);
    const Online net = make_online(p.get());
    const auto features = nq_test::random_features(9 * 6, 2);
    const auto online = run_online(net.get(), features);
    // Exact equality: both paths must use the same integer arithmetic.
    EXPECT_EQ(online, run_layer_by_layer(p.get(), features));
    // The states were carried: a later step is not what it gives first.
    const auto fresh = run_online(make_online(p.get()).get(),
                                  std::vector<int16_t>(features.begin() + 6 * 4, features.begin() + 6 * 5));
    // Features 24..29 are step 4 of the sequence, but the fresh net sees them as its first step,
    // so with carried state the two outputs differ.
    EXPECT_NE(step(online, 4), fresh);
    EXPECT_EQ(nq_online_token_classifier_language(net.get()), NQ_LANGUAGE_DE);
}

TEST(OnlineClassifier, ResetReturnsToTheFirstRun) {
    const OnlineParam p = make_param(3);
    const Online net = make_online(p.get());
    const auto features = nq_test::random_features(6 * 6, 4);
    const auto first = run_online(net.get(), features);
    nq_online_token_classifier_reset(net.get());
    // After reset, the same net run again over the same features must reproduce the first run
    // exactly.
    EXPECT_EQ(run_online(net.get(), features), first);

    // Reset before every call: each step gives what it gives as a first step.
    const auto each_first = run_online(net.get(), features, true);
    for (size_t t = 0; t < 6; ++t) {
        const std::vector<int16_t> alone(features.begin() + 6 * t, features.begin() + 6 * (t + 1));
        // Each reset step must equal a brand-new net given only that step's six features.
        EXPECT_EQ(step(each_first, t), run_online(make_online(p.get()).get(), alone)) << t;
    }
    EXPECT_EQ(step(each_first, 0), step(first, 0));
}

// ---- stored form ----

TEST(OnlineStoredForm, RoundTripsWithOneListOfLayers) {
    const OnlineParam p = make_param(5);
    const Bytes bytes = stored_bytes(p.get(), -9);
    // The first 12 bytes are the tag and version text; the version occupies bytes 7..11, as the
    // mismatch cases further down confirm.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "quintra1.0.0");
    EXPECT_EQ(nq_test::get_i32(bytes, 12), -9);
    // The header value sits at offset 12 and the layer count at offset 16; the layers start at
    // offset 20.
    EXPECT_EQ(nq_test::get_i32(bytes, 16), 3);
    // Layers 6 -> 5 -> 7 -> 3 (an input block and a recurrent block each), the output layer, the language.
    const auto block = [](size_t in, size_t out) { return 8 + out + in * out; };
    // Each block is 8 fixed bytes, one byte per bias and one per weight, and the gates are 3H
    // wide; the total is 20 + 113 + 98 + 134 + 176 + 80 + 44 + 24 + 4 = 693 bytes.
    const size_t size =
        20 + block(6, 15) + block(5, 15) + block(5, 21) + block(7, 21) + block(7, 9) + block(3, 9) + block(3, 4) + 4;
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(nq_test::get_i32(bytes, size - 4), NQ_LANGUAGE_DE);

    OnlineParam q;
    int32_t header = 0;
    ASSERT_EQ(load_bytes(bytes, &q, &header), NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, -9);
    ASSERT_EQ(q->num_layers, 3);
    for (int32_t l = 0; l < 3; ++l) {
        // Every layer must come back with both of its blocks equal to the originals, in the same
        // order.
        EXPECT_EQ(nq_fc_param_is_equal(p->layers[l]->input, q->layers[l]->input), 1) << l;
        EXPECT_EQ(nq_fc_param_is_equal(p->layers[l]->recurrent, q->layers[l]->recurrent), 1) << l;
    }
    EXPECT_EQ(nq_fc_param_is_equal(p->output, q->output), 1);
    EXPECT_EQ(q->language, NQ_LANGUAGE_DE);
}

TEST(OnlineStoredForm, ReadsNoFurtherThanTheLanguageCode) {
    const OnlineParam p = make_param(6);
    Bytes bytes = stored_bytes(p.get());
    const size_t end = bytes.size();
    // Bytes after the stored form must be left unread, so that other sections can follow it in the
    // same file.
    nq_test::append_text(bytes, "NEXT");
    const ScratchFile file("online.bin", bytes);
    FILE *f = std::fopen(file.path(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t header = 1;
    nq_online_token_classifier_param_t *raw = nullptr;
    // load2 reads from an already open FILE at its current position; header starts at 1 so that
    // the stored 0 is seen to overwrite it.
    EXPECT_EQ(nq_online_token_classifier_param_load2(f, kModelTag, kModelVersion, &header, &raw), NQ_STATUS_SUCCESS);
    const OnlineParam q(raw);
    EXPECT_EQ(header, 0);
    // The stream must stop exactly at the end of the language code.
    EXPECT_EQ(std::ftell(f), static_cast<long>(end));
    std::fclose(f);
}

TEST(OnlineStoredForm, EveryTruncationIsAnIoError) {
    // With this small shape the stored form is 20 + 17 + 14 + 20 + 26 + 14 + 4 = 115 bytes, so the
    // loop below makes 115 loads.
    const Bytes bytes = stored_bytes(make_param(7, {2, {1, 2}, 2}).get());
    for (size_t k = 0; k < bytes.size(); ++k) {
        // Every proper prefix, the empty one included, must fail as an I/O error rather than an
        // invalid argument.
        EXPECT_EQ(load_bytes(Bytes(bytes.begin(), bytes.begin() + k)), NQ_STATUS_IO_ERROR) << "cut at " << k;
    }
    // A layer count far beyond the layers present: nothing is sized by it.
    Bytes claim = bytes;
    nq_test::put_i32(claim, 16, INT32_MAX);
    EXPECT_EQ(load_bytes(claim), NQ_STATUS_IO_ERROR);
}

TEST(OnlineStoredForm, RefusesCorruptedAndInconsistentModels) {
    // One layer of H = 1 over 1 input and 2 tokens.
    const Bytes good = stored_bytes(make_param(8, {1, {1}, 2}).get());
    // One layer of 1 input and H = 1 gives two blocks of 8 + 3 + 3 bytes; the output block is 8 +
    // 2 + 2 bytes, for 64 bytes in all.
    ASSERT_EQ(good.size(), 20u + 2 * (8 + 3 + 3) + (8 + 2 + 2) + 4);
    // With that size the language code is at 60 and the output block at 48, so output + 4 is the
    // output block's second size field.
    const size_t language = good.size() - 4, output = language - 12;
    const struct {
        const char *what;
        size_t at;
        int32_t value;
    } cases[] = {
        {"zero layers", 16, 0},
        {"negative layer count", 16, -1},
        {"zero input size", 20, 0},
        {"output layer size 0", output + 4, 0},
        {"language below the range", language, 6863},
        {"language above the range", language, 6869},
    };
    for (const auto &c : cases) {
        Bytes bytes = good;
        nq_test::put_i32(bytes, c.at, c.value);
        // Each edit changes one field of a fresh copy, so every case tests just that field.
        EXPECT_EQ(load_bytes(bytes), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }

    using Edit = void (*)(nq_online_token_classifier_param_t *, std::mt19937 &);
    const struct {
        const char *what;
        Edit edit;
    } inconsistent[] = {
        {"input gate block 2H wide",
         [](nq_online_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->layers[0]);
             p->layers[0] = nq_test::rnn_param(6, 5, &rng, 10).release();
         }},
        {"recurrent gate block 2H wide",
         [](nq_online_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_fc_param_delete(p->layers[2]->recurrent);
             p->layers[2]->recurrent = nq_test::fc_param(3, 6, &rng).release();
         }},
        {"layer input width is not the previous H",
         [](nq_online_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->layers[1]);
             p->layers[1] = nq_test::rnn_param(6, 7, &rng).release();
         }},
        {"output layer reads another width",
         [](nq_online_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_fc_param_delete(p->output);
             p->output = nq_test::fc_param(7, 4, &rng).release();
         }},
    };
    for (const auto &c : inconsistent) {
        // The edit's rng and the parameters are both seeded 9, so every case starts from the same
        // model.
        std::mt19937 rng(9);
        const OnlineParam p = make_param(9);
        c.edit(p.get(), rng);
        // stored_bytes expects serialize to accept these models, so any inconsistency must be
        // caught at load time.
        EXPECT_EQ(load_bytes(stored_bytes(p.get())), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
}

// Only the online reader names a version mismatch; a wrong tag is silent.
TEST(OnlineStoredForm, VersionMismatchIsLoggedWithBothVersions) {
    const Bytes good = stored_bytes(make_param(10).get());
    const struct {
        const char *what;
        size_t at;
        char byte;
        const char *output;
    } cases[] = {
        {"last version byte", 11, '1',
         "\x1b[31m[ERROR] Model file version is '1.0.1' but library version is '1.0.0'\x1b[0m\n"},
        {"a NUL among the version bytes", 9, '\0',
         "\x1b[31m[ERROR] Model file version is '1.' but library version is '1.0.0'\x1b[0m\n"},
        {"tag", 0, 'Q', ""},
    };
    for (const auto &c : cases) {
        Bytes bytes = good;
        // Byte 11 is the last version character and byte 9 a middle one; byte 0 lies in the tag.
        bytes[c.at] = static_cast<uint8_t>(c.byte);
        testing::internal::CaptureStdout();
        const nq_status_t status = load_bytes(bytes);
        // Flushed before the capture ends so that no buffered part of the message is lost.
        std::fflush(stdout);
        // The NUL case shows that the version read from the file is printed only up to its first
        // zero byte.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.what;
        EXPECT_EQ(status, NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }

    // The offline reader shares the stored form but stays silent.
    Bytes section = nq_test::acoustic_section(nq_test::acoustic_param({}).get());
    // The same version byte is changed in the offline section, which shares this stored form.
    section[11] = '1';
    const ScratchFile file("section.bin", section);
    int32_t header = 0;
    nq_offline_token_classifier_param_t *raw = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nq_offline_token_classifier_param_load(file.path(), kModelTag, kModelVersion, &header, &raw),
              NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(raw, nullptr);
}

TEST(OnlineStoredForm, PathsThatCannotBeOpenedAreIoErrors) {
    const OnlineParam p = make_param(11);
    int32_t header = 0;
    // Non-null sentinel, so the failing open must be seen to write null.
    nq_online_token_classifier_param_t *raw = reinterpret_cast<nq_online_token_classifier_param_t *>(1);
    EXPECT_EQ(nq_online_token_classifier_param_load("/nonexistent/dir/online", kModelTag, kModelVersion, &header, &raw),
              NQ_STATUS_IO_ERROR);
    EXPECT_EQ(raw, nullptr);
    // Serialize reports a failed open as an I/O error too.
    EXPECT_EQ(nq_online_token_classifier_param_serialize(p.get(), kModelTag, kModelVersion, 0, "/nonexistent/dir/x"),
              NQ_STATUS_IO_ERROR);
}

}  // namespace
