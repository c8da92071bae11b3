#include "lm/ngram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "lm/ngram_writers.h"
#include "lm/word_tree.h"
#include "lm_test_util.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::Bytes;
using nq_test::count_file;
using nq_test::count_of;
using nq_test::gram_of;
using nq_test::Ngram;
using nq_test::ngram_from;
using nq_test::Sequences;
using nq_test::StoredNode;

// Words a b c d (ids 0..3); fields hold id + 1.
// root 10: a 4 (a b 2 (a b c 1), a c 1), b 3 (b a 1), c 2.
const std::vector<StoredNode> kTrigrams = {{0, 0, 10}, {1, 1, 4}, {2, 2, 2}, {3, 3, 1},
                                           {2, 3, 1},  {1, 2, 3}, {2, 1, 1}, {1, 3, 2}};

const nq_ngram_node_t *at(const nq_ngram_t *m, const std::vector<int32_t> &words) {
    return nq_ngram_find(m, words.data(), static_cast<int32_t>(words.size()));
}

std::vector<int32_t> child_words(const nq_ngram_node_t *node) {
    std::vector<int32_t> out;
    for (int32_t k = 0; k < node->num_children; ++k) out.push_back(node->children[k]->word);
    return out;
}

// n = 2, width 1, two counts, then a shape of three nested nodes.
const Bytes kThreeNodesInTwo = {2, 0, 0, 0, 1, 0, 0, 0, 2,    0, 0, 0, 0,    0, 0, 0,
                                1, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0x02, 0, 0, 0};

class NgramTest : public testing::Test {
  protected:
    nq_test::Lexicon abcd_ = nq_test::lexicon_of({"a", "b", "c", "d"});

    Ngram model(const std::vector<StoredNode> &nodes, int32_t b = 3) {
        Ngram m;
        EXPECT_EQ(ngram_from(count_file(nodes, b), abcd_.get(), &m), NQ_STATUS_SUCCESS);
        return m;
    }
};

TEST_F(NgramTest, EstimatesRelativeFrequenciesAndBackOffWeights) {
    const Ngram m = model(kTrigrams);
    ASSERT_TRUE(m);
    EXPECT_EQ(nq_ngram_order(m.get()), 3);
    EXPECT_EQ(nq_ngram_lexicon(m.get()), abcd_.get());
    const nq_ngram_node_t *root = nq_ngram_root(m.get());
    EXPECT_EQ(root->prob, 0.0);
    EXPECT_EQ(root->count, 10);

    // Root: three unigrams of four words, 1 of 10 left over.
    EXPECT_EQ(root->backoff, ((10.0 - 9.0) / 10.0) / (1.0 - 0.25 - 0.25 - 0.25));
    EXPECT_EQ(at(m.get(), {0})->prob, 4.0 / 10.0);
    EXPECT_EQ(at(m.get(), {1})->prob, 3.0 / 10.0);
    EXPECT_EQ(at(m.get(), {2})->prob, 2.0 / 10.0);
    // a: b and c follow it; the empty history gives them 0.3 and 0.2.
    EXPECT_EQ(at(m.get(), {0, 1})->prob, 2.0 / 4.0);
    EXPECT_EQ(at(m.get(), {0, 2})->prob, 1.0 / 4.0);
    EXPECT_EQ(at(m.get(), {0})->backoff, ((4.0 - 3.0) / 4.0) / (1.0 - 3.0 / 10.0 - 2.0 / 10.0));
    // b: a follows it.
    const double b_backoff = ((3.0 - 1.0) / 3.0) / (1.0 - 4.0 / 10.0);
    EXPECT_EQ(at(m.get(), {1})->backoff, b_backoff);
    EXPECT_EQ(at(m.get(), {2})->backoff, 1.0);  // a leaf: a / a
    // a b: c follows it; after b alone, c backs off to the unigram.
    EXPECT_EQ(at(m.get(), {0, 1, 2})->prob, 1.0 / 2.0);
    EXPECT_EQ(at(m.get(), {0, 1})->backoff, ((2.0 - 1.0) / 2.0) / (1.0 - b_backoff * (2.0 / 10.0)));
    // Deepest level: never visited, back-off as created.
    EXPECT_EQ(at(m.get(), {0, 1, 2})->backoff, 1.0);
    EXPECT_EQ(at(m.get(), {0, 2})->backoff, 1.0);

    struct Case {
        std::vector<int32_t> history;
        int32_t word;
        double estimate;
    } cases[] = {
        {{}, 0, 0.4},
        {{}, 3, root->backoff / 4.0},  // no unigram: uniform after the root's back-off
        {{0}, 1, 0.5},
        {{0}, 3, at(m.get(), {0})->backoff * root->backoff / 4.0},
        {{0, 1}, 2, 0.5},
        {{0, 1}, 0, at(m.get(), {0, 1})->backoff * (1.0 / 3.0)},  // b a
        {{0, 1}, 3, at(m.get(), {0, 1})->backoff * b_backoff * root->backoff / 4.0},
        {{3, 3}, 1, 0.3},  // contexts missing: no weight on the way
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nq_ngram_estimate(m.get(), c.history.data(), static_cast<int32_t>(c.history.size()), c.word),
                  c.estimate)
            << c.history.size() << " " << c.word;
    }
}

