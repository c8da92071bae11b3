/*
 * Tests the offline bidirectional classifier: how its acoustic section is serialized and loaded,
 * and how it processes features. A parameter set holds num_layers pairs of forward and backward
 * recurrent layers, each made of an input block and a recurrent block, followed by an output layer
 * and a language code. On disk the section is a tag and version, an int32 header, the layer count
 * at byte 16, each layer's forward then backward blocks, the output block, and the language as the
 * last int32. The loaders must reject truncated, corrupt or inconsistent data by returning a
 * status and writing null. Processing runs each layer forward over ascending steps and backward
 * over descending steps, sums the two, and feeds the last layer's rows to the output layer.
 */
#include "acoustic/offline_token_classifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/model.h"
#include "common/scratch.h"
#include "util/owned.h"

namespace {

using nq_test::AcousticShape;
using nq_test::Bytes;
using nq_test::ClassifierParam;
using nq_test::kModelTag;
using nq_test::kModelVersion;
using nq_test::put_i32;
using nq_test::ScratchFile;

// The shape most tests use: 6 inputs, H = 5 then 3, 4 tokens.
AcousticShape small_shape() {
    // H = 5 then 3 means the second layer reads 5-wide rows, and the output layer reads 3-wide
    // rows.
    AcousticShape shape;
    shape.input = 6;
    shape.widths = {5, 3};
    shape.tokens = 4;
    shape.language = NQ_LANGUAGE_FR;
    return shape;
}

// Deep-copies both blocks: input_size * output_size bytes of weights and output_size bytes of
// bias. Ownership passes to the caller, and calloc zeroes every other field.
nq_rnn_param_t *copy_rnn(const nq_rnn_param_t *from) {
    auto copy_fc = [](const nq_fc_param_t *f) {
        nq_test::FcParam p = nq_test::fc_param(f->input_size, f->output_size);
        std::memcpy(p->weights, f->weights, static_cast<size_t>(f->input_size) * f->output_size);
        std::memcpy(p->bias, f->bias, static_cast<size_t>(f->output_size));
        return p.release();
    };
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    p->input = copy_fc(from->input);
    p->recurrent = copy_fc(from->recurrent);
    return p;
}

// Random parameters; with equal directions every backward layer is a copy of
// its forward layer.
ClassifierParam make_param(const AcousticShape &shape, uint32_t seed, bool equal_directions = false) {
    std::mt19937 rng(seed);
    ClassifierParam p = nq_test::acoustic_param(shape, &rng);
    // The loop only runs when equal_directions is set; the old backward layer is deleted before
    // its copy replaces it.
    for (int32_t l = 0; equal_directions && l < p->num_layers; ++l) {
        nq_rnn_param_delete(p->backward[l]);
        p->backward[l] = copy_rnn(p->forward[l]);
    }
    return p;
}

nq_rnn_param_t *rnn_param(int32_t in, int32_t h, std::mt19937 &rng, int32_t gates = -1) {
    return nq_test::rnn_param(in, h, &rng, gates).release();
}

Bytes section_bytes(const nq_offline_token_classifier_param_t *p, int32_t header = 0) {
    return nq_test::acoustic_section(p, header);
}

nq_status_t load_bytes(const Bytes &bytes, nq_offline_token_classifier_param_t **out) {
    // Writes the bytes to a scratch file and loads it with the test tag and version; the header
    // value is discarded.
    const ScratchFile file("section.bin", bytes);
    int32_t header = 0;
    return nq_offline_token_classifier_param_load(file.path(), kModelTag, kModelVersion, &header, out);
}

// ---- acoustic section ----

// Loads the section at the start of the file at `path` into an owner.
nq_status_t load_path(const char *path, int32_t *header, ClassifierParam *out) {
    // A non-null sentinel shows whether a failed load writes nullptr. It is then nulled so the
    // owner never frees it.
    nq_offline_token_classifier_param_t *raw = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
    const nq_status_t status = nq_offline_token_classifier_param_load(path, kModelTag, kModelVersion, header, &raw);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(raw, nullptr);
        raw = nullptr;
    }
    out->reset(raw);
    return status;
}

