#include "search/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "graph_fixture.h"

namespace {

using searchtest::append_bytes;
using searchtest::Bytes;
using searchtest::dump;
using searchtest::Graph;
using searchtest::LmNode;
using searchtest::load;
using searchtest::load_bytes;
using searchtest::Model;
using searchtest::Pronunciations;
using searchtest::ScratchFile;
using searchtest::section_of;

// What every loaded graph must be, whatever section it came from: lists
// that end, every arc in exactly one list, a state's arcs numbered one after
// another in list order, arcs to existing states, labels within the lexicon,
// and inner states that lead somewhere.
void expect_sound(const nq_graph_t *g) {
    const int32_t states = nq_graph_num_states(g);
    const int32_t arcs = nq_graph_num_arcs(g);
    ASSERT_GT(arcs, 0);
    std::vector<char> listed(static_cast<size_t>(arcs), 0);
    for (int32_t s = 0; s < states; ++s) {
        const auto state = static_cast<uint32_t>(s);
        const int32_t first = nq_graph_state_arc(g, state, -1);
        if (!nq_graph_is_final(g, state)) {
            EXPECT_GE(first, 0) << "inner state without arcs";
        }
        for (int32_t a = first, previous = -1; a >= 0; previous = a, a = nq_graph_state_arc(g, state, a)) {
            ASSERT_LT(a, arcs);
            ASSERT_FALSE(listed[static_cast<size_t>(a)]) << "arc " << a << " listed twice";
            listed[static_cast<size_t>(a)] = 1;
            if (previous >= 0) {
                EXPECT_EQ(a, previous + 1) << "the arcs of state " << s << " lie apart";
            }
            EXPECT_LT(nq_graph_state(g, static_cast<uint32_t>(a)), states);
            EXPECT_LE(nq_graph_output(g, static_cast<uint32_t>(a)), nq_graph_num_words(g));
        }
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 1), arcs) << "arcs in no list";
}

