#include "search/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/alloc_fail.h"
#include "graph_fixture.h"

namespace {

using searchtest::Graph;
using searchtest::load;
using searchtest::Model;
using Decoder = nq::Owned<nq_decoder_t, nq_decoder_delete>;

// Cost bytes are 1/8 log10: 8 * c is a cost of c.
constexpr int8_t cost(int c) { return static_cast<int8_t>(8 * c); }

// Unigram models (a unigram has no back-off weight: its state backs off to
// the root for free). States: 0 root, 1 a, 2 b, 3 after phoneme 1, 4 after
// phoneme 2. Arcs: root-1->3, root-2->4; 1->root; 2->root; 3-a->1; 4-b->2.
Model unigrams(int a_cost, int b_cost) {
    return {{"a", "b"}, 2, {{{1}}, {{2}}}, {{-1, -1, 127, 0}, {0, 0, cost(a_cost), 0}, {0, 1, cost(b_cost), 0}}};
}

// Arc `k` (from 0) of `state`'s list: tests name an arc by where it lies.
int32_t arc_of(const nq_graph_t *g, int32_t state, int k) {
    int32_t a = nq_graph_state_arc(g, static_cast<uint32_t>(state), -1);
    for (; k > 0 && a >= 0; --k) a = nq_graph_state_arc(g, static_cast<uint32_t>(state), a);
    EXPECT_GE(a, 0) << "state " << state << " has no such arc";
    return a;
}

Decoder make_decoder(const nq_graph_t *graph, float beam = 10.0f, int32_t capacity = 256, float scale = 1.0f) {
    nq_decoder_t *d = nullptr;
    EXPECT_EQ(nq_decoder_init(graph, beam, capacity, scale, &d), NQ_STATUS_SUCCESS);
    return Decoder(d);
}

// One step's log-probabilities over tokens 0..n-1: log10 1 for `peak`, low
// (-4 decades) elsewhere. Steps are spelled one character each: '_' is the
// blank, a digit its token.
constexpr int32_t kTokens = 4;
std::vector<int16_t> peak_at(char step, int16_t low = -4096) {
    std::vector<int16_t> logp(kTokens, low);
    logp[step == '_' ? 0 : step - '0'] = 0;
    return logp;
}

std::string take(char *text) {
    EXPECT_NE(text, nullptr);
    std::string s = text != nullptr ? text : "<null>";
    std::free(text);
    return s;
}

void run(nq_decoder_t *d, const std::string &steps) {
    for (char step : steps) ASSERT_EQ(nq_decoder_process(d, peak_at(step).data(), nullptr), NQ_STATUS_SUCCESS);
}

// n steps of the same log-probabilities.
void repeat_step(nq_decoder_t *d, const std::vector<int16_t> &logp, int n) {
    for (int step = 0; step < n; ++step) ASSERT_EQ(nq_decoder_process(d, logp.data(), nullptr), NQ_STATUS_SUCCESS);
}

std::string partial_step(nq_decoder_t *d, char step) {
    char *partial = nullptr;
    EXPECT_EQ(nq_decoder_process(d, peak_at(step).data(), &partial), NQ_STATUS_SUCCESS);
    return take(partial);
}

std::string flush(const nq_decoder_t *d) {
    char *text = nullptr;
    EXPECT_EQ(nq_decoder_flush(d, &text), NQ_STATUS_SUCCESS);
    return take(text);
}

struct Tok {
    int32_t state;
    int flag;
    float cost;
    int32_t arc;
    bool operator==(const Tok &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const Tok &t) {
        return os << "(" << t.state << "," << t.flag << ") " << t.cost << " arc " << t.arc;
    }
};

// The map's tokens in iteration order.
std::vector<Tok> tokens(const nq_decoder_t *d) {
    std::vector<Tok> out;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        const nq_node_t *t = it.entry->token;
        out.push_back({t->state, t->flag, t->cost, t->arc});
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    return out;
}

const nq_node_t *token_at(const nq_decoder_t *d, int32_t state, uint8_t flag) {
    nq_node_t *t = nullptr;
    return nq_map_find(d->map, state, flag, &t) == NQ_STATUS_SUCCESS ? t : nullptr;
}

// Every count agrees with what holds it: the pool's live tokens are exactly
// those the map reaches through predecessor links, each token's count is its
// map entry plus the tokens extending it, each branch's count the tokens
// holding it, and every branch of the tree is held or has children.
void expect_consistent(const nq_decoder_t *d) {
    EXPECT_EQ(d->stack->count, 0);
    EXPECT_EQ(d->heap->count, 0);
    std::map<const nq_node_t *, int32_t> refs;
    std::map<const nq_branch_t *, int32_t> holders;
    std::vector<const nq_node_t *> todo;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        todo.push_back(it.entry->token);
        ++refs[it.entry->token];
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    std::set<const nq_node_t *> seen;
    while (!todo.empty()) {
        const nq_node_t *t = todo.back();
        todo.pop_back();
        if (!seen.insert(t).second) continue;
        ++holders[t->branch];
        if (t->prev != nullptr) {
            ++refs[t->prev];
            todo.push_back(t->prev);
        }
    }
    EXPECT_EQ(nq_pool_size(d->pool), static_cast<int32_t>(seen.size()));
    for (const auto &[t, n] : refs) EXPECT_EQ(t->refcount, n) << "token in state " << t->state;
    for (const auto &[b, n] : holders) EXPECT_EQ(b->refcount, n) << "branch of word " << b->word;
    EXPECT_EQ(nq_tree_is_valid(d->tree), 1);
}

// Reset leaves exactly what creation leaves.
void expect_created(const nq_decoder_t *d) {
    EXPECT_EQ(d->frame, 0);
    EXPECT_EQ(tokens(d), (std::vector<Tok>{{0, 1, 0.0f, -1}}));
    const nq_branch_t *root = nq_tree_root(d->tree);
    EXPECT_EQ(nq_tree_current(d->tree), root);
    EXPECT_EQ(root->child_count, 0);
    EXPECT_EQ(root->refcount, 1);
    EXPECT_EQ(root->last_frame, 0);
    EXPECT_EQ(token_at(d, 0, 1)->branch, root);
    EXPECT_EQ(nq_pool_size(d->pool), 1);
    EXPECT_EQ(d->pool->page_count, 1);
    EXPECT_EQ(flush(d), "");
    expect_consistent(d);
}

TEST(Decoder, TranscribesPeakySequences) {
    const Graph graph = load(unigrams(2, 2));
    ASSERT_TRUE(graph);
    const struct {
        const char *steps;
        const char *text;
    } cases[] = {
        {"", ""},       {"_____", ""},                   // the blank dominates: the best stays in the start state
        {"1", "a"},     {"1____________________", "a"},  // once, although its token stays for many blank steps
        {"111_", "a"},                                   // repeats take the arc once
        {"1_1", "a a"},                                  // a blank between: the word again
        {"11", "a"},                                     // a repeat is cheaper than a new word
        {"12", "a b"},  {"_2__1_", "b a"},
    };
    for (const auto &c : cases) {
        const Decoder d = make_decoder(graph.get());
        run(d.get(), c.steps);
        EXPECT_EQ(flush(d.get()), c.text) << c.steps;
        EXPECT_EQ(flush(d.get()), c.text) << "flushed again: " << c.steps;
        expect_consistent(d.get());
    }
}

// The state after one step "1", token by token: start -blank-> (0,1) 4;
// -1-> (3,0) 2 + 0; -2-> (4,0) 4 + 4 = 8. The closure from (4,0) gives b at 8
// (its back-off, 8, does not beat 4), from (3,0) a at 2 and, by a's back-off,
// the root at 2, which replaces 4.
TEST(Decoder, OneStepGivesTheseTokens) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get());
    const std::vector<int16_t> logp = peak_at('1');
    char *partial = nullptr;
    ASSERT_EQ(nq_decoder_process(d.get(), logp.data(), &partial), NQ_STATUS_SUCCESS);
    EXPECT_EQ(take(partial), "");
    EXPECT_EQ(d->frame, 1);
    // Buckets (state + flag): 1; 2; 3, the newer first; 4.
    const nq_graph_t *g = graph.get();
    EXPECT_EQ(tokens(d.get()), (std::vector<Tok>{
                                   {0, 1, 2.0f, arc_of(g, 1, 0)},
                                   {1, 1, 2.0f, arc_of(g, 3, 0)},
                                   {2, 1, 8.0f, arc_of(g, 4, 0)},
                                   {3, 0, 2.0f, arc_of(g, 0, 0)},
                                   {4, 0, 8.0f, arc_of(g, 0, 1)},
                               }));
    EXPECT_EQ(token_at(d.get(), 0, 1)->length, 1);  // epsilon arcs add no step
    EXPECT_EQ(token_at(d.get(), 0, 1)->branch->word, 1);
    expect_consistent(d.get());
}

