// Every allocation of the front-end and the networks fails in turn: their
// creators, the readers and writers of their stored parameters, and every
// step that takes scratch memory. A creator or reader comes back with
// OUT_OF_MEMORY, a null out-parameter and nothing leaked; a failed step
// leaves its object as its contract says, so that the caller's remedy (none,
// or a reset) gives the undisturbed result again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "acoustic/filterbank.h"
#include "acoustic/offline_token_classifier.h"
#include "acoustic/online_token_classifier.h"
#include "acoustic/stft.h"
#include "common/alloc_fail.h"
#include "common/model.h"

namespace {

using nq_test::Bytes;
using nq_test::ScratchFile;

// Only .input (the width of a feature row) and .tokens (the width of a probability row) are read
// below; the whole shape sizes the generated parameters.
const nq_test::AcousticShape kShape = {6, {5, 3}, 4, NQ_LANGUAGE_DE};
// Frames per feature sequence, for both classifiers and the recurrent layer.
constexpr int32_t kSteps = 5;

// Seed 3 makes the samples the same on every call; rng() % 20001 - 10000 keeps them in [-10000,
// 10000].
std::vector<int16_t> pcm_of(size_t n) {
    std::mt19937 rng(3);
    std::vector<int16_t> v(n);
    for (auto &x : v) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 20001) - 10000);
    return v;
}

class AcousticSweep : public ::testing::Test {
  protected:
    // Member initialisers run in declaration order, so rng_ is seeded before the two parameter
    // sets draw from it, and offline_ exists before its section is written into offline_file_.
    AcousticSweep()
        : offline_(nq_test::acoustic_param(kShape, &rng_)),
          online_(nq_test::online_param(kShape, &rng_)),
          offline_file_("offline.bin", nq_test::acoustic_section(offline_.get())),
          online_file_("online.bin"),
          out_("out"),
          features_(nq_test::random_features(static_cast<size_t>(kSteps * kShape.input), 9)) {
        // The online parameters are stored here, once online_file_ is constructed, so that the
        // load in Creators has a file to read.
        EXPECT_EQ(nq_online_token_classifier_param_serialize(online_.get(), nq_test::kModelTag, nq_test::kModelVersion,
                                                             0, online_file_.path()),
                  NQ_STATUS_SUCCESS);
    }

    // Declared first: moving it below offline_ or online_ would have them draw from an engine not
    // yet constructed.
    std::mt19937 rng_{5};
    nq_test::ClassifierParam offline_;
    nq_test::OnlineParam online_;
    ScratchFile offline_file_, online_file_, out_;
    std::vector<int16_t> features_;
};

TEST_F(AcousticSweep, Creators) {
    const nq_offline_token_classifier_param_t *offline = offline_.get();
    const nq_online_token_classifier_param_t *online = online_.get();
    const nq_rnn_param_t *layer = offline_->forward[0];
    const nq_fc_param_t *output = offline_->output;
    // Receives a value from each of the two loads below; its contents are not checked.
    int32_t header = 0;
    // Each entry pairs a label with the call that fills its out-parameter and the delete function
    // for what it builds.
    allocfail::run_all({
        allocfail::creator<nq_filterbank_t>(
            "filterbank", [](nq_filterbank_t **out) { return nq_filterbank_init(0, 256, out); }, nq_filterbank_delete),
        allocfail::creator<nq_stft_t>(
            "STFT", [](nq_stft_t **out) { return nq_stft_init(0, 256, out); }, nq_stft_delete),
        allocfail::creator<nq_fft_t>(
            "FFT", [](nq_fft_t **out) { return nq_fft_init(0, out); }, nq_fft_delete),
        allocfail::creator<nq_fc_param_t>(
            "layer parameters", [](nq_fc_param_t **out) { return nq_fc_param_init(7, 9, out); }, nq_fc_param_delete),
        allocfail::creator<nq_fc_t>(
            "fully connected layer", [&](nq_fc_t **out) { return nq_fc_init(0, output, false, out); }, nq_fc_delete),
        allocfail::creator<nq_rnn_t>(
            "recurrent layer", [&](nq_rnn_t **out) { return nq_rnn_init(0, layer, out); }, nq_rnn_delete),
        allocfail::creator<nq_softmax_t>(
            "softmax", [](nq_softmax_t **out) { return nq_softmax_init(0, 4, out); }, nq_softmax_delete),
        allocfail::creator<nq_offline_token_classifier_param_t>(
            "acoustic section",
            [&](nq_offline_token_classifier_param_t **out) {
                // Reads the section the fixture's constructor stored in offline_file_, under the
                // same tag and version.
                return nq_offline_token_classifier_param_load(offline_file_.path(), nq_test::kModelTag,
                                                              nq_test::kModelVersion, &header, out);
            },
            nq_offline_token_classifier_param_delete),
        allocfail::creator<nq_online_token_classifier_param_t>(
            "online classifier's parameters",
            [&](nq_online_token_classifier_param_t **out) {
                return nq_online_token_classifier_param_load(online_file_.path(), nq_test::kModelTag,
                                                             nq_test::kModelVersion, &header, out);
            },
            nq_online_token_classifier_param_delete),
        allocfail::creator<nq_offline_token_classifier_t>(
            "offline classifier",
            [&](nq_offline_token_classifier_t **out) { return nq_offline_token_classifier_init(0, offline, out); },
            nq_offline_token_classifier_delete),
        allocfail::creator<nq_online_token_classifier_t>(
            "online classifier",
            [&](nq_online_token_classifier_t **out) { return nq_online_token_classifier_init(0, online, out); },
            nq_online_token_classifier_delete),
    });
}

