// Decoding graphs for the search tests, built through the graph loader from
// graph sections spelled out in a few lines: the lexicon's words, the phoneme
// set size, each word's pronunciations as phoneme ids, the language model's
// trie. A graph prints as one line per arc, through the accessors only.
#ifndef NQ_TESTS_SEARCH_GRAPH_FIXTURE_H
#define NQ_TESTS_SEARCH_GRAPH_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/model.h"
#include "common/scratch.h"
#include "lm/dict.h"
#include "search/graph.h"
#include "util/owned.h"

namespace searchtest {

using nq_test::append_bytes;
using nq_test::Bytes;
using nq_test::LmNode;
using nq_test::ScratchFile;
using Graph = nq::Owned<nq_graph_t, nq_graph_delete>;
using Pronunciations = std::vector<std::vector<int32_t>>;

// A graph section spelled out: the lexicon's words, the phoneme set size, the
// pronunciations of each word as phoneme ids (a word may have none), and the
// language model's trie.
struct Model {
    std::vector<std::string> words;
    int32_t phonemes;
    std::vector<Pronunciations> pronunciations;
    std::vector<LmNode> lm;
};

inline Bytes dict_block(const nq_lexicon_t *lexicon, int32_t phonemes, const std::vector<Pronunciations> &words) {
    std::vector<int32_t> phones, pron_start = {0}, first = {0};
    for (const Pronunciations &word : words) {
        for (const auto &p : word) {
            phones.insert(phones.end(), p.begin(), p.end());
            pron_start.push_back(static_cast<int32_t>(phones.size()));
        }
        first.push_back(static_cast<int32_t>(pron_start.size()) - 1);
    }
    phones.push_back(0);  // never empty, so data() is an address
    nq_dict_t dict = {phonemes, lexicon, phones.data(), pron_start.data(), first.data()};
    return nq_test::serialized(nq_dict_serialize, static_cast<const nq_dict_t *>(&dict));
}

inline Bytes section_of(const Model &m) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of(m.words);
    Bytes section = nq_test::serialized(nq_lexicon_serialize, static_cast<const nq_lexicon_t *>(lexicon.get()));
    append_bytes(section, dict_block(lexicon.get(), m.phonemes, m.pronunciations));
    append_bytes(section, nq_test::mgram_block(m.lm));
    return section;
}

inline nq_status_t load_bytes(const Bytes &bytes, Graph *out) {
    const ScratchFile file("graph.bin", bytes);
    nq_graph_t *graph = reinterpret_cast<nq_graph_t *>(1);
    const nq_status_t status = nq_graph_init(file.path(), &graph);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(graph, nullptr);
    }
    out->reset(status == NQ_STATUS_SUCCESS ? graph : nullptr);
    return status;
}

inline Graph load(const Model &m) {
    Graph graph;
    EXPECT_EQ(load_bytes(section_of(m), &graph), NQ_STATUS_SUCCESS);
    return graph;
}

// The graph as text, through the accessors only: a line of counts, then one
// line per arc, states in order and each state's arcs in list order:
// "source->target input:word/weight byte", "-" standing for no output.
inline std::string dump(const nq_graph_t *g) {
    int32_t finals = 0;
    for (int32_t s = 0; s < nq_graph_num_states(g); ++s) finals += nq_graph_is_final(g, static_cast<uint32_t>(s));
    std::string out = "states " + std::to_string(nq_graph_num_states(g)) + " arcs " +
                      std::to_string(nq_graph_num_arcs(g)) + " finals " + std::to_string(finals) + "\n";
    for (int32_t s = 0; s < nq_graph_num_states(g); ++s) {
        for (int32_t a = nq_graph_state_arc(g, static_cast<uint32_t>(s), -1); a >= 0;
             a = nq_graph_state_arc(g, static_cast<uint32_t>(s), a)) {
            const auto arc = static_cast<uint32_t>(a);
            const int32_t output = nq_graph_output(g, arc);
            const float weight = nq_graph_weight(g, arc);
            out += std::to_string(s) + "->" + std::to_string(nq_graph_state(g, arc)) + " " +
                   std::to_string(nq_graph_input(g, arc)) + ":" + (output > 0 ? nq_graph_word(g, output) : "-") + "/" +
                   std::to_string(static_cast<int>(weight * 8.0f)) + "\n";
        }
    }
    return out;
}

}  // namespace searchtest

#endif