// Of two final tokens of equal cost the later in map order wins; the bucket
// count (the capacity) decides that order. x and y share one pronunciation
// and one price; each has a bigram, so that backing off to the root costs 1.
// States: 0 root, 1 x, 2 x y, 3 y, 4 y x, 5 after phoneme 1 from the root.
TEST(Decoder, EqualFinalCostsGoToTheLaterTokenInMapOrder) {
    const Graph graph = load({{"x", "y"},
                              2,
                              {{{1}}, {{1}}},
                              {{-1, -1, 127, 0},
                               {0, 0, cost(3), cost(1)},
                               {1, 1, cost(1), 0},
                               {0, 1, cost(3), cost(1)},
                               {3, 0, cost(1), 0}}});
    ASSERT_TRUE(graph);
    // After "1": (0,1) 4 by the blank, (1,1) x 3, (3,1) y 3, (5,0) 3.
    const struct {
        int32_t capacity;
        const char *text;
    } cases[] = {
        {256, "y"},            // x in bucket 2, y in bucket 4
        {8, "y"},   {4, "x"},  // y in bucket 0, x in bucket 2
        {2, "x"},              // both in bucket 0, y made later and so listed first
        {1, "x"},
    };
    for (const auto &c : cases) {
        const Decoder d = make_decoder(graph.get(), 10.0f, c.capacity);
        run(d.get(), "1");
        EXPECT_EQ(flush(d.get()), c.text) << "capacity " << c.capacity;
        // The back-off candidates for the root cost 4, as the blank extension
        // already there: it stays, unless pruning keeps only the three at 3.
        const nq_node_t *root = token_at(d.get(), 0, 1);
        if (c.capacity >= 4) {
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(root->arc, -1);
        } else {
            EXPECT_EQ(root, nullptr);
        }
    }
}

// A free word (states 0 root, 1 a, 2 after phoneme 1): "1" then "1" again
// offers the key (2,0) twice at cost 0, first as a new word from the root,
// then as the repeat. The first stays, so the text has the word twice; a
// repeat that replaced it would give "a".
TEST(Decoder, EqualCostCandidateDoesNotReplace) {
    const Graph graph = load({{"a"}, 1, {{{1}}}, {{-1, -1, 127, 0}, {0, 0, 0, 0}}});
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get());
    run(d.get(), "11");
    const nq_node_t *entered = token_at(d.get(), 2, 0);
    ASSERT_NE(entered, nullptr);
    EXPECT_EQ(entered->cost, 0.0f);
    EXPECT_EQ(entered->prev->state, 0);
    EXPECT_EQ(flush(d.get()), "a a");
}

TEST(Decoder, HistogramPruningKeepsEveryTokenAtTheCutoff) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    // After "1" the costs are 2, 2, 8, 2, 8 (see OneStepGivesTheseTokens).
    const struct {
        int32_t capacity;
        std::multiset<float> costs;
    } cases[] = {
        {256, {2, 2, 2, 8, 8}},  // fewer tokens than the capacity: none removed
        {5, {2, 2, 2, 8, 8}},
        {4, {2, 2, 2, 8, 8}},  // the 4th smallest is 8: both 8s stay
        {3, {2, 2, 2}},
        {2, {2, 2, 2}},  // the three cheapest tie
        {1, {2, 2, 2}},
    };
    for (const auto &c : cases) {
        const Decoder d = make_decoder(graph.get(), 10.0f, c.capacity);
        run(d.get(), "1");
        std::multiset<float> costs;
        for (const Tok &t : tokens(d.get())) costs.insert(t.cost);
        EXPECT_EQ(costs, c.costs) << "capacity " << c.capacity;
        expect_consistent(d.get());
    }

    // A single token survives alone: a graph whose root has no epsilon arc
    // and a first step whose blank beats everything by more than the beam.
    const Decoder d = make_decoder(graph.get(), 1.0f, 1);
    run(d.get(), "_");
    EXPECT_EQ(tokens(d.get()), (std::vector<Tok>{{0, 1, 0.0f, -1}}));
}

// The bounds of a step and of a call follow the capacity, but are never
// below those of the engine's capacity of 256: a small capacity keeps fewer
// hypotheses, not a smaller share of an ordinary step's work.
TEST(Decoder, BoundsFollowTheCapacityButNeverFallBelowTheEnginesOwn) {
    const Graph graph = load(unigrams(0, 0));
    ASSERT_TRUE(graph);
    const struct {
        int32_t capacity;
        int64_t slots;
    } cases[] = {{1, 256}, {4, 256}, {256, 256}, {257, 257}, {1000, 1000}};
    for (const auto &c : cases) {
        const Decoder d = make_decoder(graph.get(), 10.0f, c.capacity);
        EXPECT_EQ(d->keep_limit, 2 * c.slots) << "capacity " << c.capacity;
        EXPECT_EQ(d->budget, 64 * c.slots) << "capacity " << c.capacity;
        EXPECT_EQ(d->work_limit, 4096 * c.slots) << "capacity " << c.capacity;
        EXPECT_EQ(d->history_limit, 64 * c.slots) << "capacity " << c.capacity;
    }
}

