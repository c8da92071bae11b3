/*
 * Reads and writes an acoustic section: tag and version bytes checked one by one, a header value,
 * a layer count, then num_lists lists of that many recurrent layers, an output layer and a
 * language code. Loading checks each layer's widths against its gates, against the layer before it
 * and against its twin in the first list. On any failure, a guard empties the section; the guard
 * is dropped only on success. Serializing writes the same fields in the same order. The nq helpers
 * build and free the runtime layers for one list of parameters.
 */
#include "acoustic/acoustic_section.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "util/file.h"
#include "util/log.h"
#include "util/owned.h"

namespace {

// Closes the file on every early return; the success path releases it and checks fclose itself.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

struct SectionClearer {
    void operator()(nq_acoustic_section_t *section) const { nq_acoustic_section_clear(section); }
};
// Empties the section on every exit that does not release it.
using ClearOnFailure = std::unique_ptr<nq_acoustic_section_t, SectionClearer>;

// Raw bytes in host order; a short read gives false.
bool read_i32(FILE *stream, int32_t *value) { return std::fread(value, 1, sizeof(int32_t), stream) == sizeof(int32_t); }
bool write_i32(FILE *stream, int32_t value) {
    return std::fwrite(&value, 1, sizeof(int32_t), stream) == sizeof(int32_t);
}
bool write_text(FILE *stream, const char *text) {
    const size_t n = std::strlen(text);
    return std::fwrite(text, 1, n, stream) == n;
}

// Reads as many bytes as expected has and compares them with it; a mismatch
// is logged when asked, with the bytes read up to a NUL among them.
nq_status_t expect_bytes(FILE *stream, const char *expected, bool log_mismatch) {
    const size_t n = std::strlen(expected);
    // One byte more than the expected text, zeroed, so the bytes read end in a NUL and can be
    // logged as a string.
    nq::Malloced<char> bytes(static_cast<char *>(std::calloc(n + 1, 1)));
    if (!bytes) return NQ_STATUS_OUT_OF_MEMORY;
    if (std::fread(bytes.get(), 1, n, stream) != n) return NQ_STATUS_IO_ERROR;
    if (std::memcmp(bytes.get(), expected, n) == 0) return NQ_STATUS_SUCCESS;
    if (log_mismatch) {
        nq_log(NQ_LOG_RED "[ERROR] Model file version is '%s' but library version is '%s'" NQ_LOG_RESET "\n",
               bytes.get(), expected);
    }
    return NQ_STATUS_INVALID_ARGUMENT;
}

// The width is the hidden size h: the recurrent matrix reads h values and produces 3 * h gate
// rows.
int32_t width_of(const nq_rnn_param_t *layer) { return layer->recurrent->input_size; }

// Processing trusts these widths to stay inside every row it reads.
bool gates_consistent(const nq_rnn_param_t *layer) {
    // Widened to 64 bits because the width comes from the file: a width of 1e9 gives 3e9 gates,
    // which would overflow 32 bits.
    const int64_t gates = 3 * static_cast<int64_t>(width_of(layer));
    return layer->input->output_size == gates && layer->recurrent->output_size == gates;
}

// Layer l of a list is consistent with its gates, with the layer before it
// and, when there is one, with its twin in the first list.
bool layer_consistent(nq_rnn_param_t *const *layers, int32_t l, nq_rnn_param_t *const *twins) {
    const nq_rnn_param_t *layer = layers[l];
    if (!gates_consistent(layer)) return false;
    // Layer l reads what layer l - 1 outputs, so its input must be exactly as wide as the earlier
    // layer's hidden width.
    if (l > 0 && layer->input->input_size != width_of(layers[l - 1])) return false;
    if (twins == nullptr) return true;
    return width_of(layer) == width_of(twins[l]) && layer->input->input_size == twins[l]->input->input_size;
}

// One list of recurrent layers being read; what it holds is released unless
// it is handed over.
class LayerList {
  public:
    ~LayerList() {
        // Frees only the size_ layers loaded, newest first; after release() this frees nothing.
        for (int32_t l = size_ - 1; l >= 0; --l) nq_rnn_param_delete(items_[l]);
        std::free(items_);
    }

    // The count comes from the file, so the array grows with the layers
    // actually read instead of being sized by it up front.
    nq_status_t read(FILE *stream, int32_t count, nq_rnn_param_t *const *twins) {
        for (int32_t l = 0; l < count; ++l) {
            if (l == capacity_) {
                // Growth example: at l = 0 the capacity becomes min(count, 16), at l = 16 it
                // becomes min(count, 32); a count of 3 allocates 3.
                const auto capacity =
                    static_cast<int32_t>(std::min<int64_t>(count, std::max<int64_t>(16, 2 * int64_t{l})));
                auto *grown = static_cast<nq_rnn_param_t **>(
                    std::realloc(items_, static_cast<size_t>(capacity) * sizeof(nq_rnn_param_t *)));
                if (!grown) return NQ_STATUS_OUT_OF_MEMORY;
                items_ = grown;
                capacity_ = capacity;
            }
            const nq_status_t status = nq_rnn_param_load(stream, &items_[l]);
            if (status != NQ_STATUS_SUCCESS) return status;
            // Counted before the consistency check, so an inconsistent layer is still freed by the
            // destructor.
            size_ = l + 1;
            if (!layer_consistent(items_, l, twins)) return NQ_STATUS_INVALID_ARGUMENT;
        }
        return NQ_STATUS_SUCCESS;
    }