// The back-off estimate spelled out over the model's records, contexts found
// afresh for every word by a linear scan.
const nq_ngram_node_t *scan_child(const nq_ngram_node_t *node, int32_t word) {
    for (int32_t k = 0; k < node->num_children; ++k) {
        if (node->children[k]->word == word) return node->children[k];
    }
    return nullptr;
}

double plain_estimate(const nq_ngram_t *m, const std::vector<int32_t> &history, int32_t word) {
    double acc = 1.0;
    for (size_t j = 0; j <= history.size(); ++j) {
        const nq_ngram_node_t *context = nq_ngram_root(m);
        for (size_t i = j; i < history.size() && context != nullptr; ++i) context = scan_child(context, history[i]);
        if (context == nullptr) continue;
        if (const nq_ngram_node_t *hit = scan_child(context, word)) return hit->prob * acc;
        acc *= context->backoff;
    }
    return acc / static_cast<double>(nq_lexicon_size(nq_ngram_lexicon(m)));
}

// A model estimated from counts of windows of a random text (every suffix
// of an n-gram is an n-gram too) and of random sequences (shortened histories
// often missing or lacking the word), over a vocabulary small enough that
// many histories share their shortened history. Orders 2 to 4.
struct RandomModel {
    int32_t order = 0;
    nq_test::Lexicon lexicon;
    std::string counts;  // the count file's bytes
    std::mt19937 rng;

    explicit RandomModel(uint32_t seed) : order(2 + static_cast<int32_t>(seed % 3)), rng(seed) {
        std::vector<std::string> texts;
        for (int32_t w = 0; w < 5 + static_cast<int32_t>(seed % 5) * 4; ++w) {
            char text[16];
            std::snprintf(text, sizeof text, "w%02d", w);
            texts.emplace_back(text);
        }
        lexicon = nq_test::lexicon_of(texts);
        std::vector<int32_t> text(400);
        for (int32_t &w : text) w = word() % (1 + word());  // low ids more frequent
        Sequences sequences;
        for (size_t i = 0; i < text.size(); ++i) {
            sequences.emplace_back(text.begin() + static_cast<ptrdiff_t>(i),
                                   text.begin() + static_cast<ptrdiff_t>(std::min(text.size(), i + order)));
        }
        for (int32_t i = 0; i < 150; ++i) {
            std::vector<int32_t> s(static_cast<size_t>(length()));
            for (int32_t &w : s) w = word();
            sequences.push_back(s);
        }
        const nq_test::Gram gram = gram_of(order, lexicon.get(), sequences);
        const nq_test::Count count = count_of(gram.get(), sequences);
        const nq_test::ScratchFile file("counts");
        EXPECT_EQ(nq_count_save(count.get(), file.path()), NQ_STATUS_SUCCESS);
        const Bytes bytes = file.read();
        counts.assign(bytes.begin(), bytes.end());
    }

    int32_t word() { return std::uniform_int_distribution<int32_t>(0, nq_lexicon_size(lexicon.get()) - 1)(rng); }
    int32_t length() { return std::uniform_int_distribution<int32_t>(1, order)(rng); }

    Ngram estimated() const {
        Ngram m;
        EXPECT_EQ(ngram_from(Bytes(counts.begin(), counts.end()), lexicon.get(), &m), NQ_STATUS_SUCCESS);
        EXPECT_EQ(nq_ngram_order(m.get()), order);
        return m;
    }
};