// Ties at the cut-off: pruning keeps every token at the capacity-th smallest
// cost, but never more than the keep limit in all, the first ones in map
// order. unigrams(0, 0) after one step of equal log-probabilities holds five
// tokens of cost 0; with 4 buckets their map order is (4,0), (0,1), (1,1),
// (2,1), (3,0), with 2 buckets (1,1), (4,0), (2,1), (3,0), (0,1), with one
// bucket the order of creation reversed: (2,1), (1,1), (4,0), (3,0), (0,1).
// The limit is set small here (it is 512 at these capacities) to show which
// tokens it keeps.
TEST(Decoder, TiesAtTheCutoffBeyondTheKeepLimitGoInMapOrder) {
    const Graph graph = load(unigrams(0, 0));
    ASSERT_TRUE(graph);
    using Key = std::pair<int32_t, int>;
    const struct {
        int32_t capacity;
        int64_t keep_limit;
        std::vector<Key> keys;
    } cases[] = {
        {4, 8, {{4, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 0}}},  // all five fit in 8
        {2, 4, {{1, 1}, {4, 0}, {2, 1}, {3, 0}}},
        {1, 2, {{2, 1}, {1, 1}}},
        {1, 512, {{2, 1}, {1, 1}, {4, 0}, {3, 0}, {0, 1}}},  // the engine's limit: every tie stays
    };
    const std::vector<int16_t> flat(kTokens, -600);
    for (const auto &c : cases) {
        const Decoder d = make_decoder(graph.get(), 10.0f, c.capacity);
        d->keep_limit = c.keep_limit;
        ASSERT_EQ(nq_decoder_process(d.get(), flat.data(), nullptr), NQ_STATUS_SUCCESS);
        std::vector<Key> keys;
        for (const Tok &t : tokens(d.get())) keys.emplace_back(t.state, t.flag);
        EXPECT_EQ(keys, c.keys) << "capacity " << c.capacity;
        expect_consistent(d.get());
    }
}

// Every sequence of one to `longest` of the phonemes 1 to `phonemes` is a
// word, all of one price: with equal log-probabilities every hypothesis ties.
Model every_sequence(int32_t phonemes, int32_t longest) {
    Model model{{}, phonemes, {}, {{-1, -1, 127, 0}}};
    std::vector<std::vector<int32_t>> shorter = {{}};
    for (int32_t length = 1; length <= longest; ++length) {
        std::vector<std::vector<int32_t>> next;
        for (const auto &s : shorter) {
            for (int32_t p = 1; p <= phonemes; ++p) {
                next.push_back(s);
                next.back().push_back(p);
                model.pronunciations.push_back({next.back()});
            }
        }
        shorter = std::move(next);
    }
    char name[16];
    for (size_t w = 0; w < model.pronunciations.size(); ++w) {
        std::snprintf(name, sizeof name, "w%05d", static_cast<int32_t>(w));
        model.words.emplace_back(name);
        model.lm.push_back({0, static_cast<int32_t>(w), 0, 0});
    }
    return model;
}

// The twelve words said as every sequence of one or two of the phonemes 1 to 3.
Model twelve_words() { return every_sequence(3, 2); }

// An untrained network gives every token the same log-probability and a
// model of one price per word ties every hypothesis: without the bound every
// key the graph has would survive each step (over 2 000 here, the words
// being every sequence of one to three of 12 phonemes); at these capacities
// 512 survive.
TEST(Decoder, EqualLogProbabilitiesKeepAtMostTheKeepLimitEveryStep) {
    const Graph graph = load(every_sequence(12, 3));
    ASSERT_TRUE(graph);
    const std::vector<int16_t> flat(13, -1114);  // a thirteenth each
    for (int32_t capacity : {1, 5}) {
        const Decoder d = make_decoder(graph.get(), 10.0f, capacity, 0.6f);
        int32_t most = 0;
        for (int step = 0; step < 40; ++step) {
            ASSERT_EQ(nq_decoder_process(d.get(), flat.data(), nullptr), NQ_STATUS_SUCCESS);
            most = std::max(most, nq_map_size(d->map));
        }
        EXPECT_EQ(most, 512) << "capacity " << capacity;
        expect_consistent(d.get());
        char *text = nullptr;
        EXPECT_EQ(nq_decoder_flush(d.get(), &text), NQ_STATUS_SUCCESS);
        std::free(text);
    }
}

// The beam compares with the best cost so far, which every passing candidate
// lowers: the start token's blank (6, offered first) stays, phoneme 2's
// candidate at the same 6 comes after phoneme 1's 2 and is dropped. The
// closure's threshold is 2 + 3 = 5: a's back-off to the root at exactly 5
// does not pass. States: 0 root, 1 a, 2 a b, 3 b, 4 after phoneme 1.
TEST(Decoder, BeamTestsAgainstTheRunningBest) {
    const Graph graph = load({{"a", "b"},
                              2,
                              {{{1}}, {{2}}},
                              {{-1, -1, 127, 0}, {0, 0, cost(2), cost(3)}, {1, 1, cost(1), 0}, {0, 1, cost(2), 0}}});
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 3.0f);
    const std::vector<int16_t> logp = {-6144, 0, -4096, -4096};
    ASSERT_EQ(nq_decoder_process(d.get(), logp.data(), nullptr), NQ_STATUS_SUCCESS);
    EXPECT_EQ(tokens(d.get()),
              (std::vector<Tok>{
                  {0, 1, 6.0f, -1}, {1, 1, 2.0f, arc_of(graph.get(), 4, 0)}, {4, 0, 2.0f, arc_of(graph.get(), 0, 0)}}));
}

// The closure is last in, first out: of two tokens that reach one state at
// one cost by epsilon arcs, the one later in map order is expanded first and
// makes the token; the other's equal candidate does not replace it. a is
// said "1" or "2"; states: 0 root, 1 a, 2 after phoneme 1, 3 after phoneme 2.
TEST(Decoder, ClosureExpandsTheLastTokenFirst) {
    const Graph graph = load({{"a"}, 2, {{{1}, {2}}}, {{-1, -1, 127, 0}, {0, 0, cost(2), 0}}});
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get());
    const std::vector<int16_t> logp = {-4096, 0, 0, -4096};
    ASSERT_EQ(nq_decoder_process(d.get(), logp.data(), nullptr), NQ_STATUS_SUCCESS);
    const nq_node_t *word = token_at(d.get(), 1, 1);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->cost, 2.0f);
    EXPECT_EQ(word->prev->state, 3);  // (3,0) comes after (2,0) in map order
}

