#include "lm/ngram_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lm/kgram.h"
#include "lm_test_util.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::build_block;
using nq_test::Bytes;
using nq_test::NgramNode;
using nq_test::ScratchFile;

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Order 2 over the words a b c d e, unigrams for a (0) and d (3) only, and
// the bigram a d; the root's back-off 0.5 gives a missing word 0.5 / 5.
const std::vector<NgramNode> kTwoUnigrams = {
    {{0}, 0.1, 0.5},
    {{0, 3}, 0.001, 0.3},  // a back-off of the highest order is never written
    {{3}, 0.01, 1.0},      // a back-off of 1 is left out
};

// Expected texts; a null ARPA text is a model that writer refuses.
struct TextCase {
    const char *what;
    int32_t order;
    std::vector<NgramNode> nodes;
    const char *arpa;
    const char *weights;
};

const TextCase kTextCases[] = {
    {"order 2, words without unigrams", 2, kTwoUnigrams,
     "\n\\data\\\nngram 1=5\nngram 2=1\n\n"
     "\\1-grams:\n-1.000000\ta\t-0.301030\n-2.000000\td\n-1.000000\tb\n-1.000000\tc\n-1.000000\te\n\n"
     "\\2-grams:\n-3.000000\ta d\n\n"
     "\\end\\\n",
     "16.000 0.301 \n1.000 0.301 2.000 -0.000 \n3.000 0.523 \n"},
    {"a level emptied by pruning", 3, kTwoUnigrams,
     "\n\\data\\\nngram 1=5\nngram 2=1\nngram 3=0\n\n"
     "\\1-grams:\n-1.000000\ta\t-0.301030\n-2.000000\td\n-1.000000\tb\n-1.000000\tc\n-1.000000\te\n\n"
     "\\2-grams:\n-3.000000\ta d\t-0.522879\n\n"
     "\\3-grams:\n\n"
     "\\end\\\n",
     "16.000 0.301 \n1.000 0.301 2.000 -0.000 \n3.000 0.523 \n\n"},
    {"order 0", 0, {}, "\n\\data\\\n\n\\end\\\n", "16.000 0.301 \n"},
    // Weights other than 1 are written whatever their size: left out, a
    // weight of 2 would read back as 1.
    {"back-off weights above 1",
     2,
     {{{0}, 0.1, 2.0}, {{0, 3}, 0.5, 1.0}, {{3}, 0.01, 1.0}, {{4}, 0.2, 1.5}},
     "\n\\data\\\nngram 1=5\nngram 2=1\n\n"
     "\\1-grams:\n-1.000000\ta\t0.301030\n-2.000000\td\n-0.698970\te\t0.176091\n-1.000000\tb\n-1.000000\tc\n\n"
     "\\2-grams:\n-0.301030\ta d\n\n"
     "\\end\\\n",
     "16.000 0.301 \n1.000 -0.301 2.000 -0.000 0.699 -0.176 \n0.301 -0.000 \n"},
    // The nodes on the way to e b c have probability 0, whose logarithm the
    // ARPA text cannot hold; the weight text writes it as 16.
    {"nodes of probability 0 on the way",
     3,
     {{{4, 1, 2}, 1.0, 0.25}},
     nullptr,
     "16.000 0.301 \n16.000 -0.000 \n16.000 -0.000 \n-0.000 0.602 \n"},
};

TEST(NgramTexts, ArpaAndWeightsAsFormatted) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c", "d", "e"});
    for (const TextCase &c : kTextCases) {
        const nq_test::Ngram ngram = nq_test::ngram_of(lexicon.get(), c.order, 0.5, c.nodes);
        const ScratchFile arpa("model.arpa");
        const ScratchFile weights("model.weights");
        ASSERT_EQ(nq_ngram_save_arpa(ngram.get(), arpa.path()),
                  c.arpa != nullptr ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT)
            << c.what;
        ASSERT_EQ(nq_ngram_save_weights(ngram.get(), weights.path()), NQ_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(text_of(arpa.read()), c.arpa != nullptr ? c.arpa : "") << c.what;
        EXPECT_EQ(text_of(weights.read()), c.weights) << c.what;
    }
}

Bytes saved_block(const nq_ngram_t *ngram) {
    const ScratchFile file("model.lm");
    EXPECT_EQ(nq_ngram_save(ngram, file.path()), NQ_STATUS_SUCCESS);
    return file.read();
}

