#include "acoustic/offline_token_classifier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/file.h"
#include "util/owned.h"

namespace {

using OwnedParam = nq::Owned<nq_offline_token_classifier_param_t, nq_offline_token_classifier_param_delete>;
using OwnedClassifier = nq::Owned<nq_offline_token_classifier_t, nq_offline_token_classifier_delete>;
using Rows = nq::Malloced<int16_t>;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

bool read_i32(FILE *stream, int32_t *value) { return std::fread(value, 1, sizeof(int32_t), stream) == sizeof(int32_t); }
bool write_i32(FILE *stream, int32_t value) {
    return std::fwrite(&value, 1, sizeof(int32_t), stream) == sizeof(int32_t);
}
bool write_text(FILE *stream, const char *text) {
    const size_t n = std::strlen(text);
    return std::fwrite(text, 1, n, stream) == n;
}

// Reads as many bytes as expected has and compares them with it.
nq_status_t expect_bytes(FILE *stream, const char *expected) {
    const size_t n = std::strlen(expected);
    nq::Malloced<char> bytes(static_cast<char *>(std::malloc(n + 1)));
    if (!bytes) return NQ_STATUS_OUT_OF_MEMORY;
    if (std::fread(bytes.get(), 1, n, stream) != n) return NQ_STATUS_IO_ERROR;
    return std::memcmp(bytes.get(), expected, n) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
}

int32_t width_of(const nq_rnn_param_t *layer) { return layer->recurrent->input_size; }

// Processing trusts these widths to stay inside every row it reads.
bool gates_consistent(const nq_rnn_param_t *layer) {
    const int64_t gates = 3 * static_cast<int64_t>(width_of(layer));
    return layer->input->output_size == gates && layer->recurrent->output_size == gates;
}

// The layer count comes from the file, so the forward array grows with the
// layers actually read instead of being sized by it up front. num_layers
// always tells the delete function how many (possibly null) entries there are.
nq_status_t read_forward(FILE *stream, int32_t count, nq_offline_token_classifier_param_t *param) {
    for (int32_t l = 0; l < count; ++l) {
        if (l == param->num_layers) {
            const int32_t capacity = std::min<int64_t>(count, std::max<int64_t>(16, 2 * int64_t{l}));
            auto *grown = static_cast<nq_rnn_param_t **>(
                std::realloc(param->forward, static_cast<size_t>(capacity) * sizeof(nq_rnn_param_t *)));
            if (!grown) return NQ_STATUS_OUT_OF_MEMORY;
            std::fill(grown + l, grown + capacity, nullptr);
            param->forward = grown;
            param->num_layers = capacity;
        }
        const nq_status_t status = nq_rnn_param_load(stream, &param->forward[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
        const nq_rnn_param_t *layer = param->forward[l];
        if (!gates_consistent(layer)) return NQ_STATUS_INVALID_ARGUMENT;
        if (l > 0 && layer->input->input_size != width_of(param->forward[l - 1])) return NQ_STATUS_INVALID_ARGUMENT;
    }
    return NQ_STATUS_SUCCESS;
}

// The two directions are summed, so each backward layer has its forward twin's widths.
nq_status_t read_backward(FILE *stream, nq_offline_token_classifier_param_t *param) {
    const int32_t count = param->num_layers;
    param->backward = static_cast<nq_rnn_param_t **>(std::calloc(static_cast<size_t>(count), sizeof(nq_rnn_param_t *)));
    if (!param->backward) return NQ_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < count; ++l) {
        const nq_status_t status = nq_rnn_param_load(stream, &param->backward[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
        const nq_rnn_param_t *layer = param->backward[l];
        const nq_rnn_param_t *twin = param->forward[l];
        if (!gates_consistent(layer) || width_of(layer) != width_of(twin) ||
            layer->input->input_size != twin->input->input_size) {
            return NQ_STATUS_INVALID_ARGUMENT;
        }
    }
    return NQ_STATUS_SUCCESS;
}

nq_status_t allocate_rows(size_t rows, size_t width, Rows *out) {
    // T = 0 asks for no bytes, which is not a failure.
    out->reset(static_cast<int16_t *>(std::malloc(std::max<size_t>(rows * width * sizeof(int16_t), 1))));
    return *out ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
}

// Leaves every recurrent layer at the zero state on whatever path the call exits.
struct ResetOnExit {
    nq_offline_token_classifier_t *classifier;
    ~ResetOnExit() {
        for (int32_t l = 0; l < classifier->param->num_layers; ++l) {
            nq_rnn_reset(classifier->forward[l]);
            nq_rnn_reset(classifier->backward[l]);
        }
    }
};

inline int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

}  // namespace

extern "C" {

nq_status_t nq_offline_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                    int32_t *header_value, nq_offline_token_classifier_param_t **out) {
    *out = nullptr;
    OwnedParam param(static_cast<nq_offline_token_classifier_param_t *>(
        std::calloc(1, sizeof(nq_offline_token_classifier_param_t))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;

    nq_status_t status = expect_bytes(stream, tag);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = expect_bytes(stream, version);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (!read_i32(stream, header_value)) return NQ_STATUS_IO_ERROR;
    int32_t count = 0;
    if (!read_i32(stream, &count)) return NQ_STATUS_IO_ERROR;
    if (count <= 0) return NQ_STATUS_INVALID_ARGUMENT;

    status = read_forward(stream, count, param.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    status = read_backward(stream, param.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_fc_param_load(stream, &param->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (param->output->input_size != width_of(param->forward[count - 1])) return NQ_STATUS_INVALID_ARGUMENT;

    nq_language_t language = 0;
    if (!read_i32(stream, &language)) return NQ_STATUS_IO_ERROR;
    if (!nq_language_is_valid(language)) return NQ_STATUS_INVALID_ARGUMENT;
    param->language = language;
    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_offline_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                   int32_t *header_value, nq_offline_token_classifier_param_t **out) {
    *out = nullptr;
    OwnedFile file(nq_fopen(path, "rb"));
    if (!file) return NQ_STATUS_IO_ERROR;
    return nq_offline_token_classifier_param_load2(file.get(), tag, version, header_value, out);
}

nq_status_t nq_offline_token_classifier_param_serialize(const nq_offline_token_classifier_param_t *param,
                                                        const char *tag, const char *version, int32_t header_value,
                                                        const char *path) {
    OwnedFile file(nq_fopen(path, "wb"));
    if (!file) return NQ_STATUS_IO_ERROR;
    FILE *stream = file.get();
    if (!write_text(stream, tag) || !write_text(stream, version) || !write_i32(stream, header_value) ||
        !write_i32(stream, param->num_layers)) {
        return NQ_STATUS_IO_ERROR;
    }
    for (nq_rnn_param_t **layers : {param->forward, param->backward}) {
        for (int32_t l = 0; l < param->num_layers; ++l) {
            const nq_status_t status = nq_rnn_param_serialize(layers[l], stream);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
    }
    const nq_status_t status = nq_fc_param_serialize(param->output, stream);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (!write_i32(stream, param->language)) return NQ_STATUS_IO_ERROR;
    // Buffered bytes that cannot be flushed are a short write too.
    return std::fclose(file.release()) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

void nq_offline_token_classifier_param_delete(nq_offline_token_classifier_param_t *param) {
    if (!param) return;
    nq_fc_param_delete(param->output);
    for (nq_rnn_param_t **layers : {param->backward, param->forward}) {
        if (!layers) continue;
        for (int32_t l = param->num_layers - 1; l >= 0; --l) nq_rnn_param_delete(layers[l]);
        std::free(layers);
    }
    std::free(param);
}

nq_status_t nq_offline_token_classifier_init(nq_memory_t memory, const nq_offline_token_classifier_param_t *param,
                                             nq_offline_token_classifier_t **out) {
    *out = nullptr;
    OwnedClassifier classifier(static_cast<nq_offline_token_classifier_t *>(
        nq_memory_allocate(memory, sizeof(nq_offline_token_classifier_t), true)));
    if (!classifier) return NQ_STATUS_OUT_OF_MEMORY;
    classifier->memory = memory;
    classifier->param = param;
    const uint64_t array_bytes = static_cast<uint64_t>(param->num_layers) * sizeof(nq_rnn_t *);
    nq_status_t status = NQ_STATUS_SUCCESS;
    classifier->forward = static_cast<nq_rnn_t **>(nq_memory_allocate(memory, array_bytes, true));
    if (!classifier->forward) return NQ_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < param->num_layers; ++l) {
        status = nq_rnn_init(memory, param->forward[l], &classifier->forward[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    classifier->backward = static_cast<nq_rnn_t **>(nq_memory_allocate(memory, array_bytes, true));
    if (!classifier->backward) return NQ_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < param->num_layers; ++l) {
        status = nq_rnn_init(memory, param->backward[l], &classifier->backward[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    status = nq_fc_init(memory, param->output, false, &classifier->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_softmax_init(memory, param->output->output_size, &classifier->softmax);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = classifier.release();
    return NQ_STATUS_SUCCESS;
}

void nq_offline_token_classifier_delete(nq_offline_token_classifier_t *classifier) {
    if (!classifier) return;
    nq_softmax_delete(classifier->softmax);
    nq_fc_delete(classifier->output);
    for (nq_rnn_t **layers : {classifier->backward, classifier->forward}) {
        if (!layers) continue;
        for (int32_t l = classifier->param->num_layers - 1; l >= 0; --l) nq_rnn_delete(layers[l]);
        nq_memory_free(classifier->memory, layers);
    }
    nq_memory_free(classifier->memory, classifier);
}

nq_status_t nq_offline_token_classifier_process(nq_offline_token_classifier_t *classifier, const int16_t *features,
                                                int32_t num_steps, int32_t *probabilities) {
    ResetOnExit reset{classifier};
    if (num_steps < 0) return NQ_STATUS_INVALID_ARGUMENT;
    const nq_offline_token_classifier_param_t *param = classifier->param;
    const int32_t layers = param->num_layers;
    // Sizes in size_t: T rows of H values outgrow 32 bits on long utterances.
    const size_t steps = static_cast<size_t>(num_steps);
    size_t widest = 0;
    for (int32_t l = 0; l < layers; ++l) widest = std::max<size_t>(widest, width_of(param->forward[l]));

    Rows y, x_owned, back;
    nq_status_t status = allocate_rows(steps, width_of(param->forward[0]), &y);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = allocate_rows(1, widest, &back);
    if (status != NQ_STATUS_SUCCESS) return status;

    const int16_t *x = features;
    size_t x_width = static_cast<size_t>(param->forward[0]->input->input_size);
    for (int32_t l = 0; l < layers; ++l) {
        const size_t h = static_cast<size_t>(width_of(param->forward[l]));
        for (size_t t = 0; t < steps; ++t) {
            status = nq_rnn_process(classifier->forward[l], x + t * x_width, y.get() + t * h);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
        for (size_t t = steps; t-- > 0;) {
            status = nq_rnn_process(classifier->backward[l], x + t * x_width, back.get());
            if (status != NQ_STATUS_SUCCESS) return status;
            int16_t *row = y.get() + t * h;
            for (size_t j = 0; j < h; ++j) row[j] = saturate16(row[j] + back.get()[j]);
        }
        // At most two layer outputs are alive at once; the caller's features
        // are never freed.
        x_owned = std::move(y);
        x = x_owned.get();
        x_width = h;
        if (l + 1 < layers) {
            status = allocate_rows(steps, width_of(param->forward[l + 1]), &y);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
    }

    const size_t tokens = static_cast<size_t>(param->output->output_size);
    Rows logits;
    status = allocate_rows(1, tokens, &logits);
    if (status != NQ_STATUS_SUCCESS) return status;
    for (size_t t = 0; t < steps; ++t) {
        nq_fc_process(classifier->output, x + t * x_width, logits.get());
        nq_softmax_process(classifier->softmax, logits.get(), probabilities + t * tokens);
    }
    return NQ_STATUS_SUCCESS;
}

nq_language_t nq_offline_token_classifier_language(const nq_offline_token_classifier_t *classifier) {
    return classifier->param->language;
}

}  // extern "C"