// The closure's threshold is the best cost when it starts plus the beam, and
// stays so while the closure makes cheaper tokens. Here a's back-off (-3)
// makes the root cheaper than anything before (-1), and from the root the
// word c, said with no phoneme, costs 9: at 8 it lies within 2 + 8 but not
// within -1 + 8, and is kept. States: 0 root, 1 a, 2 a b, 3 b, 4 c.
TEST(Decoder, ClosureThresholdIsFixedWhenItStarts) {
    const Graph graph = load(
        {{"a", "b", "c"},
         2,
         {{{1}}, {{2}}, {{}}},
         {{-1, -1, 127, 0}, {0, 0, cost(2), cost(-3)}, {1, 1, cost(1), 0}, {0, 1, cost(2), 0}, {0, 2, cost(9), 0}}});
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 8.0f);
    run(d.get(), "1");
    ASSERT_NE(token_at(d.get(), 0, 1), nullptr);
    EXPECT_EQ(token_at(d.get(), 0, 1)->cost, -1.0f);
    const nq_node_t *c = token_at(d.get(), 4, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cost, 8.0f);
    EXPECT_EQ(c->prev, token_at(d.get(), 0, 1));
    EXPECT_EQ(flush(d.get()), "a");  // the root at -1 beats c at 8
}

// Costs are formed in single precision in a fixed order: (scale * weight +
// cost) - acoustic for an arc, cost - acoustic for a blank or repeat, scale
// * weight + cost for an epsilon arc. The values are chosen so that other
// orders give other bits.
TEST(Decoder, CostsAreFormedInOneOrder) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    const float scale = 0.6f;
    const Decoder d = make_decoder(graph.get(), 100.0f, 256, scale);
    const std::vector<int16_t> first = {-2000, -3, -4000, -5};
    const std::vector<int16_t> second = {-11, -1234, -2866, -5};
    const float q = 1.0f / 1024.0f;
    const auto acoustic = [&](const std::vector<int16_t> &logp, int token) {
        return static_cast<float>(logp[static_cast<size_t>(token)]) * q;
    };
    ASSERT_EQ(nq_decoder_process(d.get(), first.data(), nullptr), NQ_STATUS_SUCCESS);
    const float entered = (scale * 2.0f + 0.0f) - acoustic(first, 1);
    EXPECT_EQ(token_at(d.get(), 3, 0)->cost, entered);
    const float word = scale * 0.0f + entered;
    EXPECT_EQ(token_at(d.get(), 1, 1)->cost, word);
    const float backed_off = scale * 0.0f + word;
    ASSERT_LT(backed_off, 0.0f - acoustic(first, 0));
    EXPECT_EQ(token_at(d.get(), 0, 1)->cost, backed_off);

    ASSERT_EQ(nq_decoder_process(d.get(), second.data(), nullptr), NQ_STATUS_SUCCESS);
    const float repeat = entered - acoustic(second, 1);
    ASSERT_LT(repeat, (scale * 2.0f + backed_off) - acoustic(second, 1));
    EXPECT_EQ(token_at(d.get(), 3, 0)->cost, repeat);
    const float b_entered = (scale * 4.0f + backed_off) - acoustic(second, 2);
    EXPECT_EQ(token_at(d.get(), 4, 0)->cost, b_entered);
    // The test has teeth: the other association differs in the last bit.
    EXPECT_NE(b_entered, scale * 4.0f + (backed_off - acoustic(second, 2)));
}

// Partial results: asked for only at step 6, the two words settled by then
// come at once; the next step settles none; the flush gives only the word
// not yet settled. Capacity 1 keeps only the cheapest hypotheses.
TEST(Decoder, PartialResultsGiveSettledWordsOnce) {
    const Graph graph = load(unigrams(2, 2));
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 10.0f, 1);
    run(d.get(), "1_2_1");
    EXPECT_EQ(partial_step(d.get(), '_'), "a b ");
    EXPECT_EQ(partial_step(d.get(), '_'), "");
    EXPECT_EQ(flush(d.get()), "a");
    EXPECT_EQ(flush(d.get()), "a");
    expect_consistent(d.get());

    // Every step asked: each word as soon as it is settled.
    const Decoder e = make_decoder(graph.get(), 10.0f, 1);
    std::string said;
    for (char step : std::string("1_2_1__")) said += partial_step(e.get(), step);
    EXPECT_EQ(said, "a b ");
    EXPECT_EQ(said + flush(e.get()), "a b a");
}

TEST(Decoder, ResetReturnsToTheCreatedState) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 10.0f, 2);
    expect_created(d.get());
    run(d.get(), "1_2_1_2");
    const std::string text = flush(d.get());
    EXPECT_NE(partial_step(d.get(), '_'), "");  // the current branch moves
    ASSERT_EQ(nq_decoder_reset(d.get()), NQ_STATUS_SUCCESS);
    expect_created(d.get());
    run(d.get(), "1_2_1_2");
    EXPECT_EQ(flush(d.get()), text);
}

// A failed step leaves a decoder whose counts all agree (nothing the step
// took is left behind); after a reset it decodes as a fresh one. The
// sanitizer build checks that nothing leaks.
TEST(Decoder, FailedStepsReleaseWhatTheyTook) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    const std::string steps = "1_2_1_2";
    std::string expected;
    {
        const Decoder d = make_decoder(graph.get(), 10.0f, 2);
        run(d.get(), steps);
        expected = flush(d.get());
    }
    // Capacity 2: pages of 2 map entries and 64 tokens, so that steps allocate.
    const Decoder d = make_decoder(graph.get(), 10.0f, 2);
    for (int64_t n = 0;; ++n) {
        ASSERT_EQ(nq_decoder_reset(d.get()), NQ_STATUS_SUCCESS);
        // The test's own strings and rows must not meet the failure.
        std::string said;
        said.reserve(64);
        std::vector<std::vector<int16_t>> rows;
        for (char step : steps) rows.push_back(peak_at(step));
        allocfail::fail_after(n);
        nq_status_t status = NQ_STATUS_SUCCESS;
        for (const auto &row : rows) {
            char *partial = nullptr;
            status = nq_decoder_process(d.get(), row.data(), &partial);
            if (status != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(partial, nullptr);
                break;
            }
            said += partial;
            std::free(partial);
        }
        const bool failed = allocfail::fired();
        allocfail::disarm();
        if (!failed) break;
        expect_consistent(d.get());
        // Shrinking a branch's children may fail without harm.
        if (status == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(said + flush(d.get()), expected) << "failing allocation " << n;
        } else {
            EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY) << "failing allocation " << n;
        }
    }
    ASSERT_EQ(nq_decoder_reset(d.get()), NQ_STATUS_SUCCESS);
    run(d.get(), steps);
    EXPECT_EQ(flush(d.get()), expected);
}