TEST(NgramBlock, StoredBytesTruncateEightLog10) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c", "d", "e"});
    // 0.5: 8 log10 = -2.408, stored -2; 0.001: -24; 1: 0; 1e-20: -128; the
    // root's probability 0: -128; 2: 2.408, stored 2.
    const nq_test::Ngram ngram = nq_test::ngram_of(
        lexicon.get(), 2, 0.5, {{{0}, 0.5, 0.001}, {{0, 3}, 1e-20, 1.0}, {{3}, 1.0, 1.0}, {{4}, 2.0, 1.0}});
    EXPECT_EQ(saved_block(ngram.get()),
              build_block({{-1, -1, -128, -2}, {0, 0, -2, -24}, {1, 3, -128, 0}, {0, 3, 0, 0}, {0, 4, 2, 0}}, 3));
}

TEST(NgramBlock, WordFieldsFollowTheLexiconSize) {
    const struct {
        int32_t words;
        int32_t bits;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}};
    for (const auto &c : cases) {
        std::vector<std::string> words;
        char word[16];
        for (int32_t i = 0; i < c.words; ++i) {
            std::snprintf(word, sizeof word, "w%d", 1000 + i);
            words.emplace_back(word);
        }
        const nq_test::Lexicon lexicon = c.words > 0 ? nq_test::lexicon_of(words) : nq_test::empty_lexicon();
        std::vector<NgramNode> nodes;
        std::vector<nq_test::BlockNode> stored = {{-1, -1, -128, 0}};
        if (c.words > 0) {
            nodes.push_back({{0}, 1.0, 1.0});
            stored = {{-1, -1, -128, 0}, {0, 0, 0, 0}};
        }
        const nq_test::Ngram ngram = nq_test::ngram_of(lexicon.get(), c.words > 0 ? 1 : 0, 1.0, nodes);
        const Bytes block = saved_block(ngram.get());
        EXPECT_EQ(block, build_block(stored, c.bits)) << c.words;
        // Readable by the editable model, lone root included.
        const ScratchFile file("model.lm", block);
        nq_kgram_t *k = nullptr;
        EXPECT_EQ(nq_kgram_load(file.path(), &k), NQ_STATUS_SUCCESS) << c.words;
        nq_kgram_delete(k);
    }
}

