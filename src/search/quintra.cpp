// The engine's public operations: creation from a model file, transcription of
// PCM and of audio files, release.
#include "search/quintra.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "io/audio_file.h"
#include "util/file.h"
#include "util/fixed_math.h"
#include "util/owned.h"

namespace {

constexpr const char *kModelTag = "quintra";
constexpr const char *kModelVersion = "1.0.0";
constexpr int32_t kFrameShift = 256;
constexpr int32_t kStepSamples = 2 * kFrameShift;
constexpr int32_t kStepFeatures = 2 * NQ_FILTERBANK_NUM_BANDS;
// Far deeper than any real acoustic network (a dozen layers). Every layer
// costs each step a fixed overhead besides its weights, and a layer of one
// cell takes 56 bytes of the file: 18 000 of them in 1 MB kept 30 s of audio
// busy for 2.5-3.8 s.
constexpr int32_t kMaxLayers = 256;

using Engine = nq::Owned<nq_quintra_t, nq_quintra_delete>;
using AudioFile = nq::Owned<nq_audio_file_t, nq_audio_file_delete>;

struct CloseFile {
    void operator()(FILE *stream) const { std::fclose(stream); }
};

// The largest input label of the graph: the decoder reads the step's
// log-probability vector at every one of them.
int32_t max_input_label(const nq_graph_t *graph) {
    int32_t top = 0;
    const int32_t arcs = nq_graph_num_arcs(graph);
    for (int32_t a = 0; a < arcs; ++a) {
        const int32_t label = nq_graph_input(graph, static_cast<uint32_t>(a));
        if (label > top) top = label;
    }
    return top;
}

// The engine's decoder, made with its tuning values at creation, and again by
// the call after a reset that failed.
nq_status_t create_decoder(nq_quintra_t *engine) {
    return nq_decoder_init(engine->graph, engine->beam, engine->capacity, engine->weight_scale, &engine->decoder);
}

// A decoder that failed to reset holds no usable search state and can only be
// deleted; the next call builds a new one.
nq_status_t reset_decoder(nq_quintra_t *engine) {
    const nq_status_t status = nq_decoder_reset(engine->decoder);
    if (status != NQ_STATUS_SUCCESS) {
        nq_decoder_delete(engine->decoder);
        engine->decoder = nullptr;
    }
    return status;
}

int32_t token_count(const nq_quintra_t *engine) { return engine->params->output->output_size; }

// Filterbank features of every whole step: two normalised 40-band frames each.
nq_status_t compute_features(nq_quintra_t *engine, const int16_t *pcm, size_t steps, int16_t *features) {
    for (size_t k = 0; k < steps; ++k) {
        for (size_t half = 0; half < 2; ++half) {
            int16_t *frame = features + k * kStepFeatures + half * NQ_FILTERBANK_NUM_BANDS;
            const nq_status_t status =
                nq_filterbank_compute(engine->filterbank, pcm + k * kStepSamples + half * kFrameShift, frame);
            if (status != NQ_STATUS_SUCCESS) {
                nq_filterbank_reset(engine->filterbank);
                return status;
            }
            nq_filterbank_normalize(frame, nq_filterbank_engine_mean, nq_filterbank_engine_scale);
        }
    }
    nq_filterbank_reset(engine->filterbank);
    return NQ_STATUS_SUCCESS;
}

// The last recurrent layer's rows of every step, which the output layer
// reads; the classifier clears its states itself. The output layer may be far
// wider than these rows (a file of 1 MB may hold half a million outputs of
// one cell), so it is run a step at a time from them.
nq_status_t classify(nq_quintra_t *engine, const int16_t *pcm, size_t steps, nq::Malloced<int16_t> *rows) {
    const auto width = static_cast<size_t>(engine->params->output->input_size);
    nq::Malloced<int16_t> features(static_cast<int16_t *>(std::malloc(steps * kStepFeatures * sizeof(int16_t))));
    rows->reset(static_cast<int16_t *>(std::malloc(steps * width * sizeof(int16_t))));
    if (!features || !*rows) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = compute_features(engine, pcm, steps, features.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    return nq_offline_token_classifier_process_layers(engine->classifier, features.get(), static_cast<int32_t>(steps),
                                                      rows->get());
}

// One decoder step per step, then the best final hypothesis. A step's
// output layer gives the probabilities of every token, of which the decoder
// reads only those that the graph consumes (0 to the largest input label), so
// only their log-probabilities are formed. What the call keeps of each step
// is the smaller of the step's row and those log-probabilities: with a narrow
// output layer (the usual: tens of tokens over hundreds of cells) every
// step's log-probabilities are formed first and the rows released; with a wide
// one, each step's are formed right before its decoder step, in one vector.
nq_status_t search(nq_quintra_t *engine, nq::Malloced<int16_t> *rows, size_t steps, char **transcript) {
    const auto n = static_cast<size_t>(token_count(engine));
    const auto width = static_cast<size_t>(engine->params->output->input_size);
    const auto used = static_cast<size_t>(engine->max_input_label) + 1;
    const bool ahead = used <= width;
    nq::Malloced<int16_t> logits(static_cast<int16_t *>(std::malloc(n * sizeof(int16_t))));
    nq::Malloced<int32_t> probabilities(static_cast<int32_t *>(std::malloc(n * sizeof(int32_t))));
    const size_t kept = ahead ? std::max<size_t>(steps, 1) * used : used;
    nq::Malloced<int16_t> logp(static_cast<int16_t *>(std::malloc(kept * sizeof(int16_t))));
    if (!logits || !probabilities || !logp) return NQ_STATUS_OUT_OF_MEMORY;
    const auto output = [&](size_t k, int16_t *out) {
        nq_offline_token_classifier_process_output(engine->classifier, rows->get() + k * width, logits.get(),
                                                   probabilities.get());
        const int32_t *p = probabilities.get();
        for (size_t j = 0; j < used; ++j) out[j] = static_cast<int16_t>(nq_log10(static_cast<int64_t>(p[j]) << 32));
        out[0] = nq::saturate16(int32_t{out[0]} - engine->blank_penalty);
    };
    if (ahead) {
        for (size_t k = 0; k < steps; ++k) output(k, logp.get() + k * used);
        rows->reset();
        logits.reset();
        probabilities.reset();
    }
    for (size_t k = 0; k < steps; ++k) {
        int16_t *step = logp.get();
        if (ahead) {
            step += k * used;
        } else {
            output(k, step);
        }
        const nq_status_t status = nq_decoder_process(engine->decoder, step, nullptr);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return nq_decoder_flush(engine->decoder, transcript);
}

}  // namespace

extern "C" {

int16_t nq_quintra_blank_penalty_q10(float blank_penalty) {
    const float q10 = 1024.0f * blank_penalty;
    if (q10 >= 32767.0f) return INT16_MAX;
    if (q10 <= -32768.0f) return INT16_MIN;
    return static_cast<int16_t>(q10);
}

nq_status_t nq_quintra_init_internal(const char *model_path, float beam, float weight_scale, float blank_penalty,
                                     int32_t capacity, nq_quintra_t **out) {
    // Written as negated comparisons so that NaN is refused too.
    if (model_path == nullptr || out == nullptr || !(beam > 0.0f) || !(weight_scale > 0.0f) || capacity < 1 ||
        std::isnan(blank_penalty)) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    *out = nullptr;
    Engine engine(static_cast<nq_quintra_t *>(std::calloc(1, sizeof(nq_quintra_t))));
    if (!engine) return NQ_STATUS_OUT_OF_MEMORY;
    engine->beam = beam;
    engine->capacity = capacity;
    engine->weight_scale = weight_scale;

    nq_status_t status = nq_memory_init(&engine->memory);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_filterbank_init(engine->memory, kFrameShift, &engine->filterbank);
    if (status != NQ_STATUS_SUCCESS) return status;
    {
        // The graph reader seeks, so nothing but a regular file can hold a
        // model; and a pipe's length is unknown, which would leave the
        // acoustic reader to take the sizes it reads on trust.
        FILE *opened = nullptr;
        status = nq_file_open_input(model_path, &opened);
        if (status != NQ_STATUS_SUCCESS) return status;
        std::unique_ptr<FILE, CloseFile> stream(opened);
        int32_t header_value = 0;
        status = nq_offline_token_classifier_param_load2(stream.get(), kModelTag, kModelVersion, &header_value,
                                                         &engine->params);
        if (status != NQ_STATUS_SUCCESS) return status;
        // The front-end hands the network 80 values per step.
        if (engine->params->forward[0]->input->input_size != kStepFeatures) return NQ_STATUS_INVALID_ARGUMENT;
        if (engine->params->num_layers > kMaxLayers) return NQ_STATUS_INVALID_ARGUMENT;
        status = nq_offline_token_classifier_init(engine->memory, engine->params, &engine->classifier);
        if (status != NQ_STATUS_SUCCESS) return status;
        engine->blank_penalty = nq_quintra_blank_penalty_q10(blank_penalty);
        status = nq_graph_load(stream.get(), &engine->graph);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    // Every token the graph can consume must have a probability.
    engine->max_input_label = max_input_label(engine->graph);
    if (engine->max_input_label >= token_count(engine.get())) return NQ_STATUS_INVALID_ARGUMENT;
    status = create_decoder(engine.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = engine.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_quintra_init(const char *model_path, nq_quintra_t **engine) {
    return nq_quintra_init_internal(model_path, 10.0f, 0.6f, 0.0f, 256, engine);
}

void nq_quintra_delete(nq_quintra_t *engine) {
    if (engine == nullptr) return;
    nq_decoder_delete(engine->decoder);
    nq_graph_delete(engine->graph);
    nq_offline_token_classifier_delete(engine->classifier);
    nq_offline_token_classifier_param_delete(engine->params);
    nq_filterbank_delete(engine->filterbank);
    std::free(engine);
}

nq_status_t nq_quintra_process(nq_quintra_t *engine, const int16_t *pcm, int32_t num_samples, char **transcript) {
    if (engine == nullptr || pcm == nullptr || transcript == nullptr || num_samples <= 0) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    *transcript = nullptr;
    if (engine->decoder == nullptr) {
        const nq_status_t status = create_decoder(engine);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    const size_t steps = static_cast<size_t>(num_samples) / kStepSamples;
    nq::Malloced<int16_t> rows;
    if (steps > 0) {
        const nq_status_t status = classify(engine, pcm, steps, &rows);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    char *text = nullptr;
    nq_status_t status = search(engine, &rows, steps, &text);
    rows.reset();
    if (status != NQ_STATUS_SUCCESS) {
        std::free(text);
        reset_decoder(engine);
        return status;
    }
    status = reset_decoder(engine);
    if (status != NQ_STATUS_SUCCESS) {
        std::free(text);
        return status;
    }
    *transcript = text;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_quintra_process_file(nq_quintra_t *engine, const char *path, char **transcript) {
    if (engine == nullptr || path == nullptr || transcript == nullptr) return NQ_STATUS_INVALID_ARGUMENT;
    // As in nq_quintra_process: a caller may free the transcript after any
    // failure past the argument checks.
    *transcript = nullptr;
    nq_audio_file_t *file = nullptr;
    nq_status_t status = nq_audio_file_init(path, &file);
    if (status != NQ_STATUS_SUCCESS) return status;
    const AudioFile owned(file);
    // The readers refuse a file longer than int32 samples at its own rate, and
    // 16 kHz never gives more samples than that, so the count is never cut.
    int16_t *pcm = nullptr;
    int32_t n = 0;
    status = nq_audio_file_read_all(file, &pcm, &n);
    if (status != NQ_STATUS_SUCCESS) return status;
    const nq::Malloced<int16_t> samples(pcm);
    return nq_quintra_process(engine, samples.get(), n, transcript);
}

}  // extern "C"
