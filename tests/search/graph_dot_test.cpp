/*
 * Checks DOT drawings of a small decoding graph byte for byte against stored texts: the whole
 * graph, focal drawings around the root, the history "a" and state 5, a copy with quotes and
 * backslashes, and a hand-made graph of one state. Each drawing goes to a scratch file and is read
 * back whole through text_of before comparing. Refused arguments must return an invalid-argument
 * status and leave no file behind. A path that cannot be opened, or a device that rejects the
 * bytes, must return an I/O error.
 */
#include "search/graph_dot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/model.h"
#include "common/scratch.h"
#include "graph_fixture.h"

namespace {

using searchtest::Graph;
using searchtest::Model;

// The file's bytes are copied unchanged, so any stray or missing byte, line endings included,
// fails the comparison.
std::string text_of(const std::string &path) {
    const nq_test::Bytes bytes = nq_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Expected drawings are read from the directory named by NQ_TEST_DATA_DIR.
std::string expected(const char *name) { return text_of(std::string(NQ_TEST_DATA_DIR) + "/" + name); }

// Words a, b (both said p q) and c (said r); the bigram "a c". After pushing,
// the root's arcs weigh 12 (1.5) and -4 (-0.5); a's back-off arc weighs 3,
// b's word arc 28 - 12 = 16 (2.0).
const Model kDrawn = {{"a", "b", "c"},
                      3,
                      {{{1, 2}}, {{1, 2}}, {{3}}},
                      {{-1, -1, 127, 0}, {0, 0, 12, 3}, {1, 2, 4, 0}, {0, 1, 28, 0}, {0, 2, -4, 0}}};
// kLabels[i] names phoneme id i + 1, so a's pronunciation {1, 2} is drawn as p q and c's {3} as r.
const char *const kLabels[] = {"p", "q", "r"};

TEST(GraphDot, DrawingsAreExactlyTheExpectedTexts) {
    const Graph graph = searchtest::load(kDrawn);
    ASSERT_TRUE(graph);
    const nq_test::Mgram lm = nq_test::mgram_of(kDrawn.lm);
    const nq_graph_t *g = graph.get();
    // A history of one word, whose model state is the centre of the dot_focal_a drawing.
    const char *const a[] = {"a"};
    // Each case pairs the name of an expected file with a callable that writes its drawing to the
    // path it is given.
    const struct {
        const char *file;
        std::function<nq_status_t(const char *)> draw;
    } cases[] = {
        {"dot_graph.dot", [&](const char *path) { return nq_graph_create_dot(g, path); }},
        {"dot_focal_root.dot",
         [&](const char *path) { return nq_graph_create_focal_dot(g, path, lm.get(), kLabels, nullptr, 0); }},
        {"dot_focal_a.dot",
         [&](const char *path) { return nq_graph_create_focal_dot(g, path, lm.get(), kLabels, a, 1); }},
        {"dot_focal_state5.dot",
         [&](const char *path) { return nq_graph_create_focal_dot_from_state(g, path, nullptr, kLabels, 5); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const nq_test::ScratchFile out("drawing.dot");
        // ASSERT leaves the whole test at the first failed write, so later cases are not run.
        ASSERT_EQ(c.draw(out.path()), NQ_STATUS_SUCCESS);
        EXPECT_EQ(text_of(out.path()), expected(c.file));
    }
}

// The text with each `from` replaced by its `to`, in turn.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>> &changes) {
    // Each pair is applied to the result of the previous ones.
    for (const auto &[from, to] : changes) {
        // The search resumes after the inserted text, so a `to` that contains its `from` is not
        // matched again: replacing "b" with "b\\" in "ab" adds one backslash and stops.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

TEST(GraphDot, WordsAndLabelNamesAreEscapedInsideTheirLabels) {
    // The drawn model with a double quote and a backslash in words and in
    // label names: the same drawings, each of those behind a backslash.
    Model quoted = kDrawn;
    quoted.words = {"\"a", "b\\", "c"};
    const char *const labels[] = {"p\"", "q\\", "r"};
    const Graph graph = searchtest::load(quoted);
    ASSERT_TRUE(graph);
    const nq_test::Mgram lm = nq_test::mgram_of(quoted.lm);
    const nq_graph_t *g = graph.get();
    const nq_test::ScratchFile whole("whole.dot");
    ASSERT_EQ(nq_graph_create_dot(g, whole.path()), NQ_STATUS_SUCCESS);
    // The literal "0/b\\\\/2.0" spells b followed by two backslashes, the escaped form of the word
    // b\.
    EXPECT_EQ(text_of(whole.path()), replaced(expected("dot_graph.dot"), {{"0/b/2.0", "0/b\\\\/2.0"}}));
    const nq_test::ScratchFile focal("focal.dot");
    ASSERT_EQ(nq_graph_create_focal_dot(g, focal.path(), lm.get(), labels, nullptr, 0), NQ_STATUS_SUCCESS);
    // Each pattern takes in the neighbouring quote or slash, so only a label's own text matches,
    // not another string that holds the same letter.
    EXPECT_EQ(text_of(focal.path()),
              replaced(expected("dot_focal_root.dot"),
                       {{"\"p/", "\"p\\\"/"}, {"\"q\"", "\"q\\\\\""}, {"\"a\"", "\"\\\"a\""}, {"\"b\"", "\"b\\\\\""}}));
}

TEST(GraphDot, OneStateWithoutArcsIsOneLine) {
    // No model builds a graph without arcs: the record is made by hand.
    const auto words = [](size_t n) { return static_cast<nq_bit_field_t *>(std::calloc(n, 4)); };
    // Every field not set below stays zero from calloc.
    Graph graph(static_cast<nq_graph_t *>(std::calloc(1, sizeof(nq_graph_t))));
    // One bit per packed field is enough, since every stored value is 0 except the final flag.
    graph->state_bits = graph->arc_bits = graph->input_bits = graph->output_bits = 1;
    graph->num_states = 1;
    graph->finals = words(1);
    // Bit 0 of the first word marks state 0 as final.
    graph->finals[0] = 1;
    graph->first_arcs = words(1);
    graph->inputs = words(1);
    graph->outputs = words(1);
    graph->weights = static_cast<int8_t *>(std::calloc(1, 1));
    graph->targets = words(1);
    graph->next_arcs = words(1);
    // release gives up the fixture's ownership, so the lexicon is left to the graph record that
    // points at it.
    graph->lexicon = nq_test::lexicon_of({"a"}).release();
    const nq_test::ScratchFile out("one.dot");
    ASSERT_EQ(nq_graph_create_dot(graph.get(), out.path()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(text_of(out.path()), expected("dot_one_state.dot"));
}

TEST(GraphDot, RefusalsAndWriteFailures) {
    const Graph graph = searchtest::load(kDrawn);
    ASSERT_TRUE(graph);
    const nq_test::Mgram lm = nq_test::mgram_of(kDrawn.lm);
    const nq_graph_t *g = graph.get();
    const nq_mgram_t *m = lm.get();
    const char *const unknown[] = {"a", "zz"};
    const char *const no_state[] = {"b", "c"};  // words of the lexicon, no n-gram of the model
    // [=] copies the word pointer and count into the returned callable, which is stored and called
    // after focal returns.
    const auto focal = [&](const char *const *words, int32_t count) {
        return [=](const char *path) { return nq_graph_create_focal_dot(g, path, m, kLabels, words, count); };
    };
    // Valid states run from 0 to the state count minus 1, so the count itself is the first refused
    // id; no model is passed.
    const auto from_state = [&](int32_t state) {
        return [=](const char *path) { return nq_graph_create_focal_dot_from_state(g, path, nullptr, kLabels, state); };
    };
    const struct {
        const char *name;
        std::function<nq_status_t(const char *)> draw;
    } refused[] = {
        {"a word outside the lexicon", focal(unknown, 2)},
        {"a sequence that is no state of the model", focal(no_state, 2)},
        {"a state below 0", from_state(-1)},
        {"a state beyond the graph", from_state(nq_graph_num_states(g))},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const nq_test::ScratchFile out("refused.dot");
        EXPECT_EQ(c.draw(out.path()), NQ_STATUS_INVALID_ARGUMENT);
        // A refusal must come before the output file is opened.
        EXPECT_FALSE(std::filesystem::exists(out.path())) << "a file was written";
    }

    const std::function<nq_status_t(const char *)> writers[] = {
        [&](const char *path) { return nq_graph_create_dot(g, path); },
        focal(nullptr, 0),
        from_state(5),
    };
    // The directory does not exist, so opening the file fails.
    const std::string missing_dir = nq_test::process_scratch_dir().file("missing/drawing.dot");
    for (const auto &draw : writers) {
        EXPECT_EQ(draw(missing_dir.c_str()), NQ_STATUS_IO_ERROR);
        // Every write succeeds into the buffer; the full device refuses the
        // bytes when they are flushed at the close.
        EXPECT_EQ(draw("/dev/full"), NQ_STATUS_IO_ERROR);
    }
}

}  // namespace
