/*
 * Writes Graphviz DOT drawings of a built graph, only reading it. nq_graph_create_dot visits every
 * state in number order and walks each state's arc list with nq_graph_state_arc. The focal entry
 * points first check that the chosen state lies in the graph, so a bad state writes no file.
 * write_focal then wraps draw_focal in the digraph header and closing brace. draw_focal walks
 * depth first with an explicit stack, drawing each arc and descending into non-final targets but
 * stopping at final ones.
 */
#include "search/graph_dot.h"

#include <new>
#include <vector>

#include "lm/lexicon.h"
#include "util/file.h"

namespace {

// Root label of the focal drawing of a word sequence.
constexpr const char *kFocalRootLabel = "پدر";

// The focal lines of `state` and, depth first, of the prefix trees below it.
// Inner states form trees (each is entered by one arc), so the walk ends at
// the final states it meets. False when its stack could not grow.
bool draw_focal(const nq_graph_t *g, FILE *out, const char *const *label_names, int32_t state, const char *label) {
    // Each frame remembers the arc it drew last, so that when the frame is resumed after its
    // subtree, nq_graph_state_arc hands back the next arc of its list.
    struct Frame {
        int32_t state;
        int32_t arc;  // the arc drawn last, -1 before the first
    };
    // A null text gives the state's number as its label, e.g. s7 [label="7"]; any other text, the
    // empty one included, is written escaped.
    const auto state_line = [&](int32_t s, const char *text) {
        if (text != nullptr) {
            std::fprintf(out, "    s%d [label=\"", s);
            nq_file_write_dot_text(out, text);
            std::fprintf(out, "\"]\n");
        } else {
            std::fprintf(out, "    s%d [label=\"%d\"]\n", s, s);
        }
    };
    try {
        state_line(state, label);
        std::vector<Frame> stack = {{state, -1}};
        while (!stack.empty()) {
            // The reference is read before the push_back below and not used after it, since a
            // push_back may move the vector's elements.
            Frame &top = stack.back();
            top.arc = nq_graph_state_arc(g, static_cast<uint32_t>(top.state), top.arc);
            if (top.arc < 0) {
                stack.pop_back();
                continue;
            }
            const auto arc = static_cast<uint32_t>(top.arc);
            const int32_t t = nq_graph_state(g, arc);
            const int32_t input = nq_graph_input(g, arc);
            const int8_t weight = g->weights[arc];
            // Epsilon arcs (input 0) get an empty name; input i is named by label_names[i - 1].
            const char *name = input >= 1 ? label_names[input - 1] : "";
            std::fprintf(out, "    s%d->s%d [label=\"", top.state, t);
            nq_file_write_dot_text(out, name);
            if (weight != 0) {
                // The cost byte is in eighths, so a byte of -12 prints as /-1.5; a zero weight
                // prints no weight at all.
                std::fprintf(out, "/%.1f\"]\n", static_cast<double>(static_cast<float>(weight) * 0.125f));
            } else {
                std::fprintf(out, "\"]\n");
            }
            // Final targets are language-model states: the walk does not descend into them. Each
            // is labelled with the arc's word, or with its number when the arc has no output, as a
            // back-off arc does.
            if (nq_graph_is_final(g, static_cast<uint32_t>(t))) {
                const int32_t output = nq_graph_output(g, arc);
                state_line(t, output >= 1 ? nq_graph_word(g, output) : nullptr);
            } else {
                state_line(t, "");
                stack.push_back({t, -1});
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The focal drawing of a state known to lie in the graph, to a file opened
// with the C library's own fopen.
nq_status_t write_focal(const nq_graph_t *g, const char *path, const char *const *label_names, int32_t state,
                        const char *label) {
    // The closing brace is written even when the walk stopped early; the lambda returns whether
    // the walk finished.
    return nq::write_text(std::fopen(path, "w"), [&](nq::TextFile &text) {
        text.print("digraph nq_graph {\n");
        const bool drawn = draw_focal(g, text.stream(), label_names, state, label);
        text.print("}\n");
        return drawn;
    });
}

// Rejects negative states, such as a missing sequence's, as well as states past the graph's last.
bool in_graph(const nq_graph_t *g, int32_t state) { return state >= 0 && state < nq_graph_num_states(g); }

}  // namespace

extern "C" {

nq_status_t nq_graph_create_dot(const nq_graph_t *g, const char *path) {
    return nq::write_text(nq_fopen(path, "w"), [&](nq::TextFile &text) {
        text.print("digraph nq_graph {\n");
        for (int32_t s = 0; s < nq_graph_num_states(g); ++s) {
            const auto state = static_cast<uint32_t>(s);
            text.print("s%d [label=\"%s\"]\n", s, nq_graph_is_final(g, state) ? "F" : "");
            for (int32_t a = nq_graph_state_arc(g, state, -1); a >= 0; a = nq_graph_state_arc(g, state, a)) {
                const auto arc = static_cast<uint32_t>(a);
                const int32_t t = nq_graph_state(g, arc);
                const int32_t input = nq_graph_input(g, arc);
                const int32_t output = nq_graph_output(g, arc);
                const int8_t weight = g->weights[arc];
                // A word is drawn only on weighted arcs; an arc of weight 0 shows just its input
                // label.
                if (weight != 0) {
                    text.print("   s%d->s%d [label=\"%d/", s, t, input);
                    nq_file_write_dot_text(text.stream(), output >= 1 ? nq_graph_word(g, output) : "");
                    text.print("/%.1f\"]\n", static_cast<double>(static_cast<float>(weight) * 0.125f));
                } else {
                    text.print("   s%d->s%d [label=\"%d/\"]\n", s, t, input);
                }
            }
        }
        text.print("}\n");
        return true;
    });
}

nq_status_t nq_graph_create_focal_dot(const nq_graph_t *g, const char *path, const nq_mgram_t *mgram,
                                      const char *const *label_names, const char *const *words, int32_t count) {
    std::vector<int32_t> ids;
    try {
        for (int32_t k = 0; k < count; ++k) {
            // Encoding happens before any file is opened, so an unknown word leaves no file
            // behind.
            const int32_t id = nq_lexicon_encode(g->lexicon, words[k]);
            if (id < 0) return NQ_STATUS_INVALID_ARGUMENT;
            ids.push_back(id);
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    const int32_t state = nq_mgram_index(mgram, ids.data(), static_cast<int32_t>(ids.size()));
    // A sequence the model lacks has no state; a model other than the
    // graph's may name one beyond the graph.
    if (!in_graph(g, state)) return NQ_STATUS_INVALID_ARGUMENT;
    // The root gets the fixed focal label instead of its number.
    return write_focal(g, path, label_names, state, kFocalRootLabel);
}

nq_status_t nq_graph_create_focal_dot_from_state(const nq_graph_t *g, const char *path, const nq_mgram_t *unused,
                                                 const char *const *label_names, int32_t state) {
    (void)unused;
    if (!in_graph(g, state)) return NQ_STATUS_INVALID_ARGUMENT;
    // A null label makes the root's line show its state number.
    return write_focal(g, path, label_names, state, nullptr);
}

void nq_graph_create_focal_dot_helper(const nq_graph_t *g, FILE *stream, const char *const *label_names, int32_t state,
                                      const char *label) {
    // The walk's result is dropped, so a stack that could not grow shows only as a drawing cut
    // short.
    draw_focal(g, stream, label_names, state, label);
}

}  // extern "C"