TEST_F(NgramTest, RandomModelsMatchThePlainEstimatorBitForBit) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        RandomModel random(seed);
        const int32_t order = random.order;
        const Ngram m = random.estimated();
        ASSERT_TRUE(m);
        const double L = static_cast<double>(nq_lexicon_size(random.lexicon.get()));

        // Every history's weight, from its children and the plain estimate of
        // each child's word after the history shortened by its first word.
        int32_t histories = 0;
        std::vector<std::pair<const nq_ngram_node_t *, std::vector<int32_t>>> pending = {{nq_ngram_root(m.get()), {}}};
        while (!pending.empty()) {
            const auto [h, path] = pending.back();
            pending.pop_back();
            const auto d = static_cast<int32_t>(path.size());
            if (d == order || h->num_children == 0) {
                EXPECT_EQ(h->backoff, 1.0) << seed;
                continue;
            }
            ++histories;
            const auto a = static_cast<double>(h->count);
            double s = 0.0;
            double b = 1.0;
            const std::vector<int32_t> shortened(path.begin() + (d > 0 ? 1 : 0), path.end());
            for (int32_t k = 0; k < h->num_children; ++k) {
                const nq_ngram_node_t *c = h->children[k];
                EXPECT_EQ(c->prob, static_cast<double>(c->count) / a) << seed;
                s += static_cast<double>(c->count);
                b -= d == 0 ? 1.0 / L : plain_estimate(m.get(), shortened, c->word);
                std::vector<int32_t> longer = path;
                longer.push_back(c->word);
                pending.emplace_back(c, longer);
            }
            const double r = (a - s) / a;
            EXPECT_EQ(h->backoff, !(b > 1e-8) || r == 0.0 ? 0.001 : r / b) << seed << " depth " << d;
        }
        EXPECT_GT(histories, 5) << seed;

        // The public estimate over histories of every length, present or not.
        for (int32_t q = 0; q < 300; ++q) {
            std::vector<int32_t> history(static_cast<size_t>(random.length() - 1));
            for (int32_t &w : history) w = random.word();
            const int32_t w = random.word();
            EXPECT_EQ(nq_ngram_estimate(m.get(), history.data(), static_cast<int32_t>(history.size()), w),
                      plain_estimate(m.get(), history, w))
                << seed;
        }
    }
}

// Pruning spelled out: the same walk, with the plain estimate for every leaf.
void plain_prune(const nq_ngram_t *m, nq_ngram_node_t *node, std::vector<int32_t> *path, double threshold) {
    const auto total = static_cast<double>(nq_ngram_root(m)->count);
    const double L = static_cast<double>(nq_lexicon_size(nq_ngram_lexicon(m)));
    for (int32_t k = node->num_children - 1; k >= 0; --k) {
        nq_ngram_node_t *c = node->children[k];
        path->push_back(c->word);
        plain_prune(m, c, path, threshold);
        if (c->num_children == 0) {
            c->backoff = 1.0;
            const double p = std::log10(c->prob);
            const double estimate =
                path->size() == 1
                    ? 1.0 / L
                    : plain_estimate(m, std::vector<int32_t>(path->begin() + 1, path->end() - 1), path->back());
            const double e = std::log10(estimate * node->backoff);
            if (e >= p || threshold > std::fabs(e - p) * static_cast<double>(c->count) / total) {
                nq::word_tree::remove(node, k);
            }
        }
        path->pop_back();
    }
}

// Same words, counts, probabilities and weights all the way down.
void expect_same_tree(const nq_ngram_node_t *a, const nq_ngram_node_t *b, const std::string &where) {
    ASSERT_EQ(a->word, b->word) << where;
    EXPECT_EQ(a->count, b->count) << where;
    EXPECT_EQ(a->prob, b->prob) << where;
    EXPECT_EQ(a->backoff, b->backoff) << where;
    ASSERT_EQ(a->num_children, b->num_children) << where;
    for (int32_t k = 0; k < a->num_children; ++k) {
        expect_same_tree(a->children[k], b->children[k], where + " " + std::to_string(a->children[k]->word));
    }
}