// Creation, reset and flush under every failing allocation: creation leaves
// nothing behind; a failed reset leaves a decoder that a later reset repairs
// or that its delete releases whole.
TEST(Decoder, FailedCreationResetAndFlushReleaseEverything) {
    const Graph graph = load(unigrams(2, 4));
    ASSERT_TRUE(graph);
    // Pages of 32 * capacity tokens must have an int32 count.
    nq_decoder_t *none = reinterpret_cast<nq_decoder_t *>(1);
    EXPECT_EQ(nq_decoder_init(graph.get(), 10.0f, INT32_MAX / 32 + 1, 1.0f, &none), NQ_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(none, nullptr);

    allocfail::each_failure(
        [&] {
            nq_decoder_t *d = reinterpret_cast<nq_decoder_t *>(1);
            const nq_status_t status = nq_decoder_init(graph.get(), 10.0f, 4, 1.0f, &d);
            EXPECT_EQ(status == NQ_STATUS_SUCCESS, d != nullptr);
            if (status != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY);
            }
            nq_decoder_delete(d);
        },
        [](bool) {});

    for (int repair = 0; repair < 2; ++repair) {
        for (int64_t n = 0;; ++n) {
            nq_decoder_t *d = nullptr;
            ASSERT_EQ(nq_decoder_init(graph.get(), 10.0f, 4, 1.0f, &d), NQ_STATUS_SUCCESS);
            Decoder owned(d);
            run(d, "1_2");
            allocfail::fail_after(n);
            const nq_status_t status = nq_decoder_reset(d);
            const bool failed = allocfail::fired();
            allocfail::disarm();
            if (!failed) {
                EXPECT_EQ(status, NQ_STATUS_SUCCESS);
                break;
            }
            EXPECT_EQ(status, NQ_STATUS_OUT_OF_MEMORY);
            if (repair == 1) {
                ASSERT_EQ(nq_decoder_reset(d), NQ_STATUS_SUCCESS);
                expect_created(d);
            }
        }
    }

    // Flush, of a text and of the empty text.
    for (const char *steps : {"12", ""}) {
        const Decoder d = make_decoder(graph.get());
        run(d.get(), steps);
        char *text = reinterpret_cast<char *>(1);
        allocfail::fail_after(0);
        EXPECT_EQ(nq_decoder_flush(d.get(), &text), NQ_STATUS_OUT_OF_MEMORY);
        allocfail::disarm();
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(flush(d.get()), *steps != '\0' ? "a b" : "");
    }
}

// The closure learns on a state's first visit where its epsilon arcs lie and
// skips the other arcs later. A decoder that forgets before every step must
// keep exactly the same tokens. The model has every kind of state: inner
// states without epsilon arcs, language-model states whose only epsilon arc
// is their back-off arc, an inner state with a word arc among phoneme arcs
// (a is said "1", b "1 2"), and the root with the word arc of c, which is
// said with no phoneme at all.
TEST(Decoder, LearntEpsilonArcsChangeNothing) {
    const Graph graph = load(
        {{"a", "b", "c"},
         3,
         {{{1}, {3}}, {{1, 2}}, {{}}},
         {{-1, -1, 127, 0}, {0, 0, cost(2), cost(1)}, {1, 1, cost(1), 0}, {0, 1, cost(3), 0}, {0, 2, cost(1), 0}}});
    ASSERT_TRUE(graph);
    const Decoder learning = make_decoder(graph.get(), 6.0f, 8, 0.6f);
    const Decoder forgetting = make_decoder(graph.get(), 6.0f, 8, 0.6f);
    std::mt19937 rng(7);
    for (int step = 0; step < 60; ++step) {
        std::vector<int16_t> logp(kTokens);
        for (int16_t &v : logp) v = static_cast<int16_t>(-static_cast<int>(rng() % 6000));
        logp[rng() % kTokens] = static_cast<int16_t>(-static_cast<int>(rng() % 100));
        const size_t states = static_cast<size_t>(nq_graph_num_states(graph.get()));
        std::memset(forgetting->epsilon_arcs, 0, states / 4 + 1);
        ASSERT_EQ(nq_decoder_process(learning.get(), logp.data(), nullptr), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_decoder_process(forgetting.get(), logp.data(), nullptr), NQ_STATUS_SUCCESS);
        ASSERT_EQ(tokens(learning.get()), tokens(forgetting.get())) << "step " << step;
    }
    EXPECT_EQ(flush(learning.get()), flush(forgetting.get()));
    EXPECT_NE(flush(learning.get()), "");
    // Every kind was learnt, so every path of the closure ran.
    std::set<int> kinds;
    for (int32_t st = 0; st < nq_graph_num_states(graph.get()); ++st) {
        kinds.insert((learning->epsilon_arcs[st >> 2] >> (2 * (st & 3))) & 3);
    }
    EXPECT_EQ(kinds, (std::set<int>{1, 2, 3}));
}

// Settled words whose text cannot be had stay unsettled: the next step
// gives them instead of losing them. The step's last two allocations are the
// array of settled labels and the text.
TEST(Decoder, SettledWordsWithoutTextComeWithTheNextStep) {
    const Graph graph = load(unigrams(2, 2));
    ASSERT_TRUE(graph);
    int64_t allocations = 0;
    {
        const Decoder d = make_decoder(graph.get(), 10.0f, 1);
        run(d.get(), "1_2_1");
        const int64_t before = allocfail::count();
        EXPECT_EQ(partial_step(d.get(), '_'), "a b ");
        allocations = allocfail::count() - before;
    }
    for (int64_t last : {1, 2}) {
        const Decoder d = make_decoder(graph.get(), 10.0f, 1);
        run(d.get(), "1_2_1");
        allocfail::fail_after(allocations - last);
        char *partial = reinterpret_cast<char *>(1);
        EXPECT_EQ(nq_decoder_process(d.get(), peak_at('_').data(), &partial), NQ_STATUS_OUT_OF_MEMORY);
        allocfail::disarm();
        EXPECT_EQ(partial, nullptr);
        EXPECT_EQ(nq_tree_current(d->tree), nq_tree_root(d->tree));
        EXPECT_EQ(partial_step(d.get(), '_'), "a b ");
    }
}

// Costs add up over the whole input. a and b are said alike and a is one
// cost byte cheaper: 0.075 at the weight scale 0.6, which single precision
// rounds away once costs pass about 2^21 in magnitude. 700 000 steps of noise
// come first (six hours of audio), costing 3 each, or gaining 3 each as a
// model whose weights reward could make them; one token lives through them.
// (One test per blank value: each takes seconds in the sanitizer build.)
class LongInputs : public testing::TestWithParam<int16_t> {};

