/*
 * Runs a streaming token classifier. A parameter record is loaded from, or written to, the shared
 * acoustic section format by viewing it as a section with a single list. A classifier built on
 * that borrowed record passes each feature step through its recurrent layers, a fully connected
 * layer and a softmax. The recurrent layers keep their state between process calls, so steps must
 * arrive in stream order, and reset clears that state. The record must outlive the classifier,
 * because delete and reset read the layer count from it.
 */
#include "acoustic/online_token_classifier.h"

#include <algorithm>
#include <cstdlib>

#include "acoustic/acoustic_section.h"
#include "acoustic/scratch.h"
#include "util/owned.h"

namespace {

using OwnedClassifier = nq::Owned<nq_online_token_classifier_t, nq_online_token_classifier_delete>;

// The stored form's view of the parameters (borrowed).
nq_acoustic_section_t section_of(const nq_online_token_classifier_param_t *param) {
    return {param->num_layers, 1, {param->layers}, param->output, param->language};
}

}  // namespace

extern "C" {

nq_status_t nq_online_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                   int32_t *header_value, nq_online_token_classifier_param_t **out) {
    // The shared loader reads and checks the stored form. The callback then moves the loaded
    // section's parts into the new record, taking its single list as the layer array.
    return nq::load_acoustic_param<nq_online_token_classifier_param_t, nq_online_token_classifier_param_delete>(
        stream, tag, version, true, header_value, 1,
        [](const nq_acoustic_section_t &section, nq_online_token_classifier_param_t *param) {
            param->num_layers = section.num_layers;
            param->layers = section.lists[0];
            param->output = section.output;
            param->language = section.language;
        },
        out);
}

nq_status_t nq_online_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                  int32_t *header_value, nq_online_token_classifier_param_t **out) {
    return nq::load_acoustic_file(nq_online_token_classifier_param_load2, path, tag, version, header_value, out);
}

nq_status_t nq_online_token_classifier_param_serialize(const nq_online_token_classifier_param_t *param, const char *tag,
                                                       const char *version, int32_t header_value, const char *path) {
    // Writing goes through the same one-list view that load2 fills, so a serialized record reads
    // back into the same fields.
    const nq_acoustic_section_t section = section_of(param);
    return nq_acoustic_section_serialize(&section, tag, version, header_value, path);
}

void nq_online_token_classifier_param_delete(nq_online_token_classifier_param_t *param) {
    if (!param) return;
    // Clearing the view releases the layers and the output layer that the record points to. The
    // record itself then goes back through std::free.
    nq_acoustic_section_t section = section_of(param);
    nq_acoustic_section_clear(&section);
    std::free(param);
}

nq_status_t nq_online_token_classifier_init(nq_memory_t memory, const nq_online_token_classifier_param_t *param,
                                            nq_online_token_classifier_t **out) {
    *out = nullptr;
    // The block is zeroed, so members not yet set stay null. On any early return, the owner hands
    // the partly built classifier to nq_online_token_classifier_delete.
    OwnedClassifier classifier(static_cast<nq_online_token_classifier_t *>(
        nq_memory_allocate(memory, sizeof(nq_online_token_classifier_t), true)));
    if (!classifier) return NQ_STATUS_OUT_OF_MEMORY;
    classifier->memory = memory;
    classifier->param = param;
    nq_status_t status = nq::init_rnn_layers(memory, param->layers, param->num_layers, &classifier->layers);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_fc_init(memory, param->output, false, &classifier->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    // The softmax is as wide as the output layer, so the probability row holds n values for n
    // tokens.
    status = nq_softmax_init(memory, param->output->output_size, &classifier->softmax);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = classifier.release();
    return NQ_STATUS_SUCCESS;
}

void nq_online_token_classifier_delete(nq_online_token_classifier_t *classifier) {
    if (!classifier) return;
    nq_softmax_delete(classifier->softmax);
    nq_fc_delete(classifier->output);
    // The layer count comes from the borrowed record, so that record must still be alive when the
    // classifier is deleted.
    nq::delete_rnn_layers(classifier->memory, classifier->layers, classifier->param->num_layers);
    nq_memory_free(classifier->memory, classifier);
}

nq_status_t nq_online_token_classifier_process(nq_online_token_classifier_t *classifier, const int16_t *features,
                                               int32_t *probabilities) {
    const nq_online_token_classifier_param_t *param = classifier->param;
    int32_t widest = 0;
    for (int32_t l = 0; l < param->num_layers; ++l) {
        // One row as wide as the widest hidden state holds each layer's input and output in turn.
        // For hidden sizes 128, 256 and 64 it has 256 entries, and layer 1 reads the first 128 and
        // writes 256 over them.
        widest = std::max(widest, param->layers[l]->recurrent->input_size);
    }
    nq::Scratch<int16_t> work(classifier->memory, static_cast<size_t>(widest));
    if (!work.ok()) return NQ_STATUS_OUT_OF_MEMORY;
    // Each layer after the first reads its input from the work row and
    // writes its output over it.
    nq_status_t status = nq_rnn_process(classifier->layers[0], features, work.get());
    for (int32_t l = 1; l < param->num_layers && status == NQ_STATUS_SUCCESS; ++l) {
        status = nq_rnn_process(classifier->layers[l], work.get(), work.get());
    }
    if (status != NQ_STATUS_SUCCESS) return status;
    // This allocation comes after every layer has stepped, so running out of memory here still
    // leaves all layers advanced.
    nq::Scratch<int16_t> logits(classifier->memory, static_cast<size_t>(param->output->output_size));
    if (!logits.ok()) return NQ_STATUS_OUT_OF_MEMORY;
    nq_fc_process(classifier->output, work.get(), logits.get());
    nq_softmax_process(classifier->softmax, logits.get(), probabilities);
    return NQ_STATUS_SUCCESS;
}

void nq_online_token_classifier_reset(nq_online_token_classifier_t *classifier) {
    for (int32_t l = 0; l < classifier->param->num_layers; ++l) nq_rnn_reset(classifier->layers[l]);
}

nq_language_t nq_online_token_classifier_language(const nq_online_token_classifier_t *classifier) {
    return classifier->param->language;
}

}  // extern "C"
