#include "acoustic/online_token_classifier.h"

#include <algorithm>
#include <cstdlib>

#include "acoustic/acoustic_section.h"
#include "acoustic/scratch.h"
#include "util/owned.h"

namespace {

using OwnedParam = nq::Owned<nq_online_token_classifier_param_t, nq_online_token_classifier_param_delete>;
using OwnedClassifier = nq::Owned<nq_online_token_classifier_t, nq_online_token_classifier_delete>;

}  // namespace

extern "C" {

nq_status_t nq_online_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                   int32_t *header_value, nq_online_token_classifier_param_t **out) {
    *out = nullptr;
    OwnedParam param(
        static_cast<nq_online_token_classifier_param_t *>(std::calloc(1, sizeof(nq_online_token_classifier_param_t))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;
    nq_acoustic_section_t section;
    const nq_status_t status = nq_acoustic_section_load(stream, tag, version, true, header_value, 1, &section);
    if (status != NQ_STATUS_SUCCESS) return status;
    param->num_layers = section.num_layers;
    param->layers = section.lists[0];
    param->output = section.output;
    param->language = section.language;
    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_online_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                  int32_t *header_value, nq_online_token_classifier_param_t **out) {
    return nq::load_acoustic_file(nq_online_token_classifier_param_load2, path, tag, version, header_value, out);
}

nq_status_t nq_online_token_classifier_param_serialize(const nq_online_token_classifier_param_t *param, const char *tag,
                                                       const char *version, int32_t header_value, const char *path) {
    const nq_acoustic_section_t section{param->num_layers, 1, {param->layers}, param->output, param->language};
    return nq_acoustic_section_serialize(&section, tag, version, header_value, path);
}

void nq_online_token_classifier_param_delete(nq_online_token_classifier_param_t *param) {
    if (!param) return;
    nq_fc_param_delete(param->output);
    if (param->layers) {
        for (int32_t l = param->num_layers - 1; l >= 0; --l) nq_rnn_param_delete(param->layers[l]);
        std::free(param->layers);
    }
    std::free(param);
}

nq_status_t nq_online_token_classifier_init(nq_memory_t memory, const nq_online_token_classifier_param_t *param,
                                            nq_online_token_classifier_t **out) {
    *out = nullptr;
    OwnedClassifier classifier(static_cast<nq_online_token_classifier_t *>(
        nq_memory_allocate(memory, sizeof(nq_online_token_classifier_t), true)));
    if (!classifier) return NQ_STATUS_OUT_OF_MEMORY;
    classifier->memory = memory;
    classifier->param = param;
    classifier->layers = static_cast<nq_rnn_t **>(
        nq_memory_allocate(memory, static_cast<uint64_t>(param->num_layers) * sizeof(nq_rnn_t *), true));
    if (!classifier->layers) return NQ_STATUS_OUT_OF_MEMORY;
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (int32_t l = 0; l < param->num_layers; ++l) {
        status = nq_rnn_init(memory, param->layers[l], &classifier->layers[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    status = nq_fc_init(memory, param->output, false, &classifier->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_softmax_init(memory, param->output->output_size, &classifier->softmax);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = classifier.release();
    return NQ_STATUS_SUCCESS;
}

void nq_online_token_classifier_delete(nq_online_token_classifier_t *classifier) {
    if (!classifier) return;
    nq_softmax_delete(classifier->softmax);
    nq_fc_delete(classifier->output);
    if (classifier->layers) {
        for (int32_t l = classifier->param->num_layers - 1; l >= 0; --l) nq_rnn_delete(classifier->layers[l]);
        nq_memory_free(classifier->memory, classifier->layers);
    }
    nq_memory_free(classifier->memory, classifier);
}

nq_status_t nq_online_token_classifier_process(nq_online_token_classifier_t *classifier, const int16_t *features,
                                               int32_t *probabilities) {
    const nq_online_token_classifier_param_t *param = classifier->param;
    int32_t widest = 0;
    for (int32_t l = 0; l < param->num_layers; ++l) {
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