TEST_F(NgramTest, RandomModelsPruneAsThePlainWalkDoes) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const RandomModel random(seed);
        for (double threshold : {0.0, 0.002, 0.01, 0.05}) {
            const Ngram pruned = random.estimated();
            const Ngram plain = random.estimated();
            ASSERT_TRUE(pruned && plain);
            ASSERT_EQ(nq_ngram_prune(pruned.get(), threshold), NQ_STATUS_SUCCESS);
            std::vector<int32_t> path;
            plain_prune(plain.get(), plain->root, &path, threshold);
            expect_same_tree(nq_ngram_root(pruned.get()), nq_ngram_root(plain.get()),
                             "seed " + std::to_string(seed) + " threshold " + std::to_string(threshold));
        }
    }
}

TEST_F(NgramTest, FloorsAndShapes) {
    // Root only: nothing estimated.
    Ngram m = model({{0, 0, 3}});
    EXPECT_EQ(nq_ngram_order(m.get()), 0);
    EXPECT_EQ(nq_ngram_root(m.get())->prob, 0.0);
    EXPECT_EQ(nq_ngram_root(m.get())->backoff, 1.0);

    // Counts that leave no mass (R = 0), and a root whose unigrams cover the
    // lexicon (B = 0 up to rounding), take the floor 0.001.
    m = model({{0, 0, 8}, {1, 1, 2}, {2, 2, 2}, {1, 2, 2}, {1, 3, 2}, {1, 4, 1}});
    EXPECT_EQ(at(m.get(), {0})->backoff, 0.001);
    EXPECT_EQ(nq_ngram_root(m.get())->backoff, 0.001);

    // Unigrams only: every unigram keeps back-off 1.
    m = model({{0, 0, 7}, {1, 1, 3}, {1, 4, 2}});
    EXPECT_EQ(nq_ngram_order(m.get()), 1);
    EXPECT_EQ(nq_ngram_root(m.get())->backoff, ((7.0 - 5.0) / 7.0) / (1.0 - 0.25 - 0.25));
    EXPECT_EQ(at(m.get(), {0})->backoff, 1.0);
    EXPECT_EQ(at(m.get(), {3})->backoff, 1.0);
}

