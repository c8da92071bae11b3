// The graph section (lexicon, dictionary and language-model blocks) through
// the graph builder by path; a graph it builds must be one the search can walk
// blindly: every arc in exactly one state's list, a state's arcs numbered one
// after another, every target a state, every output label a word.
#include <vector>

#include "fuzz_input.h"
#include "search/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("graph.bin");
    nq_graph_t *graph = nullptr;
    if (nq_graph_init(file.write({data, size}), &graph) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(graph == nullptr);
        return 0;
    }
    const int32_t states = nq_graph_num_states(graph);
    const int32_t arcs = nq_graph_num_arcs(graph);
    std::vector<char> listed(static_cast<size_t>(arcs), 0);
    int32_t total = 0;
    for (int32_t state = 0; state < states; ++state) {
        for (int32_t arc = nq_graph_state_arc(graph, state, -1), previous = -1; arc >= 0;
             previous = arc, arc = nq_graph_state_arc(graph, state, arc)) {
            NQ_FUZZ_CHECK(arc < arcs && !listed[arc] && (previous < 0 || arc == previous + 1));
            listed[arc] = 1;
            ++total;
            NQ_FUZZ_CHECK(nq_graph_state(graph, arc) < states);
            const int32_t output = nq_graph_output(graph, arc);
            NQ_FUZZ_CHECK(output <= nq_graph_num_words(graph));
            if (output > 0) (void)nq_graph_word(graph, output);
        }
    }
    NQ_FUZZ_CHECK(total == arcs);
    nq_graph_delete(graph);
    return 0;
}
