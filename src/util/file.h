// File helpers on UTF-8 paths.
#ifndef NQ_UTIL_FILE_H
#define NQ_UTIL_FILE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

FILE *nq_fopen(const char *path, const char *mode);
// Opens a file that comes from outside (a model file, an audio file) for
// reading, as a stream in *stream. Only a regular file opens: a pipe, a
// directory or a device is INVALID_ARGUMENT, found on the opened descriptor
// itself and without waiting (a named pipe that nobody writes is refused at
// once, not waited on). IO_ERROR when the path cannot be opened or the system
// cannot tell what it is. *stream is NULL on failure.
nq_status_t nq_file_open_input(const char *path, FILE **stream);
// The same as a descriptor (closed with close), for decoders that read by
// descriptor; it stands at the file's start. *fd is -1 on failure.
nq_status_t nq_file_open_input_fd(const char *path, int *fd);
// Whether the stream is a regular file, and if so the bytes from its position
// to its end in *left (negative when the position lies past the end): what a
// reader may trust a stated size against before it allocates for it.
bool nq_file_bytes_left(FILE *stream, int64_t *left);
// Whole file in a new malloc'ed buffer. A file larger than INT32_MAX bytes is
// IO_ERROR; on failure *size is 0 and *buffer NULL.
nq_status_t nq_file_load(const char *path, int32_t *size, uint8_t **buffer);
// length < 0 is INVALID_ARGUMENT.
nq_status_t nq_file_save(const char *path, int32_t length, const void *bytes);
int nq_file_exists(const char *path);
nq_status_t nq_file_delete(const char *path);
int nq_remove(const char *path);
nq_status_t nq_file_mkdir(const char *path);
// Writes `text` as the inside of a quoted string of the DOT language: a
// double quote or a backslash behind a backslash, every other byte as it is,
// so that no word or symbol can end the string early or start an escape.
// Failures show in the stream's error state.
void nq_file_write_dot_text(FILE *file, const char *text);

#ifdef __cplusplus
}

#include <cstdio>
#include <new>

namespace nq {

// A text file being written whose every formatted write is checked: the
// first failure sticks, and close() reports it together with the stream's
// error state and the result of closing (where a full disk often shows).
// Writes made straight to stream() are covered by its error state.
class TextFile {
  public:
    // Takes over `file`, which may be null (a file that did not open).
    explicit TextFile(FILE *file) : file_(file) {}
    ~TextFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    bool opened() const { return file_ != nullptr; }
    FILE *stream() const { return file_; }
    __attribute__((format(printf, 2, 3))) void print(const char *format, ...);
    nq_status_t close();

  private:
    FILE *file_;
    bool ok_ = true;
};

// Writes a text file: IO_ERROR when `file` did not open or any write or the
// close failed; OUT_OF_MEMORY when `body(text)` answers false (a walk that
// could not grow its stack); SUCCESS otherwise.
template <class Body>
nq_status_t write_text(FILE *file, Body body) {
    try {
        TextFile text(file);
        if (!text.opened()) return NQ_STATUS_IO_ERROR;
        const bool walked = body(text);
        const nq_status_t closed = text.close();
        return walked ? closed : NQ_STATUS_OUT_OF_MEMORY;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

}  // namespace nq
#endif

#endif
