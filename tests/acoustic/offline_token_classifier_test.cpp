#include "acoustic/offline_token_classifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char *kTag = "quintra";
constexpr const char *kVersion = "1.0.0";

nq_fc_param_t *fc_param(int32_t in, int32_t out, std::mt19937 &rng) {
    nq_fc_param_t *p = nullptr;
    EXPECT_EQ(nq_fc_param_init(in, out, &p), NQ_STATUS_SUCCESS);
    for (int32_t k = 0; k < in * out; ++k) p->weights[k] = static_cast<int8_t>(rng());
    for (int32_t k = 0; k < out; ++k) p->bias[k] = static_cast<int8_t>(rng());
    return p;
}

nq_rnn_param_t *rnn_param(int32_t in, int32_t h, std::mt19937 &rng, int32_t gates = -1) {
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    p->input = fc_param(in, gates < 0 ? 3 * h : gates, rng);
    p->recurrent = fc_param(h, 3 * h, rng);
    return p;
}

nq_rnn_param_t *copy_rnn(const nq_rnn_param_t *from) {
    auto copy_fc = [](const nq_fc_param_t *f) {
        nq_fc_param_t *p = nullptr;
        EXPECT_EQ(nq_fc_param_init(f->input_size, f->output_size, &p), NQ_STATUS_SUCCESS);
        std::memcpy(p->weights, f->weights, static_cast<size_t>(f->input_size) * f->output_size);
        std::memcpy(p->bias, f->bias, static_cast<size_t>(f->output_size));
        return p;
    };
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    p->input = copy_fc(from->input);
    p->recurrent = copy_fc(from->recurrent);
    return p;
}

struct Shape {
    int32_t input = 6;
    std::vector<int32_t> widths = {5, 3};
    int32_t tokens = 4;
    bool equal_directions = false;
};

nq_offline_token_classifier_param_t *make_param(const Shape &shape, uint32_t seed) {
    std::mt19937 rng(seed);
    auto *p =
        static_cast<nq_offline_token_classifier_param_t *>(std::calloc(1, sizeof(nq_offline_token_classifier_param_t)));
    const auto layers = static_cast<int32_t>(shape.widths.size());
    p->num_layers = layers;
    p->forward = static_cast<nq_rnn_param_t **>(std::calloc(layers, sizeof(nq_rnn_param_t *)));
    p->backward = static_cast<nq_rnn_param_t **>(std::calloc(layers, sizeof(nq_rnn_param_t *)));
    int32_t in = shape.input;
    for (int32_t l = 0; l < layers; ++l) {
        p->forward[l] = rnn_param(in, shape.widths[l], rng);
        p->backward[l] = shape.equal_directions ? copy_rnn(p->forward[l]) : rnn_param(in, shape.widths[l], rng);
        in = shape.widths[l];
    }
    p->output = fc_param(in, shape.tokens, rng);
    p->language = NQ_LANGUAGE_FR;
    return p;
}