// Counts of the root alone give a model of order 0; singletons give it a
// unigram for every word, and with them order 1: each writer writes the
// unigrams the block holds (an order left at 0 wrote an ARPA text of none),
// and the block reads back as the same model.
TEST(NgramWriters, SingletonsMakeAModelOfOrderZeroOneThatEveryWriterWrites) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c", "d"});
    nq_test::Ngram ngram;
    ASSERT_EQ(nq_test::ngram_from(nq_test::count_file({{0, 0, 3}}, 1), lexicon.get(), &ngram), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_order(ngram.get()), 0);
    ASSERT_EQ(nq_ngram_add_singletons(ngram.get()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_ngram_order(ngram.get()), 1);
    const ScratchFile arpa("model.arpa");
    const ScratchFile weights("model.weights");
    ASSERT_EQ(nq_ngram_save_arpa(ngram.get(), arpa.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_save_weights(ngram.get(), weights.path()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(text_of(arpa.read()),
              "\n\\data\\\nngram 1=4\n\n"
              "\\1-grams:\n-0.602060\ta\n-0.602060\tb\n-0.602060\tc\n-0.602060\td\n\n"
              "\\end\\\n");
    EXPECT_EQ(text_of(weights.read()), "16.000 -0.000 \n0.602 -0.000 0.602 -0.000 0.602 -0.000 0.602 -0.000 \n");
    const ScratchFile block("model.lm", saved_block(ngram.get()));
    nq_mgram_t *m = nullptr;
    ASSERT_EQ(nq_mgram_load(block.path(), &m), NQ_STATUS_SUCCESS);
    const nq_test::Mgram compact(m);
    EXPECT_EQ(nq_mgram_is_equivalent(compact.get(), ngram.get()), 1);
    nq_kgram_t *k = nullptr;
    ASSERT_EQ(nq_kgram_load(block.path(), &k), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_kgram_is_equivalent(k, ngram.get()), 1);
    nq_kgram_delete(k);
}

// What each writer refuses, with nothing written: ARPA, weights, block.
TEST(NgramWriters, RefuseModelsTheyCannotWriteFaithfully) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c", "d", "e"});
    constexpr nq_status_t ok = NQ_STATUS_SUCCESS;
    constexpr nq_status_t refused = NQ_STATUS_INVALID_ARGUMENT;
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    std::vector<NgramNode> deep;
    for (int32_t d = 1; d <= NQ_LM_MAX_ORDER + 1; ++d) deep.push_back({std::vector<int32_t>(d, 0), 0.5, 1.0});
    const struct {
        const char *what;
        int32_t order;
        double root_backoff;
        std::vector<NgramNode> nodes;
        nq_status_t arpa, weights, block;
    } cases[] = {
        {"a word id beyond the lexicon", 2, 0.5, {{{0}, 0.5, 0.5}, {{0, 5}, 0.5, 1.0}}, refused, ok, refused},
        {"a negative root weight", 1, -5.9e-16, {{{0}, 0.5, 1.0}}, refused, refused, refused},
        {"a probability that is not a number", 1, 0.5, {{{0}, nan, 1.0}}, refused, refused, refused},
        {"an infinite probability", 1, 0.5, {{{0}, inf, 1.0}}, refused, refused, refused},
        {"an infinite weight below the top", 2, 0.5, {{{0}, 0.5, inf}}, refused, refused, refused},
        {"a negative weight at the top", 1, 0.5, {{{0}, 0.5, -1.0}}, refused, refused, refused},
        {"a probability of 0", 1, 0.5, {{{0}, 0.0, 1.0}}, refused, ok, ok},
        {"a written weight of 0", 2, 0.5, {{{0}, 0.5, 0.0}}, refused, ok, ok},
        {"a weight of 0 at the top, not written", 1, 0.5, {{{0}, 0.5, 0.0}}, ok, ok, ok},
        {"a root weight of 0 for the missing words", 1, 0.0, {{{0}, 0.5, 1.0}}, refused, ok, ok},
        {"one level beyond the order limit", NQ_LM_MAX_ORDER + 1, 0.5, deep, ok, ok, refused},
    };
    for (const auto &c : cases) {
        const nq_test::Ngram ngram = nq_test::ngram_of(lexicon.get(), c.order, c.root_backoff, c.nodes);
        const struct {
            nq_status_t (*save)(const nq_ngram_t *, const char *);
            nq_status_t status;
        } writers[] = {{nq_ngram_save_arpa, c.arpa}, {nq_ngram_save_weights, c.weights}, {nq_ngram_save, c.block}};
        for (const auto &w : writers) {
            const ScratchFile file("model");
            EXPECT_EQ(w.save(ngram.get(), file.path()), w.status) << c.what;
            EXPECT_EQ(file.read().empty(), w.status != NQ_STATUS_SUCCESS) << c.what;
        }
    }
}

// A word that is empty or holds a blank would read back from an ARPA line as
// other words; a model of order 0 writes no word.
TEST(NgramWriters, ArpaRefusesWordsThatAreNoArpaToken) {
    for (const char *word : {"a b", "a\tb", "a\nb", "a\vb", "a\fb", "a\rb", " a", "a ", ""}) {
        nq_test::Lexicon lexicon = nq_test::lexicon_of({"c", "d"});
        ASSERT_EQ(nq_lexicon_add(lexicon.get(), &word, 1), NQ_STATUS_SUCCESS);
        for (int32_t order : {0, 1}) {
            const nq_test::Ngram ngram = nq_test::ngram_of(lexicon.get(), order, 0.5, {});
            const ScratchFile file("model.arpa");
            EXPECT_EQ(nq_ngram_save_arpa(ngram.get(), file.path()),
                      order == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT)
                << testing::PrintToString(word);
            EXPECT_EQ(file.read().empty(), order > 0);
            EXPECT_EQ(nq_ngram_save(ngram.get(), file.path()), NQ_STATUS_SUCCESS);
        }
    }
    // Other bytes are the word's own: punctuation and UTF-8 are written as
    // they are.
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"\"x\\y\"", "<s>", "\xC3\xA9t\xC3\xA9"});
    const nq_test::Ngram ngram = nq_test::ngram_of(lexicon.get(), 1, 0.5, {{{0}, 0.5, 1.0}});
    const ScratchFile file("model.arpa");
    ASSERT_EQ(nq_ngram_save_arpa(ngram.get(), file.path()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(text_of(file.read()),
              "\n\\data\\\nngram 1=3\n\n\\1-grams:\n-0.301030\t\"x\\y\"\n-0.778151\t<s>\n"
              "-0.778151\t\xC3\xA9t\xC3\xA9\n\n\\end\\\n");
}

TEST(NgramWriters, FailedWritesAreIoErrors) {
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"a", "b", "c", "d", "e"});
    const nq_test::Ngram good = nq_test::ngram_of(lexicon.get(), 2, 0.5, kTwoUnigrams);
    const bool have_full = [] {
        FILE *full = std::fopen("/dev/full", "w");
        if (full != nullptr) std::fclose(full);
        return full != nullptr;
    }();
    for (auto save : {nq_ngram_save_arpa, nq_ngram_save_weights, nq_ngram_save}) {
        if (have_full) {
            EXPECT_EQ(save(good.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
        }
        EXPECT_EQ(save(good.get(), "/nonexistent/model"), NQ_STATUS_IO_ERROR);
    }
}

}  // namespace