// A layer read from memory: on failure the cursor stays where it was.
TEST_F(AcousticSweep, LayerFromMemory) {
    // The layer is stored once, unfailed, and kept in an exact-size copy; serialize_buffer's own
    // block is malloc'ed, hence std::free.
    uint64_t size = 0;
    uint8_t *raw = nullptr;
    ASSERT_EQ(nq_fc_param_serialize_buffer(offline_->output, &size, &raw), NQ_STATUS_SUCCESS);
    const nq_test::Exact stored(Bytes(raw, raw + size));
    std::free(raw);
    allocfail::sweep([&](allocfail::Trial &trial) {
        // A fresh cursor per trial, so every attempt reads from offset 0 and remaining() must
        // still equal the full size after a failure.
        nq_cursor_t cursor = nq_cursor_make(stored.data.get(), stored.size);
        // A non-null sentinel: a failing load that left the out-parameter unwritten would show
        // here as 1, not null.
        nq_fc_param_t *param = reinterpret_cast<nq_fc_param_t *>(1);
        if (trial.run([&] { return nq_fc_param_load_buffer(&cursor, &param); }) != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(param, nullptr);
            EXPECT_EQ(nq_cursor_remaining(&cursor), stored.size);
            return;
        }
        // A load that survives the trial must give exactly the layer that was stored.
        EXPECT_TRUE(nq_fc_param_is_equal(param, offline_->output));
        nq_fc_param_delete(param);
    });
}

TEST_F(AcousticSweep, Writers) {
    const struct {
        const char *name;
        std::function<nq_status_t(const char *)> write;
    } writers[] = {
        {"acoustic section",
         [&](const char *path) {
             return nq_offline_token_classifier_param_serialize(offline_.get(), nq_test::kModelTag,
                                                                nq_test::kModelVersion, 0, path);
         }},
        {"online classifier's parameters",
         [&](const char *path) {
             return nq_online_token_classifier_param_serialize(online_.get(), nq_test::kModelTag,
                                                               nq_test::kModelVersion, 0, path);
         }},
    };
    // Each writer runs once unfailed to fix the expected bytes, then under the sweep; only a
    // successful write is compared, as a failed one promises no file content here.
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(w.write(out_.path()), NQ_STATUS_SUCCESS);
        const Bytes expected = out_.read();
        allocfail::sweep([&](allocfail::Trial &trial) {
            if (trial.run([&] { return w.write(out_.path()); }) == NQ_STATUS_SUCCESS) {
                EXPECT_EQ(out_.read(), expected);
            }
        });
    }
    allocfail::sweep([&](allocfail::Trial &trial) {
        // Both outputs preset to non-zero so a failure has to null the buffer itself; size is not
        // checked on failure.
        uint64_t size = 1;
        uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
        if (trial.run([&] { return nq_fc_param_serialize_buffer(offline_->output, &size, &buffer); }) !=
            NQ_STATUS_SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            return;
        }
        // The buffer is malloc'ed, so the test releases it with free.
        std::free(buffer);
    });
}