TEST(GraphBuild, SmallModelsGiveExactlyTheseGraphs) {
    const struct {
        const char *name;
        Model model;
        const char *graph;
    } cases[] = {
        {"unigrams, one pronunciation each: one prefix tree under the root, back-off arcs to 0",
         {{"a", "b"}, 3, {{{1, 2}}, {{1, 3}}}, {{-1, -1, 127, 0}, {0, 0, 10, 0}, {0, 1, 30, 0}}},
         "states 6 arcs 7 finals 3\n"
         "0->3 1:-/10\n"
         "1->0 0:-/0\n"
         "2->0 0:-/0\n"
         "3->4 2:-/0\n"
         "3->5 3:-/20\n"
         "4->1 0:a/0\n"
         "5->2 0:b/0\n"},
        {"two words with one pronunciation: one path, two word arcs in word order; 10 and 30 push to 0 and 20",
         {{"a", "b"}, 2, {{{1, 2}}, {{1, 2}}}, {{-1, -1, 127, 0}, {0, 0, 10, 0}, {0, 1, 30, 0}}},
         "states 5 arcs 6 finals 3\n"
         "0->3 1:-/10\n"
         "1->0 0:-/0\n"
         "2->0 0:-/0\n"
         "3->4 2:-/0\n"
         "4->1 0:a/0\n"
         "4->2 0:b/20\n"},
        {"two pronunciations sharing a first phoneme: one first arc, two branches to one state",
         {{"a"}, 3, {{{1, 2}, {1, 3}}}, {{-1, -1, 127, 0}, {0, 0, 12, 0}}},
         "states 5 arcs 6 finals 2\n"
         "0->2 1:-/12\n"
         "1->0 0:-/0\n"
         "2->3 2:-/0\n"
         "2->4 3:-/0\n"
         "3->1 0:a/0\n"
         "4->1 0:a/0\n"},
        {"an empty pronunciation: a word arc straight from the state, left as it is by pushing",
         {{"a", "b"}, 1, {{{}}, {{1}}}, {{-1, -1, 127, 0}, {0, 0, 9, 0}, {0, 1, 5, 0}}},
         "states 4 arcs 5 finals 3\n"
         "0->1 0:a/9\n"
         "0->3 1:-/5\n"
         "1->0 0:-/0\n"
         "2->0 0:-/0\n"
         "3->2 0:b/0\n"},
        {"a word without pronunciations: nothing enters or leaves its state, its children are still expanded",
         {{"a", "b"}, 2, {{{1}, {2}}, {}}, {{-1, -1, 127, 0}, {0, 0, 4, 0}, {0, 1, 6, 3}, {2, 0, 1, 0}}},
         "states 8 arcs 10 finals 4\n"
         "0->4 1:-/4\n"
         "0->5 2:-/4\n"
         "1->0 0:-/0\n"
         "2->6 1:-/0\n"
         "2->7 2:-/0\n"
         "3->1 0:-/0\n"
         "4->1 0:a/0\n"
         "5->1 0:a/0\n"
         "6->3 0:a/1\n"
         "7->3 0:a/1\n"},
        {"a trigram model: back-off arcs to the longest suffix, the root when the model lacks even the unigram",
         {{"a", "b", "c"},
          3,
          {{{1}}, {{2}}, {{3}}},
          {{-1, -1, 127, 0},
           {0, 0, 3, 2},  // a
           {1, 1, 4, 5},  // a b
           {2, 2, 6, 0},  // a b c
           {1, 2, 8, 0},  // a c, whose suffix c is no unigram
           {0, 1, 7, 1},  // b
           {5, 2, 9, 0}}},
         "states 13 arcs 18 finals 7\n"
         "0->7 1:-/3\n"
         "0->8 2:-/7\n"
         "1->0 0:-/2\n"
         "1->9 2:-/4\n"
         "1->10 3:-/8\n"
         "2->5 0:-/5\n"
         "2->11 3:-/6\n"
         "3->6 0:-/0\n"
         "4->0 0:-/0\n"
         "5->0 0:-/1\n"
         "5->12 3:-/9\n"
         "6->0 0:-/0\n"
         "7->1 0:a/0\n"
         "8->5 0:b/0\n"
         "9->2 0:b/0\n"
         "10->4 0:c/0\n"
         "11->3 0:c/0\n"
         "12->6 0:c/0\n"},
        {"pushing a negative least weight: the other arc of 120 gains 20 and saturates at 127",
         {{"a", "b"}, 1, {{{1}}, {{1}}}, {{-1, -1, 127, 0}, {0, 0, -20, 0}, {0, 1, 120, 0}}},
         "states 4 arcs 5 finals 3\n"
         "0->3 1:-/-20\n"
         "1->0 0:-/0\n"
         "2->0 0:-/0\n"
         "3->1 0:a/0\n"
         "3->2 0:b/127\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Graph graph = load(c.model);
        ASSERT_TRUE(graph);
        EXPECT_EQ(dump(graph.get()), c.graph);
        expect_sound(graph.get());
    }
}

TEST(GraphBuild, AccessorsAndPackedWidths) {
    // b has no pronunciation and no children: its state keeps no arc.
    const Graph g = load({{"a", "b", "c"},
                          5,
                          {{{1, 5}, {1}}, {}, {{4}}},
                          {{-1, -1, 127, 0}, {0, 0, 10, 0}, {0, 1, 3, 0}, {0, 2, -4, 0}}});
    ASSERT_TRUE(g);
    EXPECT_EQ(nq_graph_start_state(g.get()), 0);
    EXPECT_EQ(nq_graph_num_words(g.get()), 3);
    EXPECT_STREQ(nq_graph_word(g.get(), 1), "a");
    EXPECT_STREQ(nq_graph_word(g.get(), 3), "c");
    EXPECT_EQ(nq_graph_state_arc(g.get(), 2, -1), -1);
    EXPECT_TRUE(nq_graph_is_final(g.get(), 2));
    EXPECT_FALSE(nq_graph_is_final(g.get(), 4));

    // The root's list: the shared arc of phoneme 1, then phoneme 4's arc.
    const int32_t first = nq_graph_state_arc(g.get(), 0, -1);
    const int32_t second = nq_graph_state_arc(g.get(), 0, first);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(nq_graph_state_arc(g.get(), 0, second), -1);
    EXPECT_EQ(nq_graph_input(g.get(), first), 1);
    EXPECT_EQ(nq_graph_output(g.get(), first), 0);
    EXPECT_EQ(nq_graph_weight(g.get(), first), 1.25f);
    EXPECT_EQ(nq_graph_input(g.get(), second), 4);
    EXPECT_EQ(nq_graph_weight(g.get(), second), -0.5f);
    EXPECT_FALSE(nq_graph_is_final(g.get(), nq_graph_state(g.get(), first)));

    // S = 4 + 3 inner states, A = 3 phoneme + 3 word + 2 back-off arcs.
    EXPECT_EQ(nq_graph_num_states(g.get()), 7);
    EXPECT_EQ(nq_graph_num_arcs(g.get()), 8);
    EXPECT_EQ(g->state_bits, 4);   // ceil(log2 7 + 1)
    EXPECT_EQ(g->arc_bits, 4);     // ceil(log2 8 + 1)
    EXPECT_EQ(g->input_bits, 3);   // ceil(log2 6)
    EXPECT_EQ(g->output_bits, 2);  // ceil(log2 4)
}

// The language-model trie of a set of n-grams that holds every prefix of
// each, with random costs (back-off costs of 1 to 5 on nodes with children).
// The set's lexicographic order is the trie's pre-order with ascending
// children; `order` receives the n-grams in node order, the root's empty one
// first.
std::vector<LmNode> trie_of(const std::set<std::vector<int32_t>> &grams, std::mt19937 &rng,
                            std::vector<std::vector<int32_t>> *order) {
    *order = {{}};
    order->insert(order->end(), grams.begin(), grams.end());
    std::vector<LmNode> nodes = {{-1, -1, 127, 0}};
    const auto &o = *order;
    for (size_t i = 1; i < o.size(); ++i) {
        const std::vector<int32_t> parent(o[i].begin(), o[i].end() - 1);
        const auto p = std::find(o.begin(), o.end(), parent) - o.begin();
        const bool leaf = i + 1 == o.size() || o[i + 1].size() <= o[i].size();
        nodes.push_back({static_cast<int32_t>(p), o[i].back(), static_cast<int8_t>(1 + rng() % 20),
                         static_cast<int8_t>(leaf ? 0 : 1 + rng() % 5)});
    }
    return nodes;
}

// Random pruned 4-gram models, every prefix of an n-gram present but not
// every suffix: each state's back-off arc leads to the node of the longest
// proper suffix of its history that the model holds, the root when it holds
// none, as the model's own suffix look-up finds it.
TEST(GraphBuild, BackOffArcsLeadToTheLongestSuffixTheModelHolds) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::set<std::vector<int32_t>> grams;
        for (int k = 0; k < 60; ++k) {
            std::vector<int32_t> gram(1 + rng() % 4);
            for (auto &w : gram) w = static_cast<int32_t>(rng() % 6);
            for (size_t n = 1; n <= gram.size(); ++n) grams.insert({gram.begin(), gram.begin() + n});
        }
        std::vector<std::vector<int32_t>> order;
        Model model = {{"a", "b", "c", "d", "e", "f"}, 6, {}, trie_of(grams, rng, &order)};
        for (int32_t w = 0; w < 6; ++w) model.pronunciations.push_back({{w + 1}});
        const nq_test::Mgram lm = nq_test::mgram_of(model.lm);
        const Graph g = load(model);
        ASSERT_TRUE(g);
        expect_sound(g.get());
        for (int32_t s = 1; s < static_cast<int32_t>(order.size()); ++s) {
            const std::vector<int32_t> &history = order[static_cast<size_t>(s)];
            const int32_t expected =
                std::max(nq_mgram_backoff_index(lm.get(), history.data(), static_cast<int32_t>(history.size())), 0);
            const int32_t arc = nq_graph_state_arc(g.get(), static_cast<uint32_t>(s), -1);
            ASSERT_GE(arc, 0);
            EXPECT_EQ(nq_graph_input(g.get(), static_cast<uint32_t>(arc)), 0);
            EXPECT_EQ(nq_graph_output(g.get(), static_cast<uint32_t>(arc)), 0);
            EXPECT_EQ(nq_graph_state(g.get(), static_cast<uint32_t>(arc)), expected) << "state " << s;
            EXPECT_EQ(nq_graph_weight(g.get(), static_cast<uint32_t>(arc)) * 8.0f, model.lm[s].backoff);
        }
    }
}