TEST_P(LongInputs, KeepSmallCostDifferences) {
    const Graph graph = load({{"a", "b"}, 1, {{{1}}, {{1}}}, {{-1, -1, 127, 0}, {0, 0, 8, 0}, {0, 1, 9, 0}}});
    ASSERT_TRUE(graph);
    const int16_t blank = GetParam();
    const Decoder d = make_decoder(graph.get(), 10.0f, 4, 0.6f);
    std::vector<int16_t> noise(kTokens, -32768);
    noise[0] = blank;
    for (int step = 0; step < 700000; ++step) {
        if (nq_decoder_process(d.get(), noise.data(), nullptr) != NQ_STATUS_SUCCESS) FAIL() << "step " << step;
    }
    EXPECT_EQ(nq_map_size(d->map), 1);
    run(d.get(), "1_");
    EXPECT_EQ(flush(d.get()), "a") << "blank " << blank;
}

INSTANTIATE_TEST_SUITE_P(Decoder, LongInputs, testing::Values(int16_t{-3072}, int16_t{3072}),
                         [](const testing::TestParamInfo<int16_t> &info) {
                             return info.param < 0 ? std::string("CostingEachStep") : std::string("GainingEachStep");
                         });

// The epsilon cycle root, a, "a b", back to the root (a and b are said with
// no phoneme; "a b" has a child, so that it has a back-off weight) weighs
// 6 + 6 - 11 = 1 cost byte. Were costs left to grow past 2^23 (32 a step,
// 262 144 steps of noise), rounding would make each turn lower the cost: the
// closure would go round again and again, every turn adding tokens to the
// histories (97 a step instead of 4). The pool must grow then as at the start.
TEST(Decoder, EpsilonCycleOfPositiveWeightStaysSoOnLongInputs) {
    const Graph graph =
        load({{"a", "b", "c"}, 1, {{{}}, {{}}, {{1}}}, {{-1, -1, 127, 0}, {0, 0, 6, 0}, {1, 1, 6, -11}, {2, 2, 8, 0}}});
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 10.0f, 4, 0.6f);
    std::vector<int16_t> noise(kTokens, -32768);
    const auto growth = [&](int steps) {
        const int32_t before = nq_pool_size(d->pool);
        for (int step = 0; step < steps; ++step) {
            if (nq_decoder_process(d.get(), noise.data(), nullptr) != NQ_STATUS_SUCCESS) {
                ADD_FAILURE() << "step " << step;
                break;
            }
        }
        return nq_pool_size(d->pool) - before;
    };
    growth(1000);
    const int32_t early = growth(1000);
    growth(1 << 18);
    const int32_t late = growth(1000);
    EXPECT_LE(late, early);
    expect_consistent(d.get());
}

// The words on the branches from the tree's current branch down to `b`.
std::string words_below_current(const nq_decoder_t *d, const nq_branch_t *b) {
    std::vector<std::string> words;
    for (; b != nq_tree_current(d->tree); b = b->parent) words.emplace_back(nq_graph_word(d->graph, b->word));
    std::string text;
    for (auto w = words.rbegin(); w != words.rend(); ++w) text += (text.empty() ? "" : " ") + *w;
    return text;
}

// The token the flush reads: the cheapest in a final state, the later in map
// order of equal ones.
const nq_node_t *best_final(const nq_decoder_t *d) {
    const nq_node_t *best = nullptr;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        const nq_node_t *t = it.entry->token;
        if (nq_graph_is_final(d->graph, static_cast<uint32_t>(t->state)) && (best == nullptr || t->cost <= best->cost)) {
            best = t;
        }
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    return best;
}

// Digital silence ties many states for many steps. A token that stays in its
// state (a blank or a repeat) has its run's first token for predecessor, so
// the hypotheses that stay put keep two tokens each, however long: the live
// tokens after 3 000 tied steps are no more than after 100 (each tied state
// kept a line of tokens, hundreds a step, before). No chain holds three
// tokens of one state in a row.
TEST(Decoder, TiedStepsKeepNoLineOfTokensBehind) {
    const Graph graph = load(twelve_words());
    ASSERT_TRUE(graph);
    const std::vector<int16_t> flat(kTokens, -616);
    const Decoder d = make_decoder(graph.get(), 10.0f, 256, 0.6f);
    repeat_step(d.get(), flat, 100);
    const int32_t early = nq_pool_size(d->pool);
    repeat_step(d.get(), flat, 3000);
    EXPECT_LE(nq_pool_size(d->pool), early);
    expect_consistent(d.get());
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        for (const nq_node_t *t = it.entry->token; t->prev != nullptr && t->prev->prev != nullptr; t = t->prev) {
            EXPECT_FALSE(t->state == t->prev->state && t->state == t->prev->prev->state) << "state " << t->state;
        }
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
}

// 64 words all said as phoneme 1, each a unigram (cost 0, back-off 1) with
// its own bigram after itself (cost 0): from each word's state, saying it
// again leads back there through two new states. With the blank a little less
// likely than the phoneme, every hypothesis moves every step and dozens of
// lines tie for good: each kept a word and its tokens a step however long the
// input (about 23 tokens a step here), and none is ever pruned. A call keeps
// at most its history limit (64 * 256 tokens at this capacity) and 9 more a
// step: past that, the lines that parted from the best one more than 64
// steps ago go. Checked after every step of 3 000, with room for one span of
// 64 steps of every line.
TEST(Decoder, TiedHypothesesThatMoveKeepTheirHistoriesWithinTheBound) {
    Model model{{}, 1, {}, {{-1, -1, 127, 0}}};
    char name[8];
    for (int32_t w = 0; w < 64; ++w) {
        std::snprintf(name, sizeof name, "w%02d", w);
        model.words.emplace_back(name);
        model.pronunciations.push_back({{1}});
        const auto unigram = static_cast<int32_t>(model.lm.size());
        model.lm.push_back({0, w, 0, 1});
        model.lm.push_back({unigram, w, 0, 0});
    }
    const Graph graph = load(model);
    ASSERT_TRUE(graph);
    std::vector<int16_t> logp(kTokens, -600);
    logp[0] = -650;
    constexpr int32_t kCapacity = 64;
    const Decoder d = make_decoder(graph.get(), 10.0f, kCapacity, 0.6f);
    int64_t most_over = INT64_MIN;
    for (int step = 1; step <= 3000; ++step) {
        ASSERT_EQ(nq_decoder_process(d.get(), logp.data(), nullptr), NQ_STATUS_SUCCESS);
        most_over = std::max<int64_t>(most_over, nq_pool_size(d->pool) - (d->history_limit + 9 * int64_t{step}));
    }
    EXPECT_LE(most_over, 64 * 24);
    expect_consistent(d.get());
    flush(d.get());
}

