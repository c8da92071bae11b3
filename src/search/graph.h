// The decoding graph: the weighted transducer that the search walks, built
// once per model from the graph section (lexicon, dictionary and
// language-model blocks) and packed into bit fields.
//
// States 0..M-1 are the language model's trie nodes in its own numbering
// (state 0, the root, is the start state); they are the only final states.
// States M, M+1, ... are the inner states of the pronunciation prefix trees,
// in creation order; each has at least one arc. An arc carries an input label
// (0 epsilon, else a phoneme id 1..P, which is also the classifier's token
// id), an output label (word id + 1, 0 for none), a signed cost byte in units
// of 1/8 log10 (lower is better) and a target state. The arcs of a state form
// a list in creation order; a language-model state other than the root has
// its back-off arc first.
//
// Arc ids are labels of the packed graph alone: a state's arcs are numbered
// one after another in list order, so that they share the cache lines of
// every packed field; the states' runs of arcs lie in the order in which the
// states got their first arcs while the graph was built.
//
// The accessors are static inline single bit-field or byte reads so that the
// decoder's inner loop inlines them; they do not check their indices.
#ifndef NQ_SEARCH_GRAPH_H
#define NQ_SEARCH_GRAPH_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "lm/dict.h"
#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "nq_quintra.h"
#include "util/bit_field.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t state_bits;          // ceil(log2(S) + 1.0)
    int32_t arc_bits;            // ceil(log2(A) + 1.0)
    int32_t num_states;          // S
    nq_bit_field_t *finals;      // S fields of 1 bit
    nq_bit_field_t *first_arcs;  // S fields of arc_bits: first arc + 1, 0 for none
    int32_t num_arcs;            // A
    int32_t input_bits;          // ceil(log2(P + 1))
    nq_bit_field_t *inputs;      // A fields of input_bits
    int32_t output_bits;         // ceil(log2(L + 1))
    nq_bit_field_t *outputs;     // A fields of output_bits: word id + 1, 0 for none
    int8_t *weights;             // A cost bytes
    nq_bit_field_t *targets;     // A fields of state_bits
    nq_bit_field_t *next_arcs;   // A fields of arc_bits: next arc of the same state + 1, 0 for the last
    nq_lexicon_t *lexicon;       // owned
} nq_graph_t;

// Builds the graph from the graph section at the stream's position, which
// runs to the end of the file: its three blocks, each read by the total it
// states; bytes after the third are neither read nor counted. The stream is
// left at the end of the file on success. IO_ERROR when the stream is no
// regular file or cannot be read, or the section is empty; INVALID_ARGUMENT
// for a block that does not fit in the section or that its reader refuses, a
// language-model word outside the lexicon, a graph with no arcs or too large
// for its packed fields, blocks that could make more arcs than 12 per byte of
// them (65 536 are always allowed) or more than 2^30 arcs or states, as
// nq_graph_count counts them, found before the graph is built (a quick bound
// settles most sections without the exact count), or empty pronunciations
// whose epsilon arcs close a cycle of total weight zero or less;
// OUT_OF_MEMORY. *graph is null on every failure.
nq_status_t nq_graph_load(FILE *stream, nq_graph_t **graph);
// The arcs and states, language-model states included, of the graph that
// nq_graph_load builds from these blocks, counted without building it: each
// state's successors' distinct pronunciations make one prefix tree, a
// phoneme arc and an inner state per distinct non-empty prefix, a word arc
// per pronunciation, and each successor one back-off arc when its word has
// a pronunciation. The count stops once the arcs pass `arc_limit` or the
// states 2^30 (each is then above its limit, no longer exact). Every word of
// `lm` must lie in the dictionary's lexicon. Time in proportion to the
// dictionary's phonemes and the arcs counted; OUT_OF_MEMORY.
nq_status_t nq_graph_count(const nq_dict_t *dict, const nq_mgram_t *lm, int64_t arc_limit, int64_t *arcs,
                           int64_t *states);
// At least what nq_graph_count gives, in one pass over the language model:
// each successor's own prefix tree taken whole, as if its state's tree shared
// none of it with the other successors'. nq_graph_load counts exactly only
// where this passes a limit. Every word of `lm` must lie in the dictionary's
// lexicon; OUT_OF_MEMORY.
nq_status_t nq_graph_bound(const nq_dict_t *dict, const nq_mgram_t *lm, int64_t *arcs, int64_t *states);
// The same for a file that holds the three blocks; IO_ERROR when it cannot be opened.
nq_status_t nq_graph_init(const char *path, nq_graph_t **graph);
// Releases the packed arrays, the lexicon and the record; null is ignored.
void nq_graph_delete(nq_graph_t *graph);

static inline int32_t nq_graph_start_state(const nq_graph_t *graph) {
    (void)graph;
    return 0;
}

// previous < 0: the state's first arc; otherwise the arc after `previous` in
// its state's list (the state is then not consulted). -1 when there is none.
static inline int32_t nq_graph_state_arc(const nq_graph_t *graph, uint32_t state, int32_t previous) {
    if (previous < 0) return (int32_t)nq_bit_field_read(graph->first_arcs, state, graph->arc_bits) - 1;
    return (int32_t)nq_bit_field_read(graph->next_arcs, (uint32_t)previous, graph->arc_bits) - 1;
}

static inline int32_t nq_graph_input(const nq_graph_t *graph, uint32_t arc) {
    return (int32_t)nq_bit_field_read(graph->inputs, arc, graph->input_bits);
}

// Word id + 1; 0 for none.
static inline int32_t nq_graph_output(const nq_graph_t *graph, uint32_t arc) {
    return (int32_t)nq_bit_field_read(graph->outputs, arc, graph->output_bits);
}

// The cost byte in log10 units.
static inline float nq_graph_weight(const nq_graph_t *graph, uint32_t arc) {
    return (float)graph->weights[arc] * 0.125f;
}

// Target state of the arc.
static inline int32_t nq_graph_state(const nq_graph_t *graph, uint32_t arc) {
    return (int32_t)nq_bit_field_read(graph->targets, arc, graph->state_bits);
}

static inline bool nq_graph_is_final(const nq_graph_t *graph, uint32_t state) {
    return nq_bit_field_read(graph->finals, state, 1) != 0;
}

// The text of output label `label` (>= 1), borrowed from the graph.
static inline const char *nq_graph_word(const nq_graph_t *graph, int32_t label) {
    return nq_lexicon_decode(graph->lexicon, label - 1);
}

static inline int32_t nq_graph_num_words(const nq_graph_t *graph) { return nq_lexicon_size(graph->lexicon); }
static inline int32_t nq_graph_num_states(const nq_graph_t *graph) { return graph->num_states; }
static inline int32_t nq_graph_num_arcs(const nq_graph_t *graph) { return graph->num_arcs; }

#ifdef __cplusplus
}
#endif

#endif