// A dictionary block whose trie shares nothing: each pronunciation its own
// chain under the root, in the order given, repeats included. The library's
// writer shares prefixes and merges repeats; a block from elsewhere need not.
Bytes unshared_dict_block(int32_t phonemes, const std::vector<Pronunciations> &words) {
    const auto width = [](int64_t largest) { return static_cast<int32_t>(std::ceil(std::log2(largest + 1.0))); };
    const int32_t e = width(phonemes);
    const int32_t w = width(static_cast<int64_t>(words.size()));
    std::vector<uint32_t> labels = {0}, word_ids;
    std::string bits = "0";
    for (size_t word = 0; word < words.size(); ++word) {
        for (const auto &p : words[word]) {
            labels.insert(labels.end(), p.begin(), p.end());
            labels.push_back(0);
            word_ids.push_back(static_cast<uint32_t>(word));
            bits += std::string(p.size() + 1, '0') + std::string(p.size() + 1, '1');
        }
    }
    bits += "1";
    const auto field = [](const std::vector<uint32_t> &values, int32_t bits_each) {
        std::vector<uint32_t> out(nq_bit_field_size_uint32(values.size(), bits_each), 0);
        for (size_t i = 0; i < values.size(); ++i) nq_bit_field_write(out.data(), i, bits_each, values[i]);
        return out;
    };
    std::vector<uint32_t> shape((bits.size() + 31) / 32, 0);
    for (size_t k = 0; k < bits.size(); ++k) shape[k / 32] |= (bits[k] == '1' ? 1u : 0u) << (k % 32);
    std::vector<uint32_t> all = {0, static_cast<uint32_t>(phonemes), static_cast<uint32_t>(labels.size()),
                                 static_cast<uint32_t>(e), static_cast<uint32_t>(word_ids.size())};
    for (const auto &part : {field(labels, e), field(word_ids, w), shape})
        all.insert(all.end(), part.begin(), part.end());
    all[0] = static_cast<uint32_t>(4 * all.size());
    Bytes block;
    for (uint32_t v : all) nq_test::append_le(block, v);
    return block;
}

// Every state's arcs in list order (input, word id or -1, target) before
// pushing, built the plain way that the loader's short cuts stand for: each
// arc found by walking its state's list, each back-off state found by the
// model's own suffix look-up, a repeated pronunciation walked again.
using Lists = std::vector<std::vector<std::array<int32_t, 3>>>;

// The three blocks of a section, read by their own readers.
struct Blocks {
    nq_test::Lexicon lexicon;
    nq_test::Dict dict;
    nq_test::Mgram lm;
};

Blocks blocks_of(const Bytes &section) {
    Blocks b;
    const uint8_t *cursor = section.data();
    nq_lexicon_t *l = nullptr;
    nq_dict_t *d = nullptr;
    nq_mgram_t *m = nullptr;
    EXPECT_EQ(nq_lexicon_deserialize(&cursor, &l), NQ_STATUS_SUCCESS);
    b.lexicon.reset(l);
    EXPECT_EQ(nq_dict_deserialize(l, &cursor, &d), NQ_STATUS_SUCCESS);
    b.dict.reset(d);
    EXPECT_EQ(nq_mgram_deserialize(&cursor, &m), NQ_STATUS_SUCCESS);
    b.lm.reset(m);
    return b;
}