class TempFile {
  public:
    TempFile()
        : path_(std::string(testing::TempDir()) + "nq_acoustic_section_" + std::to_string(getpid()) + "_" +
                std::to_string(counter_++)) {}
    ~TempFile() { std::remove(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

    std::vector<uint8_t> read() const {
        std::vector<uint8_t> bytes;
        FILE *f = std::fopen(path(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return bytes;
    }
    void write(const std::vector<uint8_t> &bytes) const {
        FILE *f = std::fopen(path(), "wb");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

  private:
    static inline int counter_ = 0;
    std::string path_;
};

std::vector<uint8_t> section_bytes(const nq_offline_token_classifier_param_t *p, int32_t header = 0) {
    TempFile file;
    EXPECT_EQ(nq_offline_token_classifier_param_serialize(p, kTag, kVersion, header, file.path()), NQ_STATUS_SUCCESS);
    return file.read();
}

nq_status_t load_bytes(const std::vector<uint8_t> &bytes, nq_offline_token_classifier_param_t **out) {
    TempFile file;
    file.write(bytes);
    int32_t header = 0;
    return nq_offline_token_classifier_param_load(file.path(), kTag, kVersion, &header, out);
}

void put_i32(std::vector<uint8_t> &bytes, size_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// ---- acoustic section ----

TEST(AcousticSection, RoundTripsThroughSerializeAndLoad) {
    nq_offline_token_classifier_param_t *p = make_param(Shape{}, 1);
    TempFile file;
    ASSERT_EQ(nq_offline_token_classifier_param_serialize(p, kTag, kVersion, -77, file.path()), NQ_STATUS_SUCCESS);
    const auto bytes = file.read();
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "quintra1.0.0");

    int32_t header = 0;
    nq_offline_token_classifier_param_t *q = nullptr;
    ASSERT_EQ(nq_offline_token_classifier_param_load(file.path(), kTag, kVersion, &header, &q), NQ_STATUS_SUCCESS);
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
    nq_offline_token_classifier_param_delete(q);
    nq_offline_token_classifier_param_delete(p);
}

TEST(AcousticSection, LeavesTheStreamRightAfterTheLanguageCode) {
    nq_offline_token_classifier_param_t *p = make_param(Shape{}, 2);
    auto bytes = section_bytes(p);
    const size_t section = bytes.size();
    bytes.insert(bytes.end(), {'N', 'E', 'X', 'T'});
    TempFile file;
    file.write(bytes);
    FILE *f = std::fopen(file.path(), "rb");
    int32_t header = 1;
    nq_offline_token_classifier_param_t *q = nullptr;
    ASSERT_EQ(nq_offline_token_classifier_param_load2(f, kTag, kVersion, &header, &q), NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, 0);
    EXPECT_EQ(std::ftell(f), static_cast<long>(section));
    char next[4] = {};
    ASSERT_EQ(std::fread(next, 1, 4, f), 4u);
    EXPECT_EQ(std::string(next, 4), "NEXT");
    std::fclose(f);
    nq_offline_token_classifier_param_delete(q);
    nq_offline_token_classifier_param_delete(p);
}

TEST(AcousticSection, EveryTruncationIsAnIoError) {
    Shape shape;
    shape.input = 2;
    shape.widths = {1, 2};
    shape.tokens = 2;
    nq_offline_token_classifier_param_t *p = make_param(shape, 3);
    const auto bytes = section_bytes(p);
    for (size_t k = 0; k < bytes.size(); ++k) {
        nq_offline_token_classifier_param_t *q = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
        EXPECT_EQ(load_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + k), &q), NQ_STATUS_IO_ERROR)
            << "cut at " << k << " of " << bytes.size();
        EXPECT_EQ(q, nullptr);
    }
    nq_offline_token_classifier_param_delete(p);
}

TEST(AcousticSection, RefusesCorruptedSections) {
    // One layer of H = 1 over 1 input and 2 tokens: offsets of every field.
    Shape shape;
    shape.input = 1;
    shape.widths = {1};
    shape.tokens = 2;
    nq_offline_token_classifier_param_t *p = make_param(shape, 4);
    const auto good = section_bytes(p);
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
    nq_offline_token_classifier_param_delete(p);
}

TEST(AcousticSection, RefusesSizesBeyondThirtyTwoBits) {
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
             p->forward[1]->recurrent = fc_param(3, 6, rng);
         }},
        {"output layer reads another width",
         [](nq_offline_token_classifier_param_t *p, std::mt19937 &rng) {
             nq_fc_param_delete(p->output);
             p->output = fc_param(5, 4, rng);
         }},
    };
    for (const auto &c : cases) {
        std::mt19937 rng(5);
        nq_offline_token_classifier_param_t *p = make_param(Shape{}, 5);
        c.edit(p, rng);
        nq_offline_token_classifier_param_t *q = reinterpret_cast<nq_offline_token_classifier_param_t *>(1);
        EXPECT_EQ(load_bytes(section_bytes(p), &q), NQ_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(q, nullptr);
        nq_offline_token_classifier_param_delete(p);
    }
}

TEST(AcousticSection, TagAndVersionAreTheCallersStrings) {
    nq_offline_token_classifier_param_t *p = make_param(Shape{}, 6);
    TempFile file;
    ASSERT_EQ(nq_offline_token_classifier_param_serialize(p, "xy", "9", 3, file.path()), NQ_STATUS_SUCCESS);
    int32_t header = 0;
    nq_offline_token_classifier_param_t *q = nullptr;
    ASSERT_EQ(nq_offline_token_classifier_param_load(file.path(), "xy", "9", &header, &q), NQ_STATUS_SUCCESS);
    EXPECT_EQ(header, 3);
    nq_offline_token_classifier_param_delete(q);
    EXPECT_EQ(nq_offline_token_classifier_param_load(file.path(), kTag, kVersion, &header, &q),
              NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_offline_token_classifier_param_load("/nonexistent/dir/model", kTag, kVersion, &header, &q),
              NQ_STATUS_IO_ERROR);
    EXPECT_EQ(nq_offline_token_classifier_param_serialize(p, kTag, kVersion, 0, "/nonexistent/dir/model"),
              NQ_STATUS_IO_ERROR);
    nq_offline_token_classifier_param_delete(p);
}

// ---- processing ----

struct Classifier {
    nq_offline_token_classifier_param_t *param;
    nq_offline_token_classifier_t *net = nullptr;
    explicit Classifier(nq_offline_token_classifier_param_t *p) : param(p) {
        EXPECT_EQ(nq_offline_token_classifier_init(0, param, &net), NQ_STATUS_SUCCESS);
    }
    ~Classifier() {
        nq_offline_token_classifier_delete(net);
        nq_offline_token_classifier_param_delete(param);
    }
    std::vector<int32_t> run(const std::vector<int16_t> &features) {
        const auto steps = static_cast<int32_t>(features.size() / param->forward[0]->input->input_size);
        std::vector<int32_t> probabilities(static_cast<size_t>(steps) * param->output->output_size, -1);
        EXPECT_EQ(nq_offline_token_classifier_process(net, features.data(), steps, probabilities.data()),
                  NQ_STATUS_SUCCESS);
        return probabilities;
    }
};

std::vector<int16_t> random_features(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> v(count);
    for (auto &x : v) x = static_cast<int16_t>(static_cast<int>(rng() % 8001) - 4000);
    return v;
}

// The output layer and softmax over the given last-layer rows.
std::vector<int32_t> classify_rows(const nq_offline_token_classifier_param_t *p, const std::vector<int16_t> &rows) {
    const int32_t h = p->output->input_size, n = p->output->output_size;
    nq_fc_t *fc = nullptr;
    nq_softmax_t *softmax = nullptr;
    EXPECT_EQ(nq_fc_init(0, p->output, false, &fc), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_softmax_init(0, n, &softmax), NQ_STATUS_SUCCESS);
    std::vector<int32_t> out;
    std::vector<int16_t> logits(n);
    std::vector<int32_t> probabilities(n);
    for (size_t t = 0; t < rows.size() / h; ++t) {
        nq_fc_process(fc, rows.data() + t * h, logits.data());
        nq_softmax_process(softmax, logits.data(), probabilities.data());
        out.insert(out.end(), probabilities.begin(), probabilities.end());
    }
    nq_softmax_delete(softmax);
    nq_fc_delete(fc);
    return out;
}

TEST(OfflineClassifier, OneStepWithEqualDirectionsDoublesTheForwardOutput) {
    Shape shape;
    shape.widths = {5};
    shape.equal_directions = true;
    Classifier c(make_param(shape, 7));
    const auto x = random_features(6, 8);

    nq_rnn_t *rnn = nullptr;
    ASSERT_EQ(nq_rnn_init(0, c.param->forward[0], &rnn), NQ_STATUS_SUCCESS);
    std::vector<int16_t> row(5);
    ASSERT_EQ(nq_rnn_process(rnn, x.data(), row.data()), NQ_STATUS_SUCCESS);
    nq_rnn_delete(rnn);
    for (auto &v : row) v = static_cast<int16_t>(2 * v);

    EXPECT_EQ(c.run(x), classify_rows(c.param, row));
}

// Layers of different widths over several steps, against the layers run by
// hand: forward over t ascending, backward over t descending, summed.
TEST(OfflineClassifier, MatchesTheLayersRunByHand) {
    Shape shape;  // 6 inputs, H = 5 then 3, 4 tokens
    Classifier c(make_param(shape, 9));
    const int32_t steps = 4;
    const auto features = random_features(static_cast<size_t>(steps) * 6, 10);

    std::vector<int16_t> x = features;
    int32_t width = 6;
    for (int32_t l = 0; l < c.param->num_layers; ++l) {
        const int32_t h = shape.widths[l];
        std::vector<int16_t> y(static_cast<size_t>(steps) * h), b(h);
        nq_rnn_t *fwd = nullptr, *bwd = nullptr;
        ASSERT_EQ(nq_rnn_init(0, c.param->forward[l], &fwd), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_rnn_init(0, c.param->backward[l], &bwd), NQ_STATUS_SUCCESS);
        for (int32_t t = 0; t < steps; ++t) nq_rnn_process(fwd, &x[t * width], &y[t * h]);
        for (int32_t t = steps - 1; t >= 0; --t) {
            nq_rnn_process(bwd, &x[t * width], b.data());
            for (int32_t j = 0; j < h; ++j) y[t * h + j] = static_cast<int16_t>(y[t * h + j] + b[j]);
        }
        nq_rnn_delete(bwd);
        nq_rnn_delete(fwd);
        x = y;
        width = h;
    }
    const auto probabilities = c.run(features);
    EXPECT_EQ(probabilities, classify_rows(c.param, x));
    // Later steps differ from the first: the states were carried.
    EXPECT_NE(std::vector<int32_t>(probabilities.begin(), probabilities.begin() + 4),
              std::vector<int32_t>(probabilities.begin() + 4, probabilities.begin() + 8));
}

TEST(OfflineClassifier, CallsAreIndependent) {
    Classifier c(make_param(Shape{}, 11));
    const auto features = random_features(7 * 6, 12);
    const auto first = c.run(features);
    EXPECT_EQ(c.run(random_features(3 * 6, 13)).size(), 3u * 4);
    EXPECT_EQ(c.run(features), first);
    for (int32_t l = 0; l < c.param->num_layers; ++l) {
        for (nq_rnn_t *rnn : {c.net->forward[l], c.net->backward[l]}) {
            const int32_t h = rnn->param->recurrent->input_size;
            EXPECT_EQ(std::vector<int16_t>(rnn->hidden, rnn->hidden + h), std::vector<int16_t>(h, 0));
            EXPECT_EQ(std::vector<int16_t>(rnn->cell, rnn->cell + h), std::vector<int16_t>(h, 0));
        }
    }
    EXPECT_EQ(nq_offline_token_classifier_language(c.net), NQ_LANGUAGE_FR);
}

TEST(OfflineClassifier, ZeroStepsSucceedAndWriteNothing) {
    Classifier c(make_param(Shape{}, 14));
    int32_t untouched = 12345;
    const int16_t feature = 0;
    EXPECT_EQ(nq_offline_token_classifier_process(c.net, &feature, 0, &untouched), NQ_STATUS_SUCCESS);
    EXPECT_EQ(untouched, 12345);
    EXPECT_EQ(nq_offline_token_classifier_process(c.net, &feature, -1, &untouched), NQ_STATUS_INVALID_ARGUMENT);
}

}  // namespace