    nq_rnn_param_t **release() {
        size_ = 0;
        capacity_ = 0;
        return std::exchange(items_, nullptr);
    }

  private:
    nq_rnn_param_t **items_ = nullptr;
    int32_t size_ = 0;
    int32_t capacity_ = 0;
};

}  // namespace

extern "C" {

nq_status_t nq_acoustic_section_load(FILE *stream, const char *tag, const char *version, bool log_version_mismatch,
                                     int32_t *header_value, int32_t num_lists, nq_acoustic_section_t *section) {
    *section = nq_acoustic_section_t{};
    // The number of lists is bounded by the fixed lists array in the section.
    if (num_lists < 1 || num_lists > NQ_ACOUSTIC_SECTION_MAX_LISTS) return NQ_STATUS_INVALID_ARGUMENT;
    // Placed after zeroing, so clearing on an early return frees only what was filled in.
    ClearOnFailure clear(section);

    // A tag mismatch is never logged; only the version mismatch can be, when the caller asks.
    nq_status_t status = expect_bytes(stream, tag, false);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = expect_bytes(stream, version, log_version_mismatch);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (!read_i32(stream, header_value)) return NQ_STATUS_IO_ERROR;
    int32_t count = 0;
    if (!read_i32(stream, &count)) return NQ_STATUS_IO_ERROR;
    // A positive count is required because the output check below indexes layer count - 1.
    if (count <= 0) return NQ_STATUS_INVALID_ARGUMENT;

    // Set before any list is read, so that clearing on failure knows how many layers each stored
    // list holds.
    section->num_layers = count;
    section->num_lists = num_lists;
    for (int32_t k = 0; k < num_lists; ++k) {
        LayerList list;
        // The first list has no twin; every later list must match it layer for layer.
        status = list.read(stream, count, k == 0 ? nullptr : section->lists[0]);
        if (status != NQ_STATUS_SUCCESS) return status;
        // Handed to the section at once, so a failure in a later list still frees this one through
        // the guard.
        section->lists[k] = list.release();
    }
    // The output layer may have at most NQ_ACOUSTIC_SECTION_MAX_OUTPUTS outputs, and its input
    // must be the last layer's width in the first list.
    status = nq_fc_param_load_at_most(stream, NQ_ACOUSTIC_SECTION_MAX_OUTPUTS, &section->output);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (section->output->input_size != width_of(section->lists[0][count - 1])) return NQ_STATUS_INVALID_ARGUMENT;

    if (!read_i32(stream, &section->language)) return NQ_STATUS_IO_ERROR;
    if (!nq_language_is_valid(section->language)) return NQ_STATUS_INVALID_ARGUMENT;
    // Drops the guard so that the filled section survives.
    clear.release();
    return NQ_STATUS_SUCCESS;
}

void nq_acoustic_section_clear(nq_acoustic_section_t *section) {
    nq_fc_param_delete(section->output);
    // Lists are freed in reverse; a list that was never stored is null and is skipped.
    for (int32_t k = section->num_lists - 1; k >= 0; --k) {
        nq_rnn_param_t **layers = section->lists[k];
        if (!layers) continue;
        for (int32_t l = section->num_layers - 1; l >= 0; --l) nq_rnn_param_delete(layers[l]);
        std::free(layers);
    }
    *section = nq_acoustic_section_t{};
}

nq_status_t nq_acoustic_section_serialize(const nq_acoustic_section_t *section, const char *tag, const char *version,
                                          int32_t header_value, const char *path) {
    // The file is closed on each early return; the bytes written so far stay on disk.
    OwnedFile file(nq_fopen(path, "wb"));
    if (!file) return NQ_STATUS_IO_ERROR;
    FILE *stream = file.get();
    if (!write_text(stream, tag) || !write_text(stream, version) || !write_i32(stream, header_value) ||
        !write_i32(stream, section->num_layers)) {
        return NQ_STATUS_IO_ERROR;
    }
    for (int32_t k = 0; k < section->num_lists; ++k) {
        for (int32_t l = 0; l < section->num_layers; ++l) {
            const nq_status_t status = nq_rnn_param_serialize(section->lists[k][l], stream);
            if (status != NQ_STATUS_SUCCESS) return status;
        }
    }
    const nq_status_t status = nq_fc_param_serialize(section->output, stream);
    if (status != NQ_STATUS_SUCCESS) return status;
    if (!write_i32(stream, section->language)) return NQ_STATUS_IO_ERROR;
    // Buffered bytes that cannot be flushed are a short write too.
    return std::fclose(file.release()) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

}  // extern "C"

namespace nq {

// Allocates the array of layer pointers, then builds the layers in order. It stops at the first
// layer that fails and leaves the layers made so far in *layers for the caller to release.
nq_status_t init_rnn_layers(nq_memory_t memory, nq_rnn_param_t *const *params, int32_t count, nq_rnn_t ***layers) {
    *layers =
        static_cast<nq_rnn_t **>(nq_memory_allocate(memory, static_cast<uint64_t>(count) * sizeof(nq_rnn_t *), true));
    if (!*layers) return NQ_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < count; ++l) {
        const nq_status_t status = nq_rnn_init(memory, params[l], &(*layers)[l]);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return NQ_STATUS_SUCCESS;
}

// A null array is accepted; layers are deleted newest first before the array is freed.
void delete_rnn_layers(nq_memory_t memory, nq_rnn_t **layers, int32_t count) {
    if (!layers) return;
    for (int32_t l = count - 1; l >= 0; --l) nq_rnn_delete(layers[l]);
    nq_memory_free(memory, layers);
}

}  // namespace nq