TEST(AcousticSection, RoundTripsThroughSerializeAndLoad) {
    const ClassifierParam p = make_param(small_shape(), 1);
    const ScratchFile file("section.bin");
    ASSERT_EQ(nq_offline_token_classifier_param_serialize(p.get(), kModelTag, kModelVersion, -77, file.path()),
              NQ_STATUS_SUCCESS);
    const auto bytes = file.read();
    ASSERT_GE(bytes.size(), 20u);
    // The 12 bytes are the tag and version; the header and the layer count follow, so the first
    // layer starts at byte 20.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "quintra1.0.0");

    int32_t header = 0;
    ClassifierParam q;
    ASSERT_EQ(load_path(file.path(), &header, &q), NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, -77);
    ASSERT_EQ(q->num_layers, p->num_layers);
    for (int32_t l = 0; l < p->num_layers; ++l) {
        for (auto [a, b] : {std::pair{p->forward[l], q->forward[l]}, std::pair{p->backward[l], q->backward[l]}}) {
            EXPECT_EQ(nq_fc_param_is_equal(a->input, b->input), 1) << l;
            EXPECT_EQ(nq_fc_param_is_equal(a->recurrent, b->recurrent), 1) << l;
        }
    }
    EXPECT_EQ(nq_fc_param_is_equal(p->output, q->output), 1);
    EXPECT_EQ(q->language, NQ_LANGUAGE_FR);
    EXPECT_EQ(q->forward[0]->input->input_size, 6);  // the step width the engine checks
}