// What a count of the graph gives for a section's blocks: arcs, then states.
template <class Count>
std::array<int64_t, 2> count_of(const Bytes &section, Count count) {
    const Blocks b = blocks_of(section);
    std::array<int64_t, 2> n = {-1, -1};
    if (b.lm) {
        EXPECT_EQ(count(b.dict.get(), b.lm.get(), &n[0], &n[1]), NQ_STATUS_SUCCESS);
    }
    return n;
}

std::array<int64_t, 2> counted(const Bytes &section, int64_t arc_limit = int64_t{1} << 40) {
    return count_of(section, [arc_limit](const nq_dict_t *d, const nq_mgram_t *m, int64_t *arcs, int64_t *states) {
        return nq_graph_count(d, m, arc_limit, arcs, states);
    });
}

std::array<int64_t, 2> bounded(const Bytes &section) { return count_of(section, nq_graph_bound); }

// The count made before the build is the built graph's size exactly, and the
// bound that may spare it at least that; a limit one arc short of it is
// passed only by the last arc, and a limit of none stops the count before
// the end.
void expect_counted_exactly(const Bytes &section, const nq_graph_t *g) {
    const auto [arcs, states] = counted(section);
    EXPECT_EQ(arcs, nq_graph_num_arcs(g));
    EXPECT_EQ(states, nq_graph_num_states(g));
    const auto [bound_arcs, bound_states] = bounded(section);
    EXPECT_GE(bound_arcs, arcs);
    EXPECT_GE(bound_states, states);
    EXPECT_EQ(counted(section, arcs - 1)[0], arcs);
    const int64_t stopped = counted(section, 0)[0];
    EXPECT_GT(stopped, 0);
    EXPECT_LT(stopped, arcs);
}