// The filterbank: a failed frame writes nothing, and after a reset the
// stream computes as if nothing had failed.
TEST_F(AcousticSweep, FilterbankSteps) {
    // Four frames of 256 samples; each frame fills 40 features at offset 40 * t.
    const std::vector<int16_t> pcm = pcm_of(4 * 256);
    // Stops at the first failing frame and returns its status; later frames are not attempted.
    const auto run = [&](nq_filterbank_t *fb, std::vector<int16_t> *features) {
        for (size_t t = 0; t < 4; ++t) {
            const nq_status_t status = nq_filterbank_compute(fb, pcm.data() + 256 * t, features->data() + 40 * t);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
        return NQ_STATUS_SUCCESS;
    };
    nq_filterbank_t *raw = nullptr;
    ASSERT_EQ(nq_filterbank_init(0, 256, &raw), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_filterbank_t, nq_filterbank_delete> fb(raw);
    std::vector<int16_t> expected(4 * 40);
    ASSERT_EQ(run(fb.get(), &expected), NQ_STATUS_SUCCESS);
    allocfail::sweep([&](allocfail::Trial &trial) {
        // Reset first so the state left by the previous trial, failed or not, does not carry over.
        nq_filterbank_reset(fb.get());
        std::vector<int16_t> features(4 * 40, 0);
        // On failure the stream restarts from frame 0 after a reset, overwriting whatever the
        // failed pass left in features.
        if (trial.run([&] { return run(fb.get(), &features); }) != NQ_STATUS_SUCCESS) {
            nq_filterbank_reset(fb.get());
            ASSERT_EQ(run(fb.get(), &features), NQ_STATUS_SUCCESS);
        }
        // Equal whether the trial succeeded or was retried, which shows a reset returns the
        // filterbank to its starting state.
        EXPECT_EQ(features, expected);
    });
}

// The classifiers: the offline one leaves its states cleared on every exit,
// so the same call again gives the undisturbed result; the online one after
// a reset; a recurrent layer's failed step leaves its state untouched.
TEST_F(AcousticSweep, ClassifierSteps) {
    // n is the width of one probability row; process writes kSteps rows of n values.
    const int32_t n = kShape.tokens;
    nq_offline_token_classifier_t *raw_offline = nullptr;
    ASSERT_EQ(nq_offline_token_classifier_init(0, offline_.get(), &raw_offline), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_offline_token_classifier_t, nq_offline_token_classifier_delete> offline(raw_offline);
    std::vector<int32_t> expected(static_cast<size_t>(kSteps * n));
    ASSERT_EQ(nq_offline_token_classifier_process(offline.get(), features_.data(), kSteps, expected.data()),
              NQ_STATUS_SUCCESS);
    // No reset between trials: this relies on process leaving the offline classifier's states
    // cleared whether it returns success or an error.
    allocfail::sweep([&](allocfail::Trial &trial) {
        std::vector<int32_t> probabilities(expected.size(), 0);
        if (trial.run([&] {
                return nq_offline_token_classifier_process(offline.get(), features_.data(), kSteps,
                                                           probabilities.data());
            }) != NQ_STATUS_SUCCESS) {
            // The retry is the same call with no reset in between; a failure that left state
            // behind would change the probabilities.
            ASSERT_EQ(
                nq_offline_token_classifier_process(offline.get(), features_.data(), kSteps, probabilities.data()),
                NQ_STATUS_SUCCESS);
        }
        EXPECT_EQ(probabilities, expected);
    });

    nq_online_token_classifier_t *raw_online = nullptr;
    ASSERT_EQ(nq_online_token_classifier_init(0, online_.get(), &raw_online), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_online_token_classifier_t, nq_online_token_classifier_delete> online(raw_online);
    // Feeds one frame per call, so a failure can stop the stream midway through the sequence.
    const auto run_online = [&](std::vector<int32_t> *probabilities) {
        for (int32_t t = 0; t < kSteps; ++t) {
            const nq_status_t status = nq_online_token_classifier_process(
                online.get(), features_.data() + t * kShape.input, probabilities->data() + t * n);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
        return NQ_STATUS_SUCCESS;
    };
    ASSERT_EQ(run_online(&expected), NQ_STATUS_SUCCESS);
    allocfail::sweep([&](allocfail::Trial &trial) {
        // The online classifier keeps state across frames, so each trial begins from a reset.
        nq_online_token_classifier_reset(online.get());
        std::vector<int32_t> probabilities(expected.size(), 0);
        if (trial.run([&] { return run_online(&probabilities); }) != NQ_STATUS_SUCCESS) {
            // After a failure the whole stream is replayed from a reset, not resumed.
            nq_online_token_classifier_reset(online.get());
            ASSERT_EQ(run_online(&probabilities), NQ_STATUS_SUCCESS);
        }
        EXPECT_EQ(probabilities, expected);
    });

    nq_rnn_t *raw_rnn = nullptr;
    const nq_rnn_param_t *layer = offline_->forward[0];
    ASSERT_EQ(nq_rnn_init(0, layer, &raw_rnn), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_rnn_t, nq_rnn_delete> rnn(raw_rnn);
    // h is the row width read from the layer's recurrent parameters, used as the output stride.
    const int32_t h = layer->recurrent->input_size;
    std::vector<int16_t> expected_rows(static_cast<size_t>(kSteps * h));
    // Reference rows from a freshly initialised layer, one step per frame.
    for (int32_t t = 0; t < kSteps; ++t) {
        ASSERT_EQ(nq_rnn_process(rnn.get(), features_.data() + t * kShape.input, expected_rows.data() + t * h),
                  NQ_STATUS_SUCCESS);
    }
    allocfail::sweep([&](allocfail::Trial &trial) {
        // Reset so every trial starts from the state the reference run started from.
        nq_rnn_reset(rnn.get());
        std::vector<int16_t> rows(expected_rows.size(), 0);
        for (int32_t t = 0; t < kSteps; ++t) {
            const int16_t *x = features_.data() + t * kShape.input;
            // Only step 2 runs under the trial; && short-circuits, so a successful trial skips the
            // plain call, while a failed one falls through and step 2 runs again on whatever state
            // the failure left.
            if (t == 2 &&
                trial.run([&] { return nq_rnn_process(rnn.get(), x, rows.data() + t * h); }) == NQ_STATUS_SUCCESS) {
                continue;
            }
            ASSERT_EQ(nq_rnn_process(rnn.get(), x, rows.data() + t * h), NQ_STATUS_SUCCESS);
        }
        // Steps 3 and 4 depend on step 2's state, so equality here shows a failed step changed
        // nothing.
        EXPECT_EQ(rows, expected_rows);
    });
}

}  // namespace