// In a model file the graph section follows: the reader must stop exactly
// where it begins.
TEST(AcousticSection, LeavesTheStreamRightAfterTheLanguageCode) {
    const ClassifierParam p = make_param(small_shape(), 2);
    const Bytes graph = nq_test::graph_section(nq_test::small_graph_model());
    const Bytes bytes = nq_test::model_bytes(p.get(), graph);
    const size_t section = bytes.size() - graph.size();
    const ScratchFile file("model.bin", bytes);
    FILE *f = std::fopen(file.path(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t header = 1;
    nq_offline_token_classifier_param_t *raw = nullptr;
    // Loads from an open stream. The header is preset to 1, so reading 0 proves it was written;
    // ftell must land exactly at the start of the graph section.
    const nq_status_t status = nq_offline_token_classifier_param_load2(f, kModelTag, kModelVersion, &header, &raw);
    const ClassifierParam q(raw);
    EXPECT_EQ(status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, 0);
    EXPECT_EQ(std::ftell(f), static_cast<long>(section));
    Bytes rest(graph.size());
    EXPECT_EQ(std::fread(rest.data(), 1, rest.size(), f), rest.size());
    EXPECT_EQ(rest, graph);
    std::fclose(f);
}

TEST(AcousticSection, EveryTruncationIsAnIoError) {
    // A tiny shape keeps the section short, because every prefix length from 0 to size - 1 is
    // loaded in turn.
    AcousticShape shape;
    shape.input = 2;
    shape.widths = {1, 2};
    shape.tokens = 2;
    const ClassifierParam p = make_param(shape, 3);
    const auto bytes = section_bytes(p.get());
    for (size_t k = 0; k < bytes.size(); ++k) {
        nq_offline_token_classifier_param_t *q = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
        EXPECT_EQ(load_bytes(Bytes(bytes.begin(), bytes.begin() + k), &q), NQ_STATUS_IO_ERROR)
            << "cut at " << k << " of " << bytes.size();
        EXPECT_EQ(q, nullptr);
    }
}

TEST(AcousticSection, RefusesCorruptedSections) {
    // One layer of H = 1 over 1 input and 2 tokens: offsets of every field.
    AcousticShape shape;
    shape.input = 1;
    shape.widths = {1};
    shape.tokens = 2;
    const ClassifierParam p = make_param(shape, 4);
    const auto good = section_bytes(p.get());
    // A 1 -> 3 block takes 8 bytes for its two sizes plus 3 * 2, which is 14 bytes. That puts
    // backward at 48, output at 76 and the language at 88, in a 92-byte section.
    const size_t fc13 = 8 + 3 * 2;  // a 1 -> 3 stored block
    const size_t forward = 20, backward = forward + 2 * fc13, output = backward + 2 * fc13;
    const size_t language = good.size() - 4;
    ASSERT_EQ(language, output + 8 + 2 * 2);

    struct Case {
        const char *what;
        size_t at;
        int32_t value;  // stored as an int32, or one byte when byte is set
        bool byte;
    } cases[] = {
        {"tag", 0, 'Q', true},
        {"tag with a NUL", 6, 0, true},
        {"version", 7, '2', true},
        {"version's last byte", 11, '1', true},
        {"zero layers", 16, 0, false},
        {"negative layer count", 16, -1, false},
        {"negative input size", forward, -3, false},
        {"zero output size", forward + 4, 0, false},
        {"output layer size 0", output + 4, 0, false},
        {"language below the range", language, 6863, false},
        {"language above the range", language, 6869, false},
    };
    for (const auto &c : cases) {
        auto bytes = good;
        if (c.byte) {
            bytes[c.at] = static_cast<uint8_t>(c.value);
        } else {
            put_i32(bytes, c.at, c.value);
        }
        nq_offline_token_classifier_param_t *q = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
        EXPECT_EQ(load_bytes(bytes, &q), NQ_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(q, nullptr) << c.what;
    }
}

TEST(AcousticSection, RefusesSizesBeyondThirtyTwoBits) {
    // The file is hand-built and far too short for its weights, but 2^16 inputs times 3 * 2^15
    // outputs is 3 * 2^31, which exceeds 32 bits. The size must therefore be refused as an invalid
    // argument before any read could run short.
    std::vector<uint8_t> bytes = {'q', 'u', 'i', 'n', 't', 'r', 'a', '1', '.', '0', '.', '0'};
    bytes.resize(bytes.size() + 16 + 64, 0);
    put_i32(bytes, 16, 1);
    put_i32(bytes, 20, 1 << 16);  // 2^16 inputs
    put_i32(bytes, 24, 3 << 15);  // times 3 * 2^15 gates
    nq_offline_token_classifier_param_t *q = nullptr;
    EXPECT_EQ(load_bytes(bytes, &q), NQ_STATUS_INVALID_ARGUMENT);
}

TEST(AcousticSection, RefusesInconsistentModels) {
    using Edit = void (*)(nq_offline_token_classifier_param_t *, std::mt19937 &);
    struct Case {
        const char *what;
        Edit edit;
    } cases[] = {
        {"backward layer narrower than forward",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->backward[1]);
             p->backward[1] = rnn_param(5, 2, rng);
         }},
        {"backward layer reads another input width",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->backward[0]);
             p->backward[0] = rnn_param(7, 5, rng);
         }},
        {"layer input width is not the previous H",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->forward[1]);
             p->forward[1] = rnn_param(4, 3, rng);
             nq_rnn_param_delete(p->backward[1]);
             p->backward[1] = rnn_param(4, 3, rng);
         }},
        {"input gate block 2H wide",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_rnn_param_delete(p->forward[0]);
             p->forward[0] = rnn_param(6, 5, rng, 10);
         }},
        {"recurrent gate block 2H wide",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_fc_param_delete(p->forward[1]->recurrent);
             p->forward[1]->recurrent = nq_test::fc_param(3, 6, &rng).release();
         }},
        {"output layer reads another width",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_fc_param_delete(p->output);
             p->output = nq_test::fc_param(5, 4, &rng).release();
         }},
    };
    // Each case edits fresh parameters with a fresh rng, so the cases cannot affect one another.
    for (const auto &c : cases) {
        std::mt19937 rng(5);
        const ClassifierParam p = make_param(small_shape(), 5);
        c.edit(p.get(), rng);
        nq_offline_token_classifier_param_t *q = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
        EXPECT_EQ(load_bytes(section_bytes(p.get()), &q), NQ_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(q, nullptr);
    }
}

