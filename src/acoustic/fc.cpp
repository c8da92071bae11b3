/*
 * Loads, stores, compares and runs fully connected layers. One templated reader serves both a
 * stream and an in-memory cursor through two small source types with the same read and has pair;
 * it checks the sizes before allocating and leaves the caller's pointer null until the whole
 * layout has been read. Serialising builds one buffer of the layout (two sizes, the biases, then
 * the weights), which the stream writer writes in a single call. The step goes through a kernel
 * picked once from kKernels, and the scalar loop is the one the vector kernels must match.
 */
#include "acoustic/fc.h"

#include <cstdlib>
#include <cstring>

#include "util/cpu.h"
#include "util/file.h"
#include "util/owned.h"

namespace {

using OwnedFcParam = nq::Owned<nq_fc_param_t, nq_fc_param_delete>;

// The two int32 sizes that open the layout.
constexpr size_t kHeaderBytes = 8;

size_t stored_bytes(const nq_fc_param_t *param) {
    // For example, input 3 and output 2 give 8 + 2 * (3 + 1) = 16 bytes: the header, two biases
    // and six weights.
    return kHeaderBytes + static_cast<size_t>(param->output_size) * (static_cast<size_t>(param->input_size) + 1);
}

// Reads from an open stream. For a regular file the bytes left are known, so a
// size claimed by a hostile header is refused before anything is allocated for
// it; for any other stream a short read reports the truncation.
struct StreamSource {
    FILE *stream;
    bool read(void *dst, size_t n) { return std::fread(dst, 1, n, stream) == n; }
    bool has(size_t n) const {
        int64_t left = 0;
        // When the bytes left cannot be known, the check passes and the reads that follow catch a
        // short stream.
        if (!nq_file_bytes_left(stream, &left)) return true;
        return left >= 0 && n <= static_cast<uint64_t>(left);
    }
};

// Reads from memory through a private copy of the caller's cursor, which is
// committed only when the whole layout has been read.
struct BufferSource {
    // A copy, so reads move only this cursor; nq_fc_param_load_buffer writes it back on success
    // alone.
    nq_cursor_t cursor;
    bool read(void *dst, size_t n) { return nq_cursor_read_bytes(&cursor, dst, n); }
    bool has(size_t n) const { return n <= nq_cursor_remaining(&cursor); }
};

template <class Source>
nq_status_t load(Source &source, int32_t max_output_size, nq_fc_param_t **out) {
    *out = nullptr;
    // calloc leaves both array pointers null, so on any early return the Owned deleter frees
    // whatever was already allocated.
    OwnedFcParam param(static_cast<nq_fc_param_t *>(std::calloc(1, sizeof(nq_fc_param_t))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;

    if (!source.read(&param->input_size, sizeof(int32_t))) return NQ_STATUS_IO_ERROR;
    if (param->input_size <= 0) return NQ_STATUS_INVALID_ARGUMENT;
    if (!source.read(&param->output_size, sizeof(int32_t))) return NQ_STATUS_IO_ERROR;
    // This limit is checked before has() and before any allocation, so a huge claimed width costs
    // nothing.
    if (param->output_size <= 0 || param->output_size > max_output_size) return NQ_STATUS_INVALID_ARGUMENT;
    // Weight counts are 32-bit everywhere downstream.
    const int64_t count = static_cast<int64_t>(param->input_size) * param->output_size;
    // For example, 50000 inputs by 50000 outputs is 2.5e9 weights, which is refused even though
    // each size alone is valid.
    if (count > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    // Refuse a layout that cannot be complete before allocating for it.
    if (!source.has(static_cast<size_t>(param->output_size) + static_cast<size_t>(count))) return NQ_STATUS_IO_ERROR;

    param->bias = static_cast<int8_t *>(std::malloc(static_cast<size_t>(param->output_size)));
    if (!param->bias) return NQ_STATUS_OUT_OF_MEMORY;
    // The biases are read before the weights because the layout stores them first, matching the
    // order in nq_fc_param_serialize_buffer.
    if (!source.read(param->bias, static_cast<size_t>(param->output_size))) return NQ_STATUS_IO_ERROR;
    param->weights = static_cast<int8_t *>(std::malloc(static_cast<size_t>(count)));
    if (!param->weights) return NQ_STATUS_OUT_OF_MEMORY;
    if (!source.read(param->weights, static_cast<size_t>(count))) return NQ_STATUS_IO_ERROR;

    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

using Kernel = void (*)(const nq_fc_t *, const int16_t *, int16_t *);
// There is one entry per CPU level. The scalar loop comes first and needs no instruction set
// beyond the base one.
constexpr Kernel kKernels[NQ_CPU_NUM_LEVELS] = {nq_fc_process_scalar, nq_fc_process_avx2, nq_fc_process_avxvnni};

}  // namespace

extern "C" {

nq_status_t nq_fc_param_init(int32_t input_size, int32_t output_size, nq_fc_param_t **out) {
    *out = nullptr;
    if (input_size <= 0 || output_size <= 0 || static_cast<int64_t>(input_size) * output_size > INT32_MAX) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    OwnedFcParam param(static_cast<nq_fc_param_t *>(std::calloc(1, sizeof(nq_fc_param_t))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;
    param->input_size = input_size;
    param->output_size = output_size;
    // The product was checked against INT32_MAX above, so this size_t count cannot wrap.
    param->weights = static_cast<int8_t *>(std::calloc(static_cast<size_t>(input_size) * output_size, 1));
    param->bias = static_cast<int8_t *>(std::calloc(static_cast<size_t>(output_size), 1));
    // If either allocation failed, the Owned deleter frees the other one along with the record.
    if (!param->weights || !param->bias) return NQ_STATUS_OUT_OF_MEMORY;
    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

void nq_fc_param_delete(nq_fc_param_t *param) {
    if (!param) return;
    std::free(param->weights);
    std::free(param->bias);
    std::free(param);
}

nq_status_t nq_fc_param_load(FILE *stream, nq_fc_param_t **out) {
    // INT32_MAX sets no limit beyond the range of the int32 field itself.
    return nq_fc_param_load_at_most(stream, INT32_MAX, out);
}

nq_status_t nq_fc_param_load_at_most(FILE *stream, int32_t max_output_size, nq_fc_param_t **out) {
    StreamSource source{stream};
    return load(source, max_output_size, out);
}

nq_status_t nq_fc_param_load_buffer(nq_cursor_t *cursor, nq_fc_param_t **out) {
    BufferSource source{*cursor};
    const nq_status_t status = load(source, INT32_MAX, out);
    // On failure the caller's cursor stays where it was, pointing at the start of the layout.
    if (status == NQ_STATUS_SUCCESS) *cursor = source.cursor;
    return status;
}

nq_status_t nq_fc_param_serialize_buffer(const nq_fc_param_t *param, uint64_t *size, uint8_t **out) {
    *out = nullptr;
    const size_t bytes = stored_bytes(param);
    *size = bytes;
    auto *buffer = static_cast<uint8_t *>(std::malloc(bytes));
    if (!buffer) return NQ_STATUS_OUT_OF_MEMORY;
    const size_t rows = static_cast<size_t>(param->output_size);
    std::memcpy(buffer, &param->input_size, 4);
    std::memcpy(buffer + 4, &param->output_size, 4);
    std::memcpy(buffer + kHeaderBytes, param->bias, rows);
    std::memcpy(buffer + kHeaderBytes + rows, param->weights, rows * static_cast<size_t>(param->input_size));
    *out = buffer;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_fc_param_serialize(const nq_fc_param_t *param, FILE *stream) {
    uint64_t size = 0;
    uint8_t *raw = nullptr;
    const nq_status_t status = nq_fc_param_serialize_buffer(param, &size, &raw);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq::Malloced<uint8_t> buffer(raw);
    // Malloced frees the buffer on both the success and the failure path.
    return std::fwrite(buffer.get(), 1, size, stream) == size ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

int nq_fc_param_is_equal(const nq_fc_param_t *a, const nq_fc_param_t *b) {
    // Two nulls compare equal, while exactly one null compares unequal.
    if (!a || !b) return a == b;
    if (a->input_size != b->input_size || a->output_size != b->output_size) return 0;
    const size_t rows = static_cast<size_t>(a->output_size);
    return std::memcmp(a->bias, b->bias, rows) == 0 &&
           std::memcmp(a->weights, b->weights, rows * static_cast<size_t>(a->input_size)) == 0;
}

nq_status_t nq_fc_init(nq_memory_t memory, const nq_fc_param_t *param, bool accumulate, nq_fc_t **out) {
    *out = nullptr;
    auto *fc = static_cast<nq_fc_t *>(nq_memory_allocate(memory, sizeof(nq_fc_t), true));
    if (!fc) return NQ_STATUS_OUT_OF_MEMORY;
    fc->memory = memory;
    fc->param = param;
    // Stored as 0 or 1, so the kernels can test it against zero.
    fc->accumulate = accumulate ? 1 : 0;
    *out = fc;
    return NQ_STATUS_SUCCESS;
}

void nq_fc_delete(nq_fc_t *fc) {
    // Only the layer record is released here. The parameters are borrowed and remain the caller's.
    if (fc) nq_memory_free(fc->memory, fc);
}

void nq_fc_process_scalar(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    const nq_fc_param_t *p = fc->param;
    const size_t n = static_cast<size_t>(p->input_size);
    const bool accumulate = fc->accumulate != 0;
    for (int32_t i = 0; i < p->output_size; ++i) {
        const int8_t *w = p->weights + static_cast<size_t>(i) * n;
        // Wide rows can overflow 32 bits; the sum wraps, as the vector form does.
        uint32_t acc = 0;
        for (size_t j = 0; j < n; ++j) acc += static_cast<uint32_t>(w[j] * input[j]);
        // When not accumulating, output[i] is never read, so the output buffer need not be
        // initialised.
        output[i] = nq_fc_requantize(acc, p->bias[i], accumulate, accumulate ? output[i] : 0);
    }
}

void nq_fc_process(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    // As a function-local static, this is initialised once, on the first call, and later calls
    // reuse the kernel chosen then.
    static const Kernel kernel = nq::pick_kernel(kKernels);
    kernel(fc, input, output);
}

}  // extern "C"