TEST_F(NgramTest, MassLeftOverIsExactForCountsBeyondDoublePrecision) {
    // 2^56 + 8 against children of 2^55 + 12 and 2^55 - 5: one count left,
    // where the counts taken as doubles would leave -16.
    const uint64_t total = (uint64_t{1} << 56) + 8;
    const uint64_t first = (uint64_t{1} << 55) + 12;
    const uint64_t second = total - first - 1;
    ASSERT_LT(static_cast<double>(total) - (static_cast<double>(first) + static_cast<double>(second)), 0.0);
    Ngram m = model({{0, 0, total}, {1, 1, first}, {1, 2, second}});
    const double root_backoff = (1.0 / static_cast<double>(total)) / (1.0 - 0.25 - 0.25);
    EXPECT_EQ(nq_ngram_root(m.get())->backoff, root_backoff);

    // What the singletons get from it is a probability, and every writer
    // takes the model.
    ASSERT_EQ(nq_ngram_add_singletons(m.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(at(m.get(), {3})->prob, root_backoff / 4.0);
    const nq_test::ScratchFile arpa("model.arpa"), weights("model.weights"), block("model.lm");
    ASSERT_EQ(nq_ngram_save_arpa(m.get(), arpa.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_save_weights(m.get(), weights.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_save(m.get(), block.path()), NQ_STATUS_SUCCESS);
    const Bytes text = arpa.read();
    EXPECT_EQ(std::string(text.begin(), text.end()).find("nan"), std::string::npos);
}

TEST_F(NgramTest, InconsistentAndMalformedCountFilesAreRefused) {
    const Bytes good = count_file(kTrigrams, 3);
    const auto with = [&](size_t at, int32_t v) { return nq_test::with_i32(good, at, v); };
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"root never counted", count_file({{0, 0, 0}}, 1)},
        {"unigrams above the total", count_file({{0, 0, 4}, {1, 1, 3}, {1, 2, 2}}, 2)},
        {"a history below its children", count_file({{0, 0, 9}, {1, 1, 2}, {2, 2, 2}, {2, 3, 1}}, 2)},
        {"an n-gram never counted", count_file({{0, 0, 9}, {1, 1, 0}}, 2)},
        {"a count of 2^63", count_file({{0, 0, uint64_t{1} << 63}}, 1)},
        {"children summing past 2^63",
         count_file({{0, 0, INT64_MAX}, {1, 1, uint64_t{1} << 62}, {1, 2, uint64_t{1} << 62}}, 2)},
        {"a word beyond the lexicon", count_file({{0, 0, 2}, {1, 5, 1}}, 3)},
        {"a child with field 0", count_file({{0, 0, 2}, {1, 0, 1}}, 3)},
        {"a root with a word", count_file({{0, 1, 2}}, 3)},
        {"siblings out of order", count_file({{0, 0, 9}, {1, 3, 2}, {1, 1, 1}}, 3)},
        {"a repeated sibling", count_file({{0, 0, 9}, {1, 1, 1}, {2, 2, 1}, {1, 1, 5}, {2, 3, 2}}, 3)},
        {"n = 0", with(0, 0)},
        {"n beyond the bytes", with(0, 1 << 30)},
        {"width 0", with(4, 0)},
        {"width 32", with(4, 32)},
        {"more nodes than n", kThreeNodesInTwo},
    };
    for (const Case &c : cases) {
        Ngram m;
        EXPECT_EQ(ngram_from(c.bytes, abcd_.get(), &m), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
    for (size_t size = 0; size < good.size(); ++size) {
        Ngram m;
        EXPECT_EQ(ngram_from(Bytes(good.begin(), good.begin() + size), abcd_.get(), &m), NQ_STATUS_INVALID_ARGUMENT)
            << size;
    }
    nq_ngram_t *none = reinterpret_cast<nq_ngram_t *>(1);
    EXPECT_EQ(nq_ngram_init("/nonexistent/counts", abcd_.get(), &none), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(none, nullptr);
}

TEST_F(NgramTest, PruneRemovesLeavesThatBackOffPricesAsWell) {
    // b a: 1 of 3 after b, against 0.4 * b's back-off (0.667 / 0.6) after
    // backing off: the back-off price is higher, so any threshold removes it.
    for (double threshold : {0.0, -5.0}) {
        Ngram m = model(kTrigrams);
        nq_ngram_prune(m.get(), threshold);
        EXPECT_EQ(at(m.get(), {1, 0}), nullptr) << threshold;
        // Nothing else goes at threshold 0: a b c, a b, a c and the unigrams stay.
        EXPECT_NE(at(m.get(), {0, 1, 2}), nullptr);
        EXPECT_NE(at(m.get(), {0, 2}), nullptr);
        EXPECT_EQ(child_words(nq_ngram_root(m.get())), (std::vector<int32_t>{0, 1, 2}));
        // b, now a leaf, had its weight reset to 1 when it was examined.
        EXPECT_EQ(at(m.get(), {1})->backoff, 1.0);
        EXPECT_EQ(nq_ngram_order(m.get()), 3);
    }
    // A threshold above every weighted difference: the trigram goes, then
    // a b, now a leaf, is tested in the same call and goes too.
    Ngram m = model(kTrigrams);
    nq_ngram_prune(m.get(), 1.0);
    EXPECT_EQ(at(m.get(), {0, 1, 2}), nullptr);
    EXPECT_EQ(at(m.get(), {0, 1}), nullptr);
    EXPECT_EQ(nq_ngram_order(m.get()), 3);  // the emptied level still counts
    // Unigrams are tested like other leaves: all of them fall at 1.0 here.
    EXPECT_EQ(nq_ngram_root(m.get())->num_children, 0);
}

TEST(NgramPrune, AWideNodeClosesUpOnceWhateverItLoses) {
    // 20 000 unigrams, every other one rare: pruning removes the rare ones,
    // and the root's array is closed up and shrunk once at the end, not
    // resized for each removal (the time is bench/lm_hostile_bench's). The
    // allocations do not see children moved: a pruning that shifts the later
    // children down at each removal asks for no more of them, and moves
    // n^2 / 4 children here, where closing up once moves each kept one once.
    constexpr int32_t kUnigrams = 20000;
    const auto lexicon = nq_test::numbered_lexicon(kUnigrams);
    std::vector<StoredNode> nodes = {{0, 0, 0}};
    for (int32_t k = 0; k < kUnigrams; ++k) {
        nodes.push_back({1, static_cast<uint32_t>(k + 1), k % 2 == 0 ? 1u : 1000u});
        nodes[0].count += nodes.back().count;
    }
    nodes[0].count += nodes[0].count / 10;
    Ngram m;
    ASSERT_EQ(ngram_from(count_file(nodes, 15), lexicon.get(), &m), NQ_STATUS_SUCCESS);
    const int64_t before = allocfail::count();
    const int64_t moved = m->moves;
    ASSERT_EQ(nq_ngram_prune(m.get(), 1e-6), NQ_STATUS_SUCCESS);
    EXPECT_LE(allocfail::count() - before, 8);
    EXPECT_LE(m->moves - moved, kUnigrams / 2);
    const nq_ngram_node_t *root = nq_ngram_root(m.get());
    ASSERT_EQ(root->num_children, kUnigrams / 2);
    for (int32_t k = 0; k < root->num_children; ++k) ASSERT_EQ(root->children[k]->word, 2 * k + 1);
}

// The count file of the windows of `order` words of a text of `length`
// distinct words in shuffled order, and its number of n-grams.
Bytes windows_counts(const nq_lexicon_t *lexicon, int32_t order, int32_t length, int64_t *ngrams) {
    std::vector<int32_t> text(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) text[static_cast<size_t>(i)] = i;
    std::shuffle(text.begin(), text.end(), std::mt19937(5));
    Sequences windows;
    for (int32_t i = 0; i < length; ++i) {
        windows.emplace_back(text.begin() + i, text.begin() + std::min(i + order, length));
    }
    const nq_test::Gram gram = gram_of(order, lexicon, windows);
    const nq_test::Count count = count_of(gram.get(), windows);
    const nq_test::ScratchFile file("windows.counts");
    EXPECT_EQ(nq_count_save(count.get(), file.path()), NQ_STATUS_SUCCESS);
    std::vector<int32_t> per_order(static_cast<size_t>(order));
    nq_gram_num_grams(gram.get(), per_order.data());
    *ngrams = 0;
    for (int32_t n : per_order) *ngrams += n;
    return file.read();
}

// The windows of 32 words of a text of distinct words: estimating a node of
// depth d looks up the d - 1 shorter histories of its history, d^2 / 2
// searches when each is found from the root (154 per node here); the
// suffixes found on the way make it about one. Pruning everything tests every
// node as a leaf through the contexts of its parent: found from the root,
// 84 searches per node; each found from the parent's own, about d / 2 (8.5
// here); found only as far as the tests need, about two.
TEST(NgramWork, DeepWindowsCostAFewSearchesPerNode) {
    constexpr int32_t kOrder = 32;
    constexpr int32_t kText = 600;
    const auto lexicon = nq_test::numbered_lexicon(kText);
    int64_t ngrams = 0;
    Ngram m;
    ASSERT_EQ(ngram_from(windows_counts(lexicon.get(), kOrder, kText, &ngrams), lexicon.get(), &m), NQ_STATUS_SUCCESS);
    EXPECT_LE(m->searches, 2 * ngrams);
    const int64_t before = m->searches;
    ASSERT_EQ(nq_ngram_prune(m.get(), 1e9), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_ngram_root(m.get())->num_children, 0);
    EXPECT_LE(m->searches - before, 4 * ngrams);
}

TEST_F(NgramTest, SingletonsFillTheLexiconAndFallToAnyPositiveThreshold) {
    Ngram m = model({{0, 0, 7}, {1, 1, 3}, {1, 4, 2}});
    const double root_backoff = nq_ngram_root(m.get())->backoff;
    ASSERT_EQ(nq_ngram_add_singletons(m.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(child_words(nq_ngram_root(m.get())), (std::vector<int32_t>{0, 1, 2, 3}));
    for (int32_t w : {1, 2}) {
        EXPECT_EQ(at(m.get(), {w})->prob, root_backoff / 4.0);
        EXPECT_EQ(at(m.get(), {w})->count, 0);
        EXPECT_EQ(at(m.get(), {w})->backoff, 1.0);
    }
    EXPECT_EQ(at(m.get(), {0})->prob, 3.0 / 7.0);
    // A second call finds every word with a probability: nothing changes.
    ASSERT_EQ(nq_ngram_add_singletons(m.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_ngram_root(m.get())->num_children, 4);
    EXPECT_EQ(at(m.get(), {1})->prob, root_backoff / 4.0);

    nq_ngram_prune(m.get(), 1e-12);
    EXPECT_EQ(child_words(nq_ngram_root(m.get())), (std::vector<int32_t>{0, 3}));
}

TEST_F(NgramTest, CompactModelEquivalence) {
    // a 0.1 (cost 8 exactly), b 0.5, c 0.4; the root's weight is the floor.
    const Ngram m = model({{0, 0, 10}, {1, 1, 1}, {1, 2, 5}, {1, 3, 4}});
    ASSERT_EQ(nq_ngram_root(m.get())->backoff, 0.001);
    struct Case {
        const char *what;
        std::vector<nq_test::LmNode> nodes;
        int equivalent;
    } cases[] = {
        {"costs truncated", {{-1, -1, 127, 24}, {0, 0, 8, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 1},
        {"one unit under", {{-1, -1, 127, 24}, {0, 0, 7, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 1},
        {"one unit over", {{-1, -1, 127, 24}, {0, 0, 9, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 1},
        {"two units under", {{-1, -1, 127, 24}, {0, 0, 6, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 0},
        {"two units over", {{-1, -1, 127, 24}, {0, 0, 10, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 0},
        {"root's 0 not 127", {{-1, -1, 126, 24}, {0, 0, 8, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 0},
        {"back-off two units off", {{-1, -1, 127, 22}, {0, 0, 8, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 0},
        {"a unigram missing", {{-1, -1, 127, 24}, {0, 0, 8, 0}, {0, 1, 2, 0}}, 0},
        {"another word", {{-1, -1, 127, 24}, {0, 0, 8, 0}, {0, 1, 2, 0}, {0, 3, 3, 0}}, 0},
        {"an extra bigram", {{-1, -1, 127, 24}, {0, 0, 8, 0}, {1, 1, 0, 0}, {0, 1, 2, 0}, {0, 2, 3, 0}}, 0},
    };
    for (const Case &c : cases) {
        const nq_test::Mgram compact = nq_test::mgram_of(c.nodes);
        ASSERT_TRUE(compact) << c.what;
        EXPECT_EQ(nq_mgram_is_equivalent(compact.get(), m.get()), c.equivalent) << c.what;
    }
}

TEST_F(NgramTest, DeepChains) {
    // Chains beyond the order limit are refused as the walk reaches them,
    // before any estimation.
    const auto one = nq_test::lexicon_of({"a"});
    std::vector<StoredNode> chain = nq_test::stored_chain(1000000, 5);
    Ngram m;
    EXPECT_EQ(ngram_from(count_file(chain, 1), one.get(), &m), NQ_STATUS_INVALID_ARGUMENT);
    chain.resize(NQ_LM_MAX_ORDER + 2);
    EXPECT_EQ(ngram_from(count_file(chain, 1), one.get(), &m), NQ_STATUS_INVALID_ARGUMENT);

    // A chain of the full order is estimated and pruned from the leaf up:
    // each node has probability 1 and its history the floor weight 0.001, a
    // difference of 3 in log10 at full weight. Below 3 nothing goes; above it
    // the whole chain goes, each node becoming a leaf in turn.
    chain.resize(NQ_LM_MAX_ORDER + 1);
    const std::vector<int32_t> path(NQ_LM_MAX_ORDER, 0);
    for (double threshold : {2.9, 3.1}) {
        ASSERT_EQ(ngram_from(count_file(chain, 1), one.get(), &m), NQ_STATUS_SUCCESS);
        EXPECT_EQ(nq_ngram_order(m.get()), NQ_LM_MAX_ORDER);
        EXPECT_EQ(nq_ngram_find(m.get(), path.data(), NQ_LM_MAX_ORDER - 1)->backoff, 0.001);
        EXPECT_EQ(nq_ngram_find(m.get(), path.data(), NQ_LM_MAX_ORDER)->prob, 1.0);
        nq_ngram_prune(m.get(), threshold);
        EXPECT_EQ(nq_ngram_find(m.get(), path.data(), NQ_LM_MAX_ORDER) != nullptr, threshold < 3.0);
        EXPECT_EQ(nq_ngram_root(m.get())->num_children, threshold < 3.0 ? 1 : 0);
    }
}

}  // namespace