TEST(AcousticSection, TagAndVersionAreTheCallersStrings) {
    const ClassifierParam p = make_param(small_shape(), 6);
    const ScratchFile file("section.bin");
    // Tag and version are arbitrary strings. Loading with the default pair fails as an invalid
    // argument, and a missing directory gives an I/O error for both load and serialize.
    ASSERT_EQ(nq_offline_token_classifier_param_serialize(p.get(), "xy", "9", 3, file.path()), NQ_STATUS_SUCCESS);
    int32_t header = 0;
    nq_offline_token_classifier_param_t *raw = nullptr;
    const nq_status_t status = nq_offline_token_classifier_param_load(file.path(), "xy", "9", &header, &raw);
    const ClassifierParam q(raw);
    EXPECT_EQ(status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, 3);
    ClassifierParam none;
    EXPECT_EQ(load_path(file.path(), &header, &none), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(load_path("/nonexistent/dir/model", &header, &none), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(
        nq_offline_token_classifier_param_serialize(p.get(), kModelTag, kModelVersion, 0, "/nonexistent/dir/model"),
        NQ_STATUS_IO_ERROR);
}

// ---- processing ----

using Rnn = nq::Owned<nq_rnn_t, nq_rnn_delete>;

Rnn make_rnn(const nq_rnn_param_t *param) {
    nq_rnn_t *rnn = nullptr;
    EXPECT_EQ(nq_rnn_init(0, param, &rnn), NQ_STATUS_SUCCESS);
    return Rnn(rnn);
}

// owned_param is declared before param, so param is set from an already-moved owner. Since net is
// destroyed first, the classifier goes away before the parameters it reads.
struct Classifier {
    ClassifierParam owned_param;
    const nq_offline_token_classifier_param_t *param;
    nq::Owned<nq_offline_token_classifier_t, nq_offline_token_classifier_delete> net;
    explicit Classifier(ClassifierParam p) : owned_param(std::move(p)), param(owned_param.get()) {
        nq_offline_token_classifier_t *raw = nullptr;
        EXPECT_EQ(nq_offline_token_classifier_init(0, param, &raw), NQ_STATUS_SUCCESS);
        net.reset(raw);
    }
    std::vector<int32_t> run(const std::vector<int16_t> &features) {
        // The step count is the feature count divided by the first layer's input width. Outputs
        // are prefilled with -1, steps * tokens of them.
        const auto steps = static_cast<int32_t>(features.size() / param->forward[0]->input->input_size);
        std::vector<int32_t> probabilities(static_cast<size_t>(steps) * param->output->output_size, -1);
        EXPECT_EQ(nq_offline_token_classifier_process(net.get(), features.data(), steps, probabilities.data()),
                  NQ_STATUS_SUCCESS);
        return probabilities;
    }
};

TEST(OfflineClassifier, OneStepWithEqualDirectionsDoublesTheForwardOutput) {
    AcousticShape shape = small_shape();
    shape.widths = {5};
    Classifier c(make_param(shape, 7, true));
    // With one step and equal directions, both passes start from zero state on the same input and
    // give the same row, so the summed row is twice the forward row.
    const auto x = nq_test::random_features(6, 8);

    const Rnn rnn = make_rnn(c.param->forward[0]);
    std::vector<int16_t> row(5);
    ASSERT_EQ(nq_rnn_process(rnn.get(), x.data(), row.data()), NQ_STATUS_SUCCESS);
    for (auto &v : row) v = static_cast<int16_t>(2 * v);

    EXPECT_EQ(c.run(x), nq_test::classify_rows(c.param->output, row));
}

// Layers of different widths over several steps, against the layers run by
// hand: forward over t ascending, backward over t descending, summed.
TEST(OfflineClassifier, MatchesTheLayersRunByHand) {
    const AcousticShape shape = small_shape();
    Classifier c(make_param(shape, 9));
    const int32_t steps = 4;
    const auto features = nq_test::random_features(static_cast<size_t>(steps) * 6, 10);

    std::vector<int16_t> x = features;
    int32_t width = 6;
    for (int32_t l = 0; l < c.param->num_layers; ++l) {
        const int32_t h = shape.widths[l];
        std::vector<int16_t> y(static_cast<size_t>(steps) * h), b(h);
        const Rnn fwd = make_rnn(c.param->forward[l]);
        const Rnn bwd = make_rnn(c.param->backward[l]);
        ASSERT_TRUE(fwd && bwd);
        // Backward runs over t descending with its own state. Each sum is cast back to int16, the
        // same way the layer output is stored.
        for (int32_t t = 0; t < steps; ++t) nq_rnn_process(fwd.get(), &x[t * width], &y[t * h]);
        for (int32_t t = steps - 1; t >= 0; --t) {
            nq_rnn_process(bwd.get(), &x[t * width], b.data());
            for (int32_t j = 0; j < h; ++j) y[t * h + j] = static_cast<int16_t>(y[t * h + j] + b[j]);
        }
        x = y;
        width = h;
    }
    const auto probabilities = c.run(features);
    EXPECT_EQ(probabilities, nq_test::classify_rows(c.param->output, x));
    // Later steps differ from the first: the states were carried.
    EXPECT_NE(std::vector<int32_t>(probabilities.begin(), probabilities.begin() + 4),
              std::vector<int32_t>(probabilities.begin() + 4, probabilities.begin() + 8));
}

TEST(OfflineClassifier, CallsAreIndependent) {
    Classifier c(make_param(small_shape(), 11));
    const auto features = nq_test::random_features(7 * 6, 12);
    const auto first = c.run(features);
    // A call of a different length in between must not affect the rerun. Afterwards every hidden
    // and cell state must be zero again.
    EXPECT_EQ(c.run(nq_test::random_features(3 * 6, 13)).size(), 3u * 4);
    EXPECT_EQ(c.run(features), first);
    for (int32_t l = 0; l < c.param->num_layers; ++l) {
        for (nq_rnn_t *rnn : {c.net->forward[l], c.net->backward[l]}) {
            const int32_t h = rnn->param->recurrent->input_size;
            EXPECT_EQ(std::vector<int16_t>(rnn->hidden, rnn->hidden + h), std::vector<int16_t>(h, 0));
            EXPECT_EQ(std::vector<int16_t>(rnn->cell, rnn->cell + h), std::vector<int16_t>(h, 0));
        }
    }
    EXPECT_EQ(nq_offline_token_classifier_language(c.net.get()), NQ_LANGUAGE_FR);
}

// The engine keeps the recurrent layers' rows and runs the output layer a
// step at a time: the same probabilities, bit for bit, and the states cleared
// as by process. One, two and three layers, one step and several.
TEST(OfflineClassifier, TheLayersAndTheOutputStepByStepGiveWhatProcessGives) {
    const std::vector<std::vector<int32_t>> stacks = {{5}, {5, 3}, {4, 7, 2}};
    uint32_t seed = 30;
    for (const auto &widths : stacks) {
        AcousticShape shape = small_shape();
        shape.widths = widths;
        shape.tokens = 11;
        Classifier c(make_param(shape, ++seed));
        for (int32_t steps : {1, 4, 9}) {
            SCOPED_TRACE(::testing::Message() << widths.size() << " layers, " << steps << " steps");
            const auto features = nq_test::random_features(static_cast<size_t>(steps) * 6, ++seed);
            const auto h = static_cast<size_t>(widths.back());
            // Rows are prefilled with -1, so any row that process_layers fails to write stands
            // out.
            std::vector<int16_t> rows(static_cast<size_t>(steps) * h, -1);
            ASSERT_EQ(nq_offline_token_classifier_process_layers(c.net.get(), features.data(), steps, rows.data()),
                      NQ_STATUS_SUCCESS);
            std::vector<int16_t> logits(11);
            std::vector<int32_t> probabilities(static_cast<size_t>(steps) * 11);
            for (size_t t = 0; t < static_cast<size_t>(steps); ++t) {
                // Each step passes through the output layer alone, which writes that step's logits
                // and its 11 probabilities.
                nq_offline_token_classifier_process_output(c.net.get(), rows.data() + t * h, logits.data(),
                                                           probabilities.data() + t * 11);
            }
            EXPECT_EQ(probabilities, c.run(features));  // and process_layers left the states cleared
            EXPECT_EQ(probabilities, nq_test::classify_rows(c.param->output, rows));
        }
    }
    Classifier c(make_param(small_shape(), 40));
    int16_t untouched = 123;
    const int16_t feature = 0;
    // Zero steps succeed without writing anything, and a negative count is refused.
    EXPECT_EQ(nq_offline_token_classifier_process_layers(c.net.get(), &feature, 0, &untouched), NQ_STATUS_SUCCESS);
    EXPECT_EQ(untouched, 123);
    EXPECT_EQ(nq_offline_token_classifier_process_layers(c.net.get(), &feature, -1, &untouched),
              NQ_STATUS_INVALID_ARGUMENT);
}

TEST(OfflineClassifier, ZeroStepsSucceedAndWriteNothing) {
    Classifier c(make_param(small_shape(), 14));
    int32_t untouched = 12345;
    const int16_t feature = 0;
    // Zero steps must not touch the output, and -1 must be refused.
    EXPECT_EQ(nq_offline_token_classifier_process(c.net.get(), &feature, 0, &untouched), NQ_STATUS_SUCCESS);
    EXPECT_EQ(untouched, 12345);
    EXPECT_EQ(nq_offline_token_classifier_process(c.net.get(), &feature, -1, &untouched), NQ_STATUS_INVALID_ARGUMENT);
}

}  // namespace
