/*
 * Loads and saves files that each hold one block whose first four bytes give its own byte count; a
 * load checks that the file covers both the header and that count.
 */
#include "lm/block.h"

#include <cstdlib>

#include "util/file.h"

extern "C" {

int32_t nq_block_total(const uint8_t *block) {
    // Little-endian: bytes 10 00 00 00 give a total of 16.
    const uint32_t total = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                           static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
    return static_cast<int32_t>(total);
}

nq_status_t nq_block_load(const char *path, int32_t header_size, int32_t *size, uint8_t **buffer) {
    *size = 0;
    *buffer = nullptr;
    int32_t length = 0;
    uint8_t *data = nullptr;
    const nq_status_t status = nq_file_load(path, &length, &data);
    if (status != NQ_STATUS_SUCCESS) return status;
    // Short-circuit order matters: the total is read only after length >= header_size >= 4 is
    // known, so its four bytes are inside data.
    if (header_size < 4 || length < header_size || length < nq_block_total(data)) {
        std::free(data);
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    *size = length;
    *buffer = data;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_block_save(const char *path, int64_t size, const uint8_t *block) {
    if (size < 0 || size > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    // nq_file_save checks the count written and the result of closing.
    return nq_file_save(path, static_cast<int32_t>(size), block);
}

nq_status_t nq_block_save_serialized(const char *path, nq_status_t serialized, int64_t size, uint8_t *block) {
    // The block is freed on both paths, so callers never release it, even when serialising failed.
    const nq_status_t status = serialized == NQ_STATUS_SUCCESS ? nq_block_save(path, size, block) : serialized;
    std::free(block);
    return status;
}

}  // extern "C"