// Words said with no phoneme that follow each other, each a cost byte cheaper
// than the one before: u0 from the root costs 0, then u0 u1, u1 u2, ... each
// -1 (a model may say a probability is above 1), backing off at 0 to the
// next unigram; every unigram backs off to the root at 10, and u9 u0 costs 20,
// so that no cycle is free. Every step the chain's end is the cheapest state,
// and a path would output the whole chain in one step (u0 ... u9 at -9); it
// outputs four words a step at most, the cheapest four ending at u9 (-3).
TEST(Decoder, APathOutputsAtMostFourWordsAStep) {
    Model model{{"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}, 1, {}, {{-1, -1, 127, 0}}};
    for (int32_t w = 0; w < 10; ++w) {
        model.pronunciations.push_back({{}});
        const auto unigram = static_cast<int32_t>(model.lm.size());
        model.lm.push_back({0, w, 0, 10});
        model.lm.push_back({unigram, (w + 1) % 10, static_cast<int8_t>(w + 1 < 10 ? -1 : 20), 0});
    }
    const Graph graph = load(model);
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get());
    run(d.get(), "_");
    EXPECT_EQ(flush(d.get()), "u6 u7 u8 u9");
    run(d.get(), "_");
    EXPECT_EQ(flush(d.get()), "u2 u3 u4 u5 u6 u7 u8 u9");
    expect_consistent(d.get());
}

// u0 said as phoneme 1 (a unigram of cost 0), and u1 to u10 said with no
// phoneme, each a unigram of cost 127 (back-off 127) and each followed by the
// next as a bigram that gains a cost byte; u0 u1 costs 0. Every step the best
// path says u0 and then u1, u2, u3 (four words a step at most), and the
// transcript needs those four words a step: the path keeps its emitting
// token, the token of each word arc and the token of each back-off arc
// between them, nine a step. Nothing parted from the best, so dropping what
// did would free nothing: the history stays within the history limit and
// nine tokens a step by itself.
TEST(Decoder, APathOfFourWordsEveryStepKeepsItsHistoryWithinTheBound) {
    constexpr int32_t kChain = 10;
    Model model{{"u00"}, 1, {{{1}}}, {{-1, -1, 127, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}}};
    char name[16];
    for (int32_t w = 1; w <= kChain; ++w) {
        std::snprintf(name, sizeof name, "u%02d", w);
        model.words.emplace_back(name);
        model.pronunciations.push_back({{}});
        const auto unigram = static_cast<int32_t>(model.lm.size());
        model.lm.push_back({0, w, 127, 127});
        model.lm.push_back({unigram, w < kChain ? w + 1 : 0, static_cast<int8_t>(w < kChain ? -1 : 0), 0});
    }
    const Graph graph = load(model);
    ASSERT_TRUE(graph);
    constexpr int32_t kCapacity = 4;
    const Decoder d = make_decoder(graph.get(), 10.0f, kCapacity, 0.6f);
    const std::vector<int16_t> flat(kTokens, -308);
    int64_t most_over = INT64_MIN;
    for (int step = 1; step <= 2000; ++step) {
        ASSERT_EQ(nq_decoder_process(d.get(), flat.data(), nullptr), NQ_STATUS_SUCCESS);
        most_over = std::max<int64_t>(most_over, nq_pool_size(d->pool) - (d->history_limit + 9 * int64_t{step}));
    }
    EXPECT_LE(most_over, 0);
    expect_consistent(d.get());
}

// The walk back at the flush, through runs that keep only their first token,
// gives exactly the words of the chosen hypothesis's branches below the
// settled part: on random peaky steps, with partial results taken now and then.
TEST(Decoder, TheFlushReadsTheWordsOfTheChosenBranch) {
    const Graph graph = load(twelve_words());
    ASSERT_TRUE(graph);
    std::mt19937 rng(5);
    for (int run = 0; run < 20; ++run) {
        const Decoder d = make_decoder(graph.get(), 6.0f, 1 + static_cast<int32_t>(rng() % 8), 0.6f);
        for (int step = 0; step < 200; ++step) {
            std::vector<int16_t> logp(kTokens);
            for (int16_t &v : logp) v = static_cast<int16_t>(-static_cast<int>(rng() % 3000));
            logp[rng() % kTokens] = 0;
            char *partial = nullptr;
            ASSERT_EQ(nq_decoder_process(d.get(), logp.data(), rng() % 5 == 0 ? &partial : nullptr), NQ_STATUS_SUCCESS);
            std::free(partial);
            const nq_node_t *chosen = best_final(d.get());
            ASSERT_NE(chosen, nullptr);
            ASSERT_EQ(flush(d.get()), words_below_current(d.get(), chosen->branch)) << "run " << run << " step " << step;
        }
        expect_consistent(d.get());
    }
}

// `count` unigrams w00000, w00001, ..., word w costing cost_of(w), each said
// as a phoneme of its own (w + 1) or with no phoneme.
template <class Cost>
Model unigram_words(int32_t count, bool phonemes, Cost cost_of) {
    Model model{{}, phonemes ? count : 1, {}, {{-1, -1, 127, 0}}};
    char name[16];
    for (int32_t w = 0; w < count; ++w) {
        std::snprintf(name, sizeof name, "w%05d", w);
        model.words.emplace_back(name);
        model.pronunciations.push_back(phonemes ? searchtest::Pronunciations{{w + 1}} : searchtest::Pronunciations{{}});
        model.lm.push_back({0, w, cost_of(w), 0});
    }
    return model;
}

// 40 000 words, every one but w20000 costing 3, w20000 1: said with no
// phoneme (40 000 word arcs leave the root) or each as a phoneme of its own
// (40 000 phoneme arcs). With equal log-probabilities every arc passes the
// beam, and each step made a token for every one (in a map of 4 buckets)
// before pruning kept 512. The step's map keeps to its budget of 64 * 256
// tokens by pruning on the way, so the tokens alive at once, and the token
// pool's pages of 128, stay within twice that; the cheapest word's state
// survives.
TEST(Decoder, AStateWithThousandsOfArcsKeepsTheStepWithinItsBudget) {
    constexpr int32_t kWords = 40000;
    for (bool phonemes : {false, true}) {
        const Graph graph =
            load(unigram_words(kWords, phonemes, [](int32_t w) { return cost(w == kWords / 2 ? 1 : 3); }));
        ASSERT_TRUE(graph);
        const Decoder d = make_decoder(graph.get(), 10.0f, 4, 1.0f);
        EXPECT_EQ(d->budget, 16384);
        const std::vector<int16_t> flat(static_cast<size_t>(kWords) + 1, -1024);
        for (int step = 0; step < 10; ++step) {
            ASSERT_EQ(nq_decoder_process(d.get(), flat.data(), nullptr), NQ_STATUS_SUCCESS);
            EXPECT_LE(int64_t{d->pool->page_count} * d->pool->per_page, 2 * d->budget) << "step " << step;
            EXPECT_LT(d->cut, std::numeric_limits<float>::infinity());  // the budget was reached
        }
        // States: 0 root, 1 + w the word w; then the phonemes' states.
        EXPECT_NE(token_at(d.get(), 1 + kWords / 2, 1), nullptr) << (phonemes ? "phonemes" : "no phoneme");
        expect_consistent(d.get());
    }
}

// However a model spreads its arcs, a step's work is bounded: here it may
// look at 4 096 arcs (a look-up in the map counting 4 and a token made 32;
// the limit is set that low to show the bound on a small graph), and the
// root has 10 000 phoneme arcs. The step looks at no more once its work is
// done (the last arc, its look-up and its token may pass the limit by 36),
// and the decoder goes on with counts that agree.
TEST(Decoder, AStepDoesNoMoreThanItsWork) {
    constexpr int32_t kWords = 10000;
    const Graph graph = load(unigram_words(kWords, true, [](int32_t) { return cost(1); }));
    ASSERT_TRUE(graph);
    const Decoder d = make_decoder(graph.get(), 10.0f, 1, 1.0f);
    d->work_limit = 4096;
    const std::vector<int16_t> flat(static_cast<size_t>(kWords) + 1, -1024);
    for (int step = 0; step < 5; ++step) {
        ASSERT_EQ(nq_decoder_process(d.get(), flat.data(), nullptr), NQ_STATUS_SUCCESS);
        EXPECT_GE(d->work, d->work_limit);
        EXPECT_LE(d->work, d->work_limit + 36);
    }
    expect_consistent(d.get());
    flush(d.get());
}


// An ordinary bigram model, as estimated from a Zipf-distributed corpus:
// `count` words of 1 to 4 of 30 phonemes, unigram probabilities falling as
// 1 / rank, each word followed by a few successors (frequent words by more,
// frequent successors likelier), and three hub words followed by every word.
Model zipf_bigrams(int32_t count, uint32_t seed) {
    constexpr int32_t kPhonemes = 30;
    std::mt19937 rng(seed);
    Model model{{}, kPhonemes, {}, {{-1, -1, 127, 0}}};
    std::vector<int32_t> word_of_rank(static_cast<size_t>(count));
    for (int32_t w = 0; w < count; ++w) word_of_rank[static_cast<size_t>(w)] = w;
    std::shuffle(word_of_rank.begin(), word_of_rank.end(), rng);
    std::vector<int32_t> rank(static_cast<size_t>(count));
    for (int32_t r = 0; r < count; ++r) rank[static_cast<size_t>(word_of_rank[static_cast<size_t>(r)])] = r;
    double zipf_sum = 0.0;
    for (int32_t r = 1; r <= count; ++r) zipf_sum += 1.0 / r;
    // A probability as a cost byte: 8 * -log10 p.
    const auto cost_of = [](double p) { return static_cast<int8_t>(std::min(127L, std::lround(-8.0 * std::log10(p)))); };
    constexpr int8_t kBackoff = 4;  // 10^-0.5 of the mass left to shorter histories
    char name[16];
    for (int32_t w = 0; w < count; ++w) {
        std::snprintf(name, sizeof name, "w%05d", w);
        model.words.emplace_back(name);
        std::vector<int32_t> phones(1 + rng() % 4);
        for (int32_t &p : phones) p = 1 + static_cast<int32_t>(rng() % kPhonemes);
        model.pronunciations.push_back({phones});
        model.lm.push_back({0, w, cost_of(1.0 / (rank[static_cast<size_t>(w)] + 1) / zipf_sum), kBackoff});
    }
    for (int32_t u = 0; u < count; ++u) {
        const int32_t r = rank[static_cast<size_t>(u)];
        std::set<int32_t> next;
        for (int32_t k = 0, successors = r < 3 ? 0 : 1 + 40 / (1 + r / 8); k < successors; ++k) {
            const double log_uniform = std::log(static_cast<double>(count)) * (rng() % 10000) / 10000.0;
            next.insert(word_of_rank[static_cast<size_t>(std::exp(log_uniform)) - 1]);
        }
        if (r < 3) {
            for (int32_t w = 0; w < count; ++w) next.insert(w);
        }
        for (int32_t w : next) {
            model.lm.push_back({1 + u, w, cost_of((1.0 - std::pow(10.0, -0.5)) / static_cast<double>(next.size())), 0});
        }
    }
    return model;
}

// What a decoder says over a seeded run of 600 steps, peaky (one token
// certain, the blank on half the steps) or flat (every token within three
// decades): each step's partial result, and the flush at the end.
std::vector<std::string> decode_seeded(nq_decoder_t *d, uint32_t seed, bool peaky) {
    constexpr int32_t kZipfTokens = 31;
    std::mt19937 rng(seed);
    std::vector<std::string> said;
    std::vector<int16_t> logp(kZipfTokens);
    for (int step = 0; step < 600; ++step) {
        for (int16_t &v : logp) v = static_cast<int16_t>(-static_cast<int>(rng() % (peaky ? 4000 : 3000)));
        if (peaky) logp[rng() % 2 == 0 ? 0 : rng() % kZipfTokens] = 0;
        char *partial = nullptr;
        EXPECT_EQ(nq_decoder_process(d, logp.data(), &partial), NQ_STATUS_SUCCESS);
        said.push_back(take(partial));
    }
    said.push_back(flush(d));
    return said;
}

// An ordinary model gives at every capacity exactly what the search gives
// without its bounds: they stop shapes that no ordinary model has, and a
// small capacity must not make them bite. Bounds scaled down with the
// capacity (64 tokens and 4 096 units of work a step at capacity 1) cut into
// this model's steps and changed partial results and transcripts.
TEST(Decoder, OrdinaryModelsDecodeAsWithoutBoundsAtSmallCapacities) {
    const Graph graph = load(zipf_bigrams(2000, 3));
    ASSERT_TRUE(graph);
    bool scaled_bounds_bite = false;
    for (int32_t capacity : {1, 4}) {
        for (bool peaky : {true, false}) {
            const uint32_t seed = static_cast<uint32_t>(2 * capacity) + peaky;
            const Decoder bounded = make_decoder(graph.get(), 10.0f, capacity, 0.6f);
            const Decoder free = make_decoder(graph.get(), 10.0f, capacity, 0.6f);
            nq_decoder_set_bounds(free.get(), int64_t{1} << 40);
            const Decoder scaled = make_decoder(graph.get(), 10.0f, capacity, 0.6f);
            nq_decoder_set_bounds(scaled.get(), capacity);
            const std::vector<std::string> exact = decode_seeded(free.get(), seed, peaky);
            EXPECT_EQ(decode_seeded(bounded.get(), seed, peaky), exact)
                << "capacity " << capacity << (peaky ? ", peaky" : ", flat");
            scaled_bounds_bite |= decode_seeded(scaled.get(), seed, peaky) != exact;
            expect_consistent(bounded.get());
        }
    }
    EXPECT_TRUE(scaled_bounds_bite) << "the model no longer shows what scaled bounds did";
}

}  // namespace
