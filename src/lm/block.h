// File side of the stored blocks (lexicon, dictionary, language model): each
// block begins with its own byte count as an int32, and a file by path holds
// one block at its start.
#ifndef NQ_LM_BLOCK_H
#define NQ_LM_BLOCK_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads the whole file and checks that it holds at least `header_size` bytes
// (header_size >= 4) and at least the block's `total`, so that a deserialiser
// handed the buffer never reads past it. Statuses: those of nq_file_load;
// INVALID_ARGUMENT for a file shorter than the header or than its block. On
// SUCCESS *buffer (released with free) holds *size bytes.
nq_status_t nq_block_load(const char *path, int32_t header_size, int32_t *size, uint8_t **buffer);

// Writes `size` bytes as the whole content of a new file. IO_ERROR when the
// file cannot be opened, or when a write or the close fails; INVALID_ARGUMENT
// for a size outside int32.
nq_status_t nq_block_save(const char *path, int64_t size, const uint8_t *block);

// The last step of every saver: when the serialiser succeeded (`serialized`
// is SUCCESS), writes its block as nq_block_save does; otherwise returns
// `serialized`. Releases the block in every case.
nq_status_t nq_block_save_serialized(const char *path, nq_status_t serialized, int64_t size, uint8_t *block);

// The block's own total, read from its first four bytes (little-endian).
int32_t nq_block_total(const uint8_t *block);

#ifdef __cplusplus
}

#include "util/owned.h"

namespace nq {

// Loader by path of every block type: reads the file, checks that it holds the
// whole block, and hands a cursor at its start to `deserialize`.
template <class Deserialize>
nq_status_t load_block(const char *path, int32_t header_size, Deserialize deserialize) {
    int32_t size = 0;
    uint8_t *bytes = nullptr;
    const nq_status_t status = nq_block_load(path, header_size, &size, &bytes);
    if (status != NQ_STATUS_SUCCESS) return status;
    Malloced<uint8_t> owned(bytes);
    const uint8_t *cursor = bytes;
    return deserialize(&cursor);
}

// Saver by path of every block type: `serialize(&size, &block)` then one write.
template <class Serialize>
nq_status_t save_block(const char *path, Serialize serialize) {
    int64_t size = 0;
    uint8_t *block = nullptr;
    const nq_status_t status = serialize(&size, &block);
    return nq_block_save_serialized(path, status, size, block);
}

}  // namespace nq
#endif

#endif
