// Debug drawings of a built decoding graph in the DOT language of Graphviz,
// for tools: the whole graph, or the focal drawing, the part that a search
// can reach from one language-model state up to the next word boundaries
// (the prefix trees hanging off the state, each boundary state labelled with
// the word whose arc reaches it, each back-off target with its number). The
// graph is only read.
//
// Label names: entry i - 1 names input label i (the phoneme symbols of the
// model's language); the array must cover every input label of the graph.
// Words and label names are written inside their quoted labels with each
// double quote and backslash escaped by a backslash, other bytes as they are.
#ifndef NQ_SEARCH_GRAPH_DOT_H
#define NQ_SEARCH_GRAPH_DOT_H

#include <stdint.h>
#include <stdio.h>

#include "lm/mgram.h"
#include "nq_quintra.h"
#include "search/graph.h"

#ifdef __cplusplus
extern "C" {
#endif

// The whole graph: a line per state, "F" marking the final ones, and a line
// per arc with its input, its word (left out when the weight is 0) and its
// weight. IO_ERROR when the file cannot be opened, written or closed.
nq_status_t nq_graph_create_dot(const nq_graph_t *graph, const char *path);

// The focal drawing from the state of the word sequence `words` (`count`
// texts; none for the start state) in `mgram`, the model that the graph was
// built from. INVALID_ARGUMENT, with no file written, when a word is not in
// the graph's lexicon or the sequence is not a state of the model (or of the
// graph); IO_ERROR when the file cannot be opened, written or closed;
// OUT_OF_MEMORY. The path goes to the C library's fopen as bytes.
nq_status_t nq_graph_create_focal_dot(const nq_graph_t *graph, const char *path, const nq_mgram_t *mgram,
                                      const char *const *label_names, const char *const *words, int32_t count);

// The focal drawing from `state`, its first line labelled with its number.
// `unused` is not read. INVALID_ARGUMENT, with no file written, for a state
// outside the graph; otherwise as nq_graph_create_focal_dot.
nq_status_t nq_graph_create_focal_dot_from_state(const nq_graph_t *graph, const char *path, const nq_mgram_t *unused,
                                                 const char *const *label_names, int32_t state);

// Writes the focal drawing's lines for `state` to an open stream: its own
// line (labelled `label`, or with its number when `label` is null), then
// depth first each arc with what hangs below it. The state must lie in the
// graph. Write failures show in the stream's error state; a walk that cannot
// grow its stack stops early.
void nq_graph_create_focal_dot_helper(const nq_graph_t *graph, FILE *stream, const char *const *label_names,
                                      int32_t state, const char *label);

#ifdef __cplusplus
}
#endif

#endif
