/*
 * Loads and saves the classifier's parameters through the shared acoustic-section helpers, viewing
 * the forward and backward layer lists as the section's two lists. Init builds one recurrent state
 * per direction and layer, plus the output layer and a softmax. For a whole utterance, run_layers
 * feeds each layer's summed forward and backward rows into the next layer, allocating at most two
 * layer outputs at a time. Process then maps the last layer's rows step by step through the output
 * layer and softmax, while process_layers stops after the recurrent layers. Both clear every
 * recurrent state on exit.
 */
#include "acoustic/offline_token_classifier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "acoustic/acoustic_section.h"
#include "util/fixed_math.h"
#include "util/owned.h"

namespace {

using OwnedClassifier = nq::Owned<nq_offline_token_classifier_t, nq_offline_token_classifier_delete>;
using Rows = nq::Malloced<int16_t>;

// By the parameter invariant, this is H_l, the row width of layer l's output.
int32_t width_of(const nq_rnn_param_t *layer) { return layer->recurrent->input_size; }

nq_status_t allocate_rows(size_t rows, size_t width, Rows *out) {
    // T = 0 asks for no bytes, which is not a failure.
    out->reset(static_cast<int16_t *>(std::malloc(std::max<size_t>(rows * width * sizeof(int16_t), 1))));
    return *out ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
}

// Leaves every recurrent layer at the zero state on whatever path the call exits.
struct ResetOnExit {
    // Borrowed; the destructor reads param->num_layers from it, so the parameters must still be
    // alive.
    nq_offline_token_classifier_t *classifier;
    ~ResetOnExit() {
        // Both directions of every layer are reset, not only the layers that ran, since an error
        // can stop the pass partway.
        for (int32_t l = 0; l < classifier->param->num_layers; ++l) {
            nq_rnn_reset(classifier->forward[l]);
            nq_rnn_reset(classifier->backward[l]);
        }
    }
};

// Runs the recurrent layers over all steps. Each layer's output is allocated
// here, the last one's excepted: `last_rows()` hands out its rows when the
// last layer is about to run (null when there is no memory). At most two
// layer outputs are alive at once; the caller's features are never freed.
// The caller clears the recurrent states. Sizes are in size_t: T rows of H
// values outgrow 32 bits on long utterances.
template <class LastRows>
nq_status_t run_layers(nq_offline_token_classifier_t *classifier, const int16_t *features, size_t steps,
                       LastRows last_rows) {
    const nq_offline_token_classifier_param_t *param = classifier->param;
    const int32_t layers = param->num_layers;
    size_t widest = 0;
    // One backward row of the widest layer serves every layer in turn.
    for (int32_t l = 0; l < layers; ++l) widest = std::max<size_t>(widest, width_of(param->forward[l]));

    Rows x_owned, y_owned, back;
    // Each non-last call replaces y_owned, which the move at the end of the previous layer has
    // already emptied. With one layer, the first call goes straight to last_rows.
    const auto output_of = [&](int32_t l, int16_t **y) {
        if (l + 1 == layers) {
            *y = last_rows();
            return *y != nullptr ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
        }
        const nq_status_t status = allocate_rows(steps, width_of(param->forward[l]), &y_owned);
        *y = y_owned.get();
        return status;
    };
    int16_t *y = nullptr;
    nq_status_t status = output_of(0, &y);
    if (status != NQ_STATUS_SUCCESS) return status;
    // Allocated after the first output, so a failure here still exits with only owned buffers.
    status = allocate_rows(1, widest, &back);
    if (status != NQ_STATUS_SUCCESS) return status;

    const int16_t *x = features;
    size_t x_width = static_cast<size_t>(param->forward[0]->input->input_size);
    for (int32_t l = 0; l < layers; ++l) {
        const size_t h = static_cast<size_t>(width_of(param->forward[l]));
        // The forward direction fills row t of y for every step first. The backward pass below
        // must follow it, because it adds into those rows.
        for (size_t t = 0; t < steps; ++t) {
            status = nq_rnn_process(classifier->forward[l], x + t * x_width, y + t * h);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
        // The test comes before the decrement, so t runs from steps - 1 down to 0 without
        // wrapping; with zero steps the body never runs.
        for (size_t t = steps; t-- > 0;) {
            status = nq_rnn_process(classifier->backward[l], x + t * x_width, back.get());
            if (status != NQ_STATUS_SUCCESS) return status;
            int16_t *row = y + t * h;
            for (size_t j = 0; j < h; ++j) row[j] = nq::saturate16(row[j] + back.get()[j]);
        }
        // Frees the previous layer's output; the last layer's is the caller's.
        x_owned = std::move(y_owned);
        x = y;
        x_width = h;
        // No output is allocated past the last layer, whose rows are the caller's.
        if (l + 1 < layers) {
            status = output_of(l + 1, &y);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
    }
    return NQ_STATUS_SUCCESS;
}

// The stored form's view of the parameters (borrowed).
nq_acoustic_section_t section_of(const nq_offline_token_classifier_param_t *param) {
    // Two lists: forward at index 0 and backward at index 1, the order the loader's callback reads
    // them back.
    return {param->num_layers, 2, {param->forward, param->backward}, param->output, param->language};
}

}  // namespace

extern "C" {

nq_status_t nq_offline_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                    int32_t *header_value, nq_offline_token_classifier_param_t **out) {
    // The callback copies the section's pointers into the record, taking over the layers and
    // output that the section built.
    return nq::load_acoustic_param<nq_offline_token_classifier_param_t, nq_offline_token_classifier_param_delete>(
        stream, tag, version, false, header_value, 2,
        [](const nq_acoustic_section_t &section, nq_offline_token_classifier_param_t *param) {
            param->num_layers = section.num_layers;
            param->forward = section.lists[0];
            param->backward = section.lists[1];
            param->output = section.output;
            param->language = section.language;
        },
        out);
}

nq_status_t nq_offline_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                   int32_t *header_value, nq_offline_token_classifier_param_t **out) {
    return nq::load_acoustic_file(nq_offline_token_classifier_param_load2, path, tag, version, header_value, out);
}

nq_status_t nq_offline_token_classifier_param_serialize(const nq_offline_token_classifier_param_t *param,
                                                        const char *tag, const char *version, int32_t header_value,
                                                        const char *path) {
    const nq_acoustic_section_t section = section_of(param);
    return nq_acoustic_section_serialize(&section, tag, version, header_value, path);
}

void nq_offline_token_classifier_param_delete(nq_offline_token_classifier_param_t *param) {
    if (!param) return;
    nq_acoustic_section_t section = section_of(param);
    // Layers and the output layer are released through the same two-list view, and the record
    // itself is released with std::free.
    nq_acoustic_section_clear(&section);
    std::free(param);
}

nq_status_t nq_offline_token_classifier_init(nq_memory_t memory, const nq_offline_token_classifier_param_t *param,
                                             nq_offline_token_classifier_t **out) {
    *out = nullptr;
    // On any early return the Owned wrapper passes the partial record to
    // nq_offline_token_classifier_delete.
    OwnedClassifier classifier(static_cast<nq_offline_token_classifier_t *>(
        nq_memory_allocate(memory, sizeof(nq_offline_token_classifier_t), true)));
    if (!classifier) return NQ_STATUS_OUT_OF_MEMORY;
    classifier->memory = memory;
    classifier->param = param;
    nq_status_t status = nq::init_rnn_layers(memory, param->forward, param->num_layers, &classifier->forward);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq::init_rnn_layers(memory, param->backward, param->num_layers, &classifier->backward);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_fc_init(memory, param->output, false, &classifier->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    // The softmax is sized to the token count n, the output layer's output_size.
    status = nq_softmax_init(memory, param->output->output_size, &classifier->softmax);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = classifier.release();
    return NQ_STATUS_SUCCESS;
}

void nq_offline_token_classifier_delete(nq_offline_token_classifier_t *classifier) {
    if (!classifier) return;
    // Releases in the reverse order of init. The layer count is read from the borrowed param, so
    // param must outlive the classifier.
    nq_softmax_delete(classifier->softmax);
    nq_fc_delete(classifier->output);
    nq::delete_rnn_layers(classifier->memory, classifier->backward, classifier->param->num_layers);
    nq::delete_rnn_layers(classifier->memory, classifier->forward, classifier->param->num_layers);
    nq_memory_free(classifier->memory, classifier);
}

nq_status_t nq_offline_token_classifier_process(nq_offline_token_classifier_t *classifier, const int16_t *features,
                                                int32_t num_steps, int32_t *probabilities) {
    // Declared first so that the recurrent states are reset on every return, the negative-step one
    // included.
    ResetOnExit reset{classifier};
    if (num_steps < 0) return NQ_STATUS_INVALID_ARGUMENT;
    const size_t steps = static_cast<size_t>(num_steps);
    const nq_fc_param_t *output = classifier->param->output;
    const auto width = static_cast<size_t>(output->input_size);
    // Filled only by the callback, when the last layer is about to run; it then holds T rows of
    // output->input_size values.
    Rows last;
    nq_status_t status = run_layers(classifier, features, steps, [&] {
        return allocate_rows(steps, width, &last) == NQ_STATUS_SUCCESS ? last.get() : nullptr;
    });
    if (status != NQ_STATUS_SUCCESS) return status;
    const auto tokens = static_cast<size_t>(output->output_size);
    Rows logits;
    // One logits row is reused as scratch for every step.
    status = allocate_rows(1, tokens, &logits);
    if (status != NQ_STATUS_SUCCESS) return status;
    // Step t reads row t of the last layer and writes n Q31 values at t * n, through the same call
    // that process_output exposes.
    for (size_t t = 0; t < steps; ++t) {
        nq_offline_token_classifier_process_output(classifier, last.get() + t * width, logits.get(),
                                                   probabilities + t * tokens);
    }
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_offline_token_classifier_process_layers(nq_offline_token_classifier_t *classifier,
                                                       const int16_t *features, int32_t num_steps, int16_t *rows) {
    ResetOnExit reset{classifier};
    if (num_steps < 0) return NQ_STATUS_INVALID_ARGUMENT;
    // Returns before any allocation; the reset still runs.
    if (num_steps == 0) return NQ_STATUS_SUCCESS;
    // The last layer writes straight into the caller's rows, and this callback never returns null.
    return run_layers(classifier, features, static_cast<size_t>(num_steps), [rows] { return rows; });
}

void nq_offline_token_classifier_process_output(const nq_offline_token_classifier_t *classifier, const int16_t *row,
                                                int16_t *logits, int32_t *probabilities) {
    // The logits are overwritten for each row, then turned into probabilities by the softmax sized
    // at init.
    nq_fc_process(classifier->output, row, logits);
    nq_softmax_process(classifier->softmax, logits, probabilities);
}

nq_language_t nq_offline_token_classifier_language(const nq_offline_token_classifier_t *classifier) {
    return classifier->param->language;
}

}  // extern "C"
