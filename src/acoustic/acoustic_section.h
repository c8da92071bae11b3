// The stored form that both token classifiers share: the model file's
// acoustic section (two lists of layers, forward and backward) and the online
// classifier's parameter file (one list). Little-endian, no padding:
//
//   the bytes of tag, the bytes of version (no terminators)
//   int32 header value, handed back to the reader's caller
//   int32 L > 0
//   num_lists lists of L stored recurrent layers, layer 0 first
//   the stored output layer
//   int32 language, 6864..6868
//
// A reader hands out only consistent parts: with H_l the width of layer l of
// the first list, every gate block of layer l is 3H_l wide, layer l >= 1 reads
// H_(l-1) values, every other list has the first list's widths layer by
// layer, and the output layer reads H_(L-1) values. The input width of a step
// is lists[0][0]->input->input_size.
#ifndef NQ_ACOUSTIC_ACOUSTIC_SECTION_H
#define NQ_ACOUSTIC_ACOUSTIC_SECTION_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "acoustic/fc.h"
#include "acoustic/language.h"
#include "acoustic/rnn.h"
#include "nq_quintra.h"
#include "util/file.h"
#include "util/memory.h"
#include "util/owned.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NQ_ACOUSTIC_SECTION_MAX_LISTS 2
// Widest output layer a section may have. Every step takes the softmax over
// all outputs, so a file of 1 MB could otherwise hold half a million of them
// and make each second of audio cost a tenth of a second; real token sets
// have a few hundred.
#define NQ_ACOUSTIC_SECTION_MAX_OUTPUTS 65536

typedef struct nq_acoustic_section_t {
    int32_t num_layers;                                     // L
    int32_t num_lists;                                      // 1..NQ_ACOUSTIC_SECTION_MAX_LISTS
    nq_rnn_param_t **lists[NQ_ACOUSTIC_SECTION_MAX_LISTS];  // each L layers
    nq_fc_param_t *output;
    nq_language_t language;
} nq_acoustic_section_t;

// Reads the stored form at the stream's position into *section (num_lists
// lists), which then owns what it points to; the stream is left just after
// the language code. Short read IO_ERROR; wrong tag or version, L <= 0, a bad
// size, an output layer wider than NQ_ACOUSTIC_SECTION_MAX_OUTPUTS (refused
// before it is allocated), inconsistent parts or an invalid language
// INVALID_ARGUMENT; a failure
// leaves *section empty. With log_version_mismatch, a wrong version is logged
// (the file's bytes up to a NUL among them, then the expected version).
nq_status_t nq_acoustic_section_load(FILE *stream, const char *tag, const char *version, bool log_version_mismatch,
                                     int32_t *header_value, int32_t num_lists, nq_acoustic_section_t *section);
// Releases what a reader put in *section and empties it.
void nq_acoustic_section_clear(nq_acoustic_section_t *section);
// Writes a file holding exactly the stored form of section (borrowed).
nq_status_t nq_acoustic_section_serialize(const nq_acoustic_section_t *section, const char *tag, const char *version,
                                          int32_t header_value, const char *path);

#ifdef __cplusplus
}

namespace nq {

// A classifier's path reader: opens path as nq_file_open_input does (IO_ERROR
// when it cannot be opened, INVALID_ARGUMENT when it is no regular file), runs
// the classifier's stream reader over it, closes it. Bytes after the stored
// form are not read.
template <class Param>
nq_status_t load_acoustic_file(nq_status_t (*load2)(FILE *, const char *, const char *, int32_t *, Param **),
                               const char *path, const char *tag, const char *version, int32_t *header_value,
                               Param **out) {
    *out = nullptr;
    FILE *file = nullptr;
    nq_status_t status = nq_file_open_input(path, &file);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = load2(file, tag, version, header_value, out);
    fclose(file);
    return status;
}

// A classifier's stream reader: a zeroed Param whose delete is Delete takes
// the parts of a section read with num_lists lists through take(section,
// param), which moves every pointer into the record. The out-parameter is null
// on every failure.
template <class Param, auto Delete, class Take>
nq_status_t load_acoustic_param(FILE *stream, const char *tag, const char *version, bool log_version_mismatch,
                                int32_t *header_value, int32_t num_lists, Take take, Param **out) {
    *out = nullptr;
    Owned<Param, Delete> param(static_cast<Param *>(std::calloc(1, sizeof(Param))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;
    nq_acoustic_section_t section;
    const nq_status_t status =
        nq_acoustic_section_load(stream, tag, version, log_version_mismatch, header_value, num_lists, &section);
    if (status != NQ_STATUS_SUCCESS) return status;
    take(section, param.get());
    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

// One list of a classifier's recurrent layers, built from the list's stored
// layers in order into a fresh zeroed array of count. On failure *layers still
// holds the array and the layers built so far, for the classifier's delete.
nq_status_t init_rnn_layers(nq_memory_t memory, nq_rnn_param_t *const *params, int32_t count, nq_rnn_t ***layers);
// Releases such a list, last layer first; null accepted.
void delete_rnn_layers(nq_memory_t memory, nq_rnn_t **layers, int32_t count);

}  // namespace nq
#endif

#endif