Lists plain_lists(const Bytes &section) {
    const Blocks blocks = blocks_of(section);
    const nq_dict_t *d = blocks.dict.get();
    const nq_mgram_t *m = blocks.lm.get();
    if (m == nullptr) return {};
    Lists lists(static_cast<size_t>(nq_mgram_size(m)));
    const auto arc = [&](int32_t state, int32_t input, int32_t word) -> std::array<int32_t, 3> & {
        auto &list = lists[static_cast<size_t>(state)];
        for (auto &a : list) {
            if (a[0] == input && a[1] == word) return a;
        }
        return list.emplace_back(std::array<int32_t, 3>{input, word, -1});
    };
    std::vector<int32_t> history;
    const std::function<void(int32_t)> expand = [&](int32_t s) {
        const int32_t count = nq_mgram_num_children(m, s);
        const int32_t *children = nq_mgram_children(m, s);
        for (int32_t k = 0; k < count; ++k) {
            const int32_t c = children[k];
            const int32_t w = nq_mgram_word(m, c);
            history.push_back(w);
            const int32_t backoff =
                std::max(nq_mgram_backoff_index(m, history.data(), static_cast<int32_t>(history.size())), 0);
            history.pop_back();
            for (int32_t i = 0; i < nq_dict_num_pronunciations(d, w); ++i) {
                int32_t length = 0;
                const int32_t *phones = nullptr;
                nq_dict_pronunciation(d, w, i, &length, &phones);
                int32_t q = s;
                for (int32_t j = 0; j < length; ++j) {
                    if (arc(q, phones[j], -1)[2] < 0) {
                        lists.emplace_back();
                        arc(q, phones[j], -1)[2] = static_cast<int32_t>(lists.size()) - 1;
                    }
                    q = arc(q, phones[j], -1)[2];
                }
                arc(q, 0, w)[2] = c;
                arc(c, 0, -1)[2] = backoff;
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            history.push_back(nq_mgram_word(m, children[k]));
            expand(children[k]);
            history.pop_back();
        }
    };
    expand(0);
    return lists;
}

Lists lists_of(const nq_graph_t *g) {
    Lists lists(static_cast<size_t>(nq_graph_num_states(g)));
    for (int32_t s = 0; s < nq_graph_num_states(g); ++s) {
        for (int32_t a = nq_graph_state_arc(g, static_cast<uint32_t>(s), -1); a >= 0;
             a = nq_graph_state_arc(g, static_cast<uint32_t>(s), a)) {
            const auto arc = static_cast<uint32_t>(a);
            lists[static_cast<size_t>(s)].push_back(
                {nq_graph_input(g, arc), nq_graph_output(g, arc) - 1, nq_graph_state(g, arc)});
        }
    }
    return lists;
}

// Lists long enough to be looked up instead of walked: dozens of words said
// alike end in dozens of word arcs from one state, later pronunciations
// branch off those states, a wide phoneme set gives a state dozens of
// phoneme arcs, and words repeat pronunciations in blocks that do not merge
// them. The graph is the plain build's, state for state and arc for arc.
TEST(GraphBuild, LongListsAndRepeatsGiveThePlainBuildsGraph) {
    std::mt19937 rng(17);
    for (int round = 0; round < 12; ++round) {
        const bool wide = round % 2 == 1;
        const int32_t phonemes = wide ? 64 : 6;
        // A pool of pronunciations, words drawing from it with repeats: a
        // few sharing prefixes, so that many words sound alike, or many
        // short ones over the wide set.
        std::vector<std::vector<int32_t>> pool = {{}};
        while (pool.size() < (wide ? 60u : 5u)) {
            std::vector<int32_t> p = wide ? std::vector<int32_t>(1 + rng() % 3) : pool[rng() % pool.size()];
            if (wide) {
                for (auto &id : p) id = 1 + static_cast<int32_t>(rng() % phonemes);
            } else if (p.size() < 4) {
                p.push_back(1 + static_cast<int32_t>(rng() % phonemes));
            }
            pool.push_back(p);
        }
        Model model = {{}, phonemes, {}, {}};
        const int32_t words = 90;
        for (int32_t w = 0; w < words; ++w) {
            model.words.push_back(std::to_string(100 + w));
            Pronunciations prons;
            for (uint32_t k = 1 + rng() % 3; k > 0; --k) {
                // An empty pronunciation now and then, no more: its epsilon
                // arcs must not close a cycle of weight zero or less.
                const auto &p = pool[rng() % pool.size()];
                if (!p.empty() || rng() % 8 == 0) prons.push_back(p);
            }
            if (prons.empty()) prons.push_back(pool.back());
            model.pronunciations.push_back(prons);
        }
        // Every unigram, bigrams and trigrams, prefixes present but not
        // always suffixes.
        std::set<std::vector<int32_t>> grams;
        for (int32_t w = 0; w < words; ++w) grams.insert({w});
        for (int k = 0; k < 300; ++k) {
            std::vector<int32_t> gram(2 + rng() % 2);
            for (auto &w : gram) w = static_cast<int32_t>(rng() % 12);
            for (size_t n = 2; n <= gram.size(); ++n) grams.insert({gram.begin(), gram.begin() + n});
        }
        std::vector<std::vector<int32_t>> order;
        model.lm = trie_of(grams, rng, &order);
        const nq_test::Lexicon lexicon = nq_test::lexicon_of(model.words);
        Bytes section = nq_test::serialized(nq_lexicon_serialize, static_cast<const nq_lexicon_t *>(lexicon.get()));
        append_bytes(section, unshared_dict_block(phonemes, model.pronunciations));
        append_bytes(section, nq_test::mgram_block(model.lm));
        Graph g;
        ASSERT_EQ(load_bytes(section, &g), NQ_STATUS_SUCCESS);
        const Lists plain = plain_lists(section);
        const Lists loaded = lists_of(g.get());
        size_t longest = 0;
        for (const auto &list : plain) longest = std::max(longest, list.size());
        EXPECT_GT(longest, 24u) << "round " << round;
        ASSERT_EQ(loaded.size(), plain.size()) << "round " << round;
        for (size_t s = 0; s < plain.size(); ++s) ASSERT_EQ(loaded[s], plain[s]) << "round " << round << " state " << s;
        expect_counted_exactly(section, g.get());
    }
}

// Models whose prefix trees share and repeat in every way that the count
// must follow: pronunciations that share prefixes but lie apart in the
// build's order, repeats within a word (which the build skips) and across
// words (which share every phoneme arc), empty pronunciations, a word
// without any that still has successors, and states with one successor.
TEST(GraphBuild, TheCountBeforeTheBuildIsTheGraphsSize) {
    const LmNode root = {-1, -1, 127, 0};
    const struct {
        const char *name;
        Model model;
    } cases[] = {
        {"shared prefixes out of order",
         {{"a", "b", "c", "d"},
          6,
          {{{1, 2, 3}, {4}, {1, 2}}, {{4, 5}}, {{1, 2, 6}, {1}}, {{2}}},
          {root,
           {0, 0, 3, 2},   // a
           {1, 1, 4, 1},   // a b
           {2, 0, 2, 0},   // a b a
           {1, 2, 5, 0},   // a c
           {1, 3, 6, 0},   // a d
           {0, 1, 7, 1},   // b
           {6, 0, 2, 0},   // b a
           {0, 2, 4, 3},   // c
           {8, 2, 3, 0},   // c c
           {0, 3, 5, 0}}}},  // d
        {"repeats within a word and across words",
         {{"a", "b", "c"},
          3,
          {{{1, 2}, {3}, {1, 2}}, {{1, 2}}, {{3}, {3}, {3}}},
          {root, {0, 0, 3, 1}, {1, 1, 2, 0}, {0, 1, 4, 2}, {3, 0, 2, 0}, {3, 2, 6, 0}, {0, 2, 5, 0}}}},
        {"empty pronunciations and a word without any",
         {{"a", "b", "c", "d"},
          2,
          {{{}, {1}}, {{}}, {}, {{1, 2}}},
          {root,
           {0, 0, 3, 2},   // a
           {1, 3, 4, 0},   // a d
           {0, 1, 5, 0},   // b
           {0, 2, 6, 1},   // c
           {4, 0, 2, 0},   // c a
           {4, 3, 3, 0},   // c d
           {0, 3, 4, 2},   // d
           {7, 1, 1, 0}}}},  // d b
        {"a chain of states with one successor each",
         {{"a", "b"},
          3,
          {{{1, 2}, {1, 3}}, {{2}}},
          {root, {0, 0, 3, 2}, {1, 1, 2, 2}, {2, 0, 2, 1}, {3, 1, 2, 0}, {0, 1, 4, 1}, {5, 0, 3, 0}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const nq_test::Lexicon lexicon = nq_test::lexicon_of(c.model.words);
        Bytes section = nq_test::serialized(nq_lexicon_serialize, static_cast<const nq_lexicon_t *>(lexicon.get()));
        append_bytes(section, unshared_dict_block(c.model.phonemes, c.model.pronunciations));
        append_bytes(section, nq_test::mgram_block(c.model.lm));
        Graph g;
        ASSERT_EQ(load_bytes(section, &g), NQ_STATUS_SUCCESS);
        expect_sound(g.get());
        expect_counted_exactly(section, g.get());
    }
}

TEST(GraphBuild, ModelsThatMakeNoSoundGraphAreRefused) {
    const LmNode root = {-1, -1, 127, 0};
    // Cycles of epsilon arcs: words said with no phoneme lead up from a state
    // to its child, back-off arcs lead down. In the last two models the
    // cycle root, a, "a b", b (passed on the way down), root weighs fa - 2;
    // every other cycle weighs more.
    const auto through_a_b = [&](int8_t fa) {
        return Model{{"a", "b", "c"},
                     1,
                     {{{}}, {{}}, {{1}}},
                     {root, {0, 0, fa, 3}, {1, 1, -1, 0}, {0, 1, 5, -1}, {3, 0, 6, 0}, {0, 2, 4, 0}}};
    };
    const struct {
        const char *name;
        Model model;
        nq_status_t status;
    } cases[] = {
        {"a model word beyond the lexicon", {{"a"}, 1, {{{1}}}, {root, {0, 1, 3, 0}}}, NQ_STATUS_INVALID_ARGUMENT},
        {"a model word of id -1 (field 0) below the root",
         {{"a"}, 1, {{{1}}}, {root, {0, -1, 3, 0}}},
         NQ_STATUS_INVALID_ARGUMENT},
        {"a phoneme id above the phoneme set", {{"a"}, 2, {{{3}}}, {root, {0, 0, 3, 0}}}, NQ_STATUS_INVALID_ARGUMENT},
        {"no arcs: the model is its root alone", {{"a"}, 1, {{{1}}}, {root}}, NQ_STATUS_INVALID_ARGUMENT},
        {"no arcs: no model word has a pronunciation",
         {{"a", "b"}, 1, {{{1}, {1, 1}}, {}}, {root, {0, 1, 3, 0}}},
         NQ_STATUS_INVALID_ARGUMENT},
        {"epsilon cycle root, a, root of weight 1", {{"a"}, 1, {{{}}}, {root, {0, 0, 1, 0}}}, NQ_STATUS_SUCCESS},
        {"epsilon cycle of weight 0", {{"a"}, 1, {{{}}}, {root, {0, 0, 0, 0}}}, NQ_STATUS_INVALID_ARGUMENT},
        {"epsilon cycle of weight -3", {{"a"}, 1, {{{}}}, {root, {0, 0, -3, 0}}}, NQ_STATUS_INVALID_ARGUMENT},
        {"epsilon cycle of weight 0 over two up and two down arcs", through_a_b(2), NQ_STATUS_INVALID_ARGUMENT},
        {"the same cycle of weight 1", through_a_b(3), NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Graph graph;
        EXPECT_EQ(load_bytes(section_of(c.model), &graph), c.status);
    }
}

// Sections of a few kilobytes, written by the library's writers, that once
// cost the loader seconds or a hundred megabytes: each is refused before the
// builder is sized, or loads asking for little.
TEST(GraphLoad, HostileSectionsAreRefusedOrLoadWithinTheirBound) {
    const LmNode root = {-1, -1, 127, 0};
    // A word said 20 ways, each of 255 phonemes, following itself 32 levels
    // deep (the deepest a model may be): 160 000 arcs from a 5 KB section.
    Model long_words = {{"a"}, 20, {{}}, {root}};
    for (int32_t k = 1; k <= 20; ++k) {
        std::vector<int32_t> p(255, 1);
        p[0] = k;
        long_words.pronunciations[0].push_back(p);
    }
    for (int32_t d = 0; d < 32; ++d) long_words.lm.push_back({d, 0, 5, static_cast<int8_t>(d < 31 ? 2 : 0)});
    // 1000 words said alike, each a unigram: 1000 word arcs from one state.
    Model alike = {{}, 2, {}, {root}};
    for (int32_t w = 0; w < 1000; ++w) {
        alike.words.push_back(std::to_string(1000 + w));
        alike.pronunciations.push_back({{1, 2}});
        alike.lm.push_back({0, w, 9, 0});
    }
    // The chain a, a a, ... as deep as a model may be, each with a word of
    // its own after it whose shorter histories the model lacks: finding each
    // back-off state walks the whole chain below it. And the same chain
    // alone, whose back-off states are found in one step.
    constexpr int32_t kDepth = 31;
    Model chain = {{"a"}, 2, {{{1}}}, {root}};
    for (int32_t d = 0; d < kDepth; ++d) chain.lm.push_back({d, 0, 5, 2});
    chain.lm.back().backoff = 0;
    Model missing_suffixes = chain;
    for (int32_t d = 0; d < kDepth; ++d) {
        missing_suffixes.words.push_back(std::string(1, 'b').append(std::to_string(1000 + d)));
        missing_suffixes.pronunciations.push_back({{2}});
    }
    missing_suffixes.lm.back().backoff = 2;
    for (int32_t d = kDepth; d >= 1; --d) missing_suffixes.lm.push_back({d, d, 4, 0});
    const struct {
        const char *what;
        const Model &model;
        nq_status_t status;
    } cases[] = {
        {"long pronunciations after a deep chain", long_words, NQ_STATUS_INVALID_ARGUMENT},
        {"a thousand words said alike", alike, NQ_STATUS_SUCCESS},
        {"a deep chain missing its suffixes", missing_suffixes, NQ_STATUS_SUCCESS},
        {"a deep chain holding its suffixes", chain, NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes section = section_of(c.model);
        ASSERT_LT(section.size(), 16384u);
        const ScratchFile file("graph.bin", section);
        nq_graph_t *graph = nullptr;
        allocfail::reset_largest();
        EXPECT_EQ(nq_graph_init(file.path(), &graph), c.status);
        EXPECT_LT(allocfail::largest(), 1u << 20);
        const Graph owned(graph);
        if (graph != nullptr) expect_sound(graph);
    }
}

// A section large enough for its budget to pass the graph's cap of 2^30 arcs:
// 4200 words, each followed by a word said 1024 ways in 255 random phonemes,
// make 1.02 * 2^30 arcs (few prefixes shared), and ignored bytes after the
// blocks make the section 96 MB
// (a sparse file), which allows 1.2 * 2^30. Refused from the count, before
// the builder asks for any of the 25 GB such a graph would need: nothing
// larger than the section itself is asked for.
TEST(GraphLoad, ASectionCountedPastTheGraphsCapIsRefusedBeforeTheBuild) {
    constexpr int32_t kParents = 4200;
    constexpr int32_t kSpoken = 1024;
    constexpr uintmax_t kSectionBytes = uintmax_t{96} << 20;
    std::mt19937 rng(22);
    Model model = {{"a"}, 32, {{}}, {{-1, -1, 127, 0}}};
    for (int32_t k = 0; k < kSpoken; ++k) {
        std::vector<int32_t> p(255);
        for (int32_t &phone : p) phone = 1 + static_cast<int32_t>(rng() % 32);
        model.pronunciations[0].push_back(p);
    }
    for (int32_t i = 0; i < kParents; ++i) {
        model.words.push_back(std::string(1, 'b').append(std::to_string(10000 + i)));
        model.pronunciations.push_back({{1}});
        const auto parent = static_cast<int32_t>(model.lm.size());
        model.lm.push_back({0, i + 1, 3, 1});
        model.lm.push_back({parent, 0, 2, 0});
    }
    const ScratchFile file("capped.bin", section_of(model));
    std::filesystem::resize_file(file.path(), kSectionBytes);
    nq_graph_t *graph = reinterpret_cast<nq_graph_t *>(1);
    allocfail::reset_largest();
    EXPECT_EQ(nq_graph_init(file.path(), &graph), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_LE(allocfail::largest(), kSectionBytes);
    EXPECT_EQ(graph, nullptr);
}

// The section's budget of 12 arcs per byte holds the arcs that the build
// makes: two words said as 250 phonemes and one more, after every history of
// up to 8 of them. Grown by words that no n-gram names to the least size
// whose budget holds those arcs, the section loads; one such word fewer, it
// is refused. When the words begin alike, the graph has about half the arcs
// of the bound, and the exact count decides. When they begin apart, the
// bound is exact and decides alone: a bound that missed the word or the
// back-off arcs (1022 of each) would let the smaller section through.
TEST(GraphLoad, TheArcBudgetHoldsTheArcsThatTheBuildMakes) {
    std::set<std::vector<int32_t>> grams;
    for (int32_t n = 1; n <= 9; ++n) {
        for (int32_t bits = 0; bits < 1 << n; ++bits) {
            std::vector<int32_t> gram(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) gram[static_cast<size_t>(i)] = bits >> i & 1;
            grams.insert(gram);
        }
    }
    std::mt19937 rng(9);
    std::vector<std::vector<int32_t>> order;
    const std::vector<LmNode> lm = trie_of(grams, rng, &order);
    const struct {
        const char *name;
        int32_t b_said_as;  // the phoneme that b's first 250 repeat; a's is 1
        int64_t arcs;
        int64_t bound;
    } cases[] = {
        // Each of the 511 states with successors: 252 phoneme arcs, two word
        // arcs, two back-off arcs. Taken whole, the tree of each of the 1022
        // nodes but the root asks for 253.
        {"prefixes shared", 1, 511 * (252 + 2 + 2), 1022 * 253},
        {"nothing shared", 3, 511 * (502 + 2 + 2), 511 * (502 + 2 + 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Model model = {{"a", "b"}, 3, {}, lm};
        std::vector<int32_t> a(250, 1), b(250, c.b_said_as);
        a.push_back(2);
        b.push_back(3);
        model.pronunciations = {{a}, {b}};
        const int64_t arcs = counted(section_of(model))[0];
        EXPECT_EQ(arcs, c.arcs);
        EXPECT_EQ(bounded(section_of(model))[0], c.bound);
        // Words that no n-gram names make the blocks larger without adding
        // an arc (bytes after the blocks count for nothing); short ones, so
        // that one more moves the budget by fewer arcs than any kind of arc
        // numbers.
        const auto padded = [&](int32_t extra) {
            Model m = model;
            char word[16];
            for (int32_t k = 0; k < extra; ++k) {
                std::snprintf(word, sizeof word, "z%05dzz", k);
                m.words.push_back(word);
                m.pronunciations.push_back({{1}});
            }
            return section_of(m);
        };
        const auto holds = [&](int32_t extra) { return static_cast<int64_t>(padded(extra).size()) * 12 >= arcs; };
        // The fewest that do, between a count that does not and one that does.
        ASSERT_FALSE(holds(0));
        int32_t short_of = 0, fewest = 1;
        while (!holds(fewest)) {
            short_of = fewest;
            fewest *= 2;
        }
        while (fewest - short_of > 1) {
            const int32_t mid = short_of + (fewest - short_of) / 2;
            (holds(mid) ? fewest : short_of) = mid;
        }
        ASSERT_LT(12 * (padded(fewest).size() - padded(fewest - 1).size()), 1022u);
        for (const int32_t words : {fewest, fewest - 1}) {
            SCOPED_TRACE(words);
            const ScratchFile file("budget.bin", padded(words));
            nq_graph_t *graph = nullptr;
            const nq_status_t status = nq_graph_init(file.path(), &graph);
            const Graph owned(graph);
            if (words == fewest) {
                ASSERT_EQ(status, NQ_STATUS_SUCCESS);
                EXPECT_EQ(nq_graph_num_arcs(graph), arcs);
            } else {
                EXPECT_EQ(status, NQ_STATUS_INVALID_ARGUMENT);
            }
        }
    }
}

TEST(GraphLoad, CutAndDamagedSectionsAreRefusedOrGiveSoundGraphs) {
    const Bytes section = section_of(
        {{"a", "b", "c"},
         3,
         {{{1, 2}, {}}, {{2}}, {{3, 1}}},
         {{-1, -1, 127, 0}, {0, 0, 3, 2}, {1, 1, 4, 5}, {2, 2, 6, 0}, {0, 1, 7, 1}, {4, 2, 9, 0}, {0, 2, 5, 0}}});
    {
        Graph graph;
        ASSERT_EQ(load_bytes(section, &graph), NQ_STATUS_SUCCESS);
        expect_sound(graph.get());
    }
    // Every cut leaves a block whose total runs past the section's end.
    for (size_t cut = 1; cut < section.size(); ++cut) {
        Graph graph;
        EXPECT_EQ(load_bytes(Bytes(section.begin(), section.begin() + static_cast<ptrdiff_t>(cut)), &graph),
                  NQ_STATUS_INVALID_ARGUMENT)
            << cut;
    }
    for (size_t at = 0; at < section.size(); ++at) {
        for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            Bytes damaged = section;
            damaged[at] ^= flip;
            Graph graph;
            if (load_bytes(damaged, &graph) == NQ_STATUS_SUCCESS) expect_sound(graph.get());
        }
    }
}

TEST(GraphLoad, ReadsFromTheStreamPositionToTheEnd) {
    const Bytes section = section_of({{"a"}, 1, {{{1}}}, {{-1, -1, 127, 0}, {0, 0, 2, 0}}});
    Bytes file_bytes = {'h', 'e', 'a', 'd'};
    append_bytes(file_bytes, section);
    append_bytes(file_bytes, Bytes{1, 2, 3});  // after the third block: ignored
    const ScratchFile file("model.bin", file_bytes);
    FILE *stream = std::fopen(file.path(), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
    nq_graph_t *graph = nullptr;
    EXPECT_EQ(nq_graph_load(stream, &graph), NQ_STATUS_SUCCESS);
    EXPECT_EQ(std::ftell(stream), static_cast<long>(file_bytes.size()));
    const Graph owned(graph);
    ASSERT_TRUE(owned);
    EXPECT_EQ(nq_graph_num_arcs(graph), 3);

    // The stream at the end: a section of no bytes.
    graph = reinterpret_cast<nq_graph_t *>(1);
    EXPECT_EQ(nq_graph_load(stream, &graph), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(graph, nullptr);
    std::fclose(stream);

    graph = reinterpret_cast<nq_graph_t *>(1);
    EXPECT_EQ(nq_graph_init(nq_test::process_scratch_dir().file("none.bin").c_str(), &graph), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(graph, nullptr);
    nq_graph_delete(nullptr);
}

TEST(GraphLoad, EachFailedAllocationReleasesEverything) {
    // Trigram model, so that the builder's arrays grow past their first size.
    const Bytes section = section_of(
        {{"a", "b", "c"},
         3,
         {{{1, 2}}, {{2}}, {{3, 1}, {3}}},
         {{-1, -1, 127, 0}, {0, 0, 3, 2}, {1, 1, 4, 5}, {2, 2, 6, 0}, {0, 1, 7, 1}, {4, 2, 9, 0}, {0, 2, 5, 0}}});
    const ScratchFile file("graph.bin", section);
    const int64_t failures = allocfail::each_failure(
        [&] {
            nq_graph_t *graph = reinterpret_cast<nq_graph_t *>(1);
            const nq_status_t status = nq_graph_init(file.path(), &graph);
            EXPECT_EQ(status == NQ_STATUS_SUCCESS, graph != nullptr);
            if (status != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY);
            }
            nq_graph_delete(graph);
        },
        [](bool) {});
    EXPECT_GT(failures, 10);
}

}  // namespace
