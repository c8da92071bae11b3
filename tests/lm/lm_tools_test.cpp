// The language-model tools end to end on a small text: lexicon, n-gram set,
// counts, the estimated model pruned and given singletons, its three files,
// and the block read back by the compact and the editable model, which is
// then boosted, extended and saved again. Every file written on the way is
// also cut at every length and written to a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lm/count.h"
#include "lm/gram.h"
#include "lm/kgram.h"
#include "lm/mgram.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"
#include "lm_test_util.h"
#include "util/owned.h"

namespace {

using nq_test::Bytes;
using nq_test::ScratchFile;

using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;
using Count = nq::Owned<nq_count_t, nq_count_delete>;
using Kgram = nq::Owned<nq_kgram_t, nq_kgram_delete>;

const char kText[] =
    "the cat sat on the mat . the dog sat on the log . a cat and a dog sat on the mat . "
    "the cat saw the dog . the dog saw a cat on the log . a dog and the cat sat .";

// Order of every n-gram in the run. It sets the window length, the number of ARPA sections and,
// plus one for the root, the number of weight lines.
constexpr int32_t kOrder = 3;

// Splits on any run of whitespace, so no empty words appear, and "." counts as a word like any
// other.
std::vector<std::string> split(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Every window of up to kOrder words, one starting at each position.
std::vector<std::vector<int32_t>> windows(const std::vector<int32_t> &ids) {
    // Gives position i the slice ids[i, min(size, i + kOrder)), so the last kOrder - 1 windows are
    // shorter. For 5 ids and order 3 this gives [0,3) [1,4) [2,5) [3,5) [4,5). Every n-gram of up
    // to kOrder words in the text is therefore a prefix of at least one window.
    std::vector<std::vector<int32_t>> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        const size_t end = std::min(ids.size(), i + kOrder);
        out.emplace_back(ids.begin() + static_cast<ptrdiff_t>(i), ids.begin() + static_cast<ptrdiff_t>(end));
    }
    return out;
}

// Splits at each '\n' without keeping it. A final line with no line end is reported, not returned.
// Empty input gives no lines.
std::vector<std::string> lines_of(const Bytes &bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t b : bytes) {
        if (b == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    }
    EXPECT_TRUE(line.empty()) << "text does not end with a line end";
    return lines;
}

// The unigrams' word ids in list order, and whether every child list of the
// model is strictly ascending.
std::vector<int32_t> unigrams(const nq_kgram_t *k) {
    // The root is node 0. Its children are chained through next_sibling, and a negative index ends
    // the chain.
    std::vector<int32_t> out;
    for (int32_t c = k->first_child[0]; c >= 0; c = k->next_sibling[c]) out.push_back(k->word[c]);
    return out;
}

// Compares each adjacent pair of siblings under every node. A repeated word id fails, as does a
// descent. Lists of zero or one child pass.
bool lists_ascend(const nq_kgram_t *k) {
    for (int32_t i = 0; i < k->size; ++i) {
        for (int32_t c = k->first_child[i]; c >= 0 && k->next_sibling[c] >= 0; c = k->next_sibling[c]) {
            if (k->word[k->next_sibling[c]] <= k->word[c]) return false;
        }
    }
    return true;
}

// Nodes per depth of the estimated model (depth 0 the root).
std::vector<int32_t> nodes_per_depth(const nq_ngram_t *ngram) {
    // Depth-first walk with an explicit stack. Each node adds one to the slot of its depth, so
    // at[0] ends as 1 for the root.
    std::vector<int32_t> at(static_cast<size_t>(ngram->order) + 1, 0);
    std::vector<std::pair<const nq_ngram_node_t *, int32_t>> stack = {{ngram->root, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        ++at[static_cast<size_t>(depth)];
        for (int32_t k = 0; k < node->num_children; ++k) stack.push_back({node->children[k], depth + 1});
    }
    return at;
}

std::string formatted(const char *format, int32_t a, int32_t b = 0) {
    char text[64];
    // Both ints are always passed. A format with a single %d ignores the second, and output longer
    // than 63 characters is cut.
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The ARPA text: its count lines, and one section per order whose lines are
// as many as announced, each with the order's number of words.
void expect_arpa_shape(const Bytes &text, const std::vector<int32_t> &per_depth, int32_t vocabulary) {
    // Expected layout: an empty line, "\data\", one "ngram k=n" line per order and an empty line.
    // Then come each order's header, its entries and an empty line, and finally "\end\".
    const std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    // Covers every header line read before the first section, so those reads stay in range.
    ASSERT_GE(lines.size(), 3u + kOrder);
    EXPECT_EQ(lines[at++], "");
    EXPECT_EQ(lines[at++], "\\data\\");
    for (int32_t k = 1; k <= kOrder; ++k) {
        // Unigrams are announced as the whole vocabulary, because the model has had singletons
        // added by the time it is written. Higher orders use the counted nodes at that depth.
        const int32_t announced = k == 1 ? vocabulary : per_depth[static_cast<size_t>(k)];
        EXPECT_EQ(lines[at++], formatted("ngram %d=%d", k, announced));
    }
    EXPECT_EQ(lines[at++], "");
    for (int32_t k = 1; k <= kOrder; ++k) {
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at++], formatted("\\%d-grams:", k));
        const int32_t announced = k == 1 ? vocabulary : per_depth[static_cast<size_t>(k)];
        for (int32_t j = 0; j < announced; ++j, ++at) {
            ASSERT_LT(at, lines.size());
            const std::string &line = lines[at];
            // The words are the field between the first and second tab, or up to the line's end.
            // For "-1.2\tthe cat\t-0.3", words is "the cat" with one space, which suits k = 2.
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            const size_t end = line.find('\t', tab + 1);
            const std::string words = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
            EXPECT_EQ(static_cast<int32_t>(std::count(words.begin(), words.end(), ' ')), k - 1) << line;
            // A back-off field only below the highest order.
            if (k == kOrder) {
                EXPECT_EQ(end, std::string::npos) << line;
            }
        }
        EXPECT_EQ(lines[at++], "") << k;
    }
    EXPECT_EQ(lines[at++], "\\end\\");
    // Nothing may follow "\end\".
    EXPECT_EQ(at, lines.size());
}

class LmTools : public testing::Test {
  protected:
    void SetUp() override {
        // The text has 11 distinct words: the, cat, sat, on, mat, ., dog, log, a, and, saw.
        text_ = split(kText);
        // Two lexicon words that the text never uses get their unigrams from
        // the singletons.
        std::set<std::string> vocabulary(text_.begin(), text_.end());
        vocabulary.insert("apple");
        vocabulary.insert("zebra");
        // The std::set orders the words byte-wise, so words_ is ascending and holds 13 words with
        // the two added ones.
        words_.assign(vocabulary.begin(), vocabulary.end());
        lexicon_ = nq_test::lexicon_of(words_);
        // Every text word is in the lexicon, so each id is a real one.
        for (const std::string &w : text_) ids_.push_back(nq_lexicon_encode(lexicon_.get(), w.c_str()));
    }

    std::vector<std::string> text_;
    std::vector<std::string> words_;
    nq_test::Lexicon lexicon_;
    std::vector<int32_t> ids_;
};

TEST_F(LmTools, FromTextToEditedBlock) {
    const auto vocabulary = static_cast<int32_t>(words_.size());
    const std::vector<std::vector<int32_t>> sequences = windows(ids_);

    nq_gram_t *raw_gram = nullptr;
    ASSERT_EQ(nq_gram_init(kOrder, lexicon_.get(), &raw_gram), NQ_STATUS_SUCCESS);
    const Gram gram(raw_gram);
    for (const auto &s : sequences) {
        ASSERT_EQ(nq_gram_insert(gram.get(), s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
    }
    const ScratchFile set_file("text.set");
    // The set goes through its file and back, and everything after is built from the loaded copy.
    // This makes the save/load round trip part of the pipeline.
    ASSERT_EQ(nq_gram_save(gram.get(), set_file.path()), NQ_STATUS_SUCCESS);
    nq_gram_t *raw_loaded = nullptr;
    ASSERT_EQ(nq_gram_load(set_file.path(), lexicon_.get(), &raw_loaded), NQ_STATUS_SUCCESS);
    const Gram loaded(raw_loaded);
    EXPECT_EQ(nq_gram_is_equal(gram.get(), loaded.get()), 1);

    nq_count_t *raw_count = nullptr;
    // The count tree takes its shape from the set and is then filled with the same windows the set
    // was built from.
    ASSERT_EQ(nq_count_init(loaded.get(), &raw_count), NQ_STATUS_SUCCESS);
    const Count count(raw_count);
    for (const auto &s : sequences) {
        ASSERT_EQ(nq_count_insert(count.get(), s.data(), static_cast<int32_t>(s.size())), NQ_STATUS_SUCCESS);
    }
    EXPECT_EQ(nq_count_is_valid(count.get()), 1);
    const ScratchFile count_file("text.counts");
    ASSERT_EQ(nq_count_save(count.get(), count_file.path()), NQ_STATUS_SUCCESS);

    nq_ngram_t *raw_ngram = nullptr;
    ASSERT_EQ(nq_ngram_init(count_file.path(), lexicon_.get(), &raw_ngram), NQ_STATUS_SUCCESS);
    const nq_test::Ngram ngram(raw_ngram);
    ASSERT_EQ(nq_ngram_order(ngram.get()), kOrder);
    const std::vector<int32_t> estimated = nodes_per_depth(ngram.get());
    // Before singletons, only the 11 words of the text have unigrams: 13 in the lexicon minus
    // "apple" and "zebra".
    EXPECT_EQ(estimated[1], vocabulary - 2);
    nq_ngram_prune(ngram.get(), 0.1);
    const std::vector<int32_t> pruned = nodes_per_depth(ngram.get());
    // Pruning at 0.1 must remove some trigrams but not all of them.
    EXPECT_LT(pruned[3], estimated[3]);
    EXPECT_GT(pruned[3], 0);
    ASSERT_EQ(nq_ngram_add_singletons(ngram.get()), NQ_STATUS_SUCCESS);
    const std::vector<int32_t> final_depths = nodes_per_depth(ngram.get());
    // After singletons every lexicon word has a unigram, 13 in all.
    EXPECT_EQ(final_depths[1], vocabulary);

    const ScratchFile arpa("text.arpa");
    const ScratchFile weights("text.weights");
    const ScratchFile block_file("text.lm");
    ASSERT_EQ(nq_ngram_save_arpa(ngram.get(), arpa.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_save_weights(ngram.get(), weights.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_save(ngram.get(), block_file.path()), NQ_STATUS_SUCCESS);
    expect_arpa_shape(arpa.read(), final_depths, vocabulary);
    const std::vector<std::string> weight_lines = lines_of(weights.read());
    // One line per depth 0..kOrder. A line holds two space-separated values per node, which is 2
    // spaces for the root's line.
    ASSERT_EQ(weight_lines.size(), static_cast<size_t>(kOrder) + 1);
    for (int32_t k = 0; k <= kOrder; ++k) {
        const std::string &line = weight_lines[static_cast<size_t>(k)];
        EXPECT_EQ(static_cast<int32_t>(std::count(line.begin(), line.end(), ' ')), 2 * final_depths[k]) << k;
    }
    // rfind at position 0 is a prefix test. The root's line must start with "16.000 ".
    EXPECT_EQ(weight_lines[0].rfind("16.000 ", 0), 0u);

    // Both readers of the block hold the estimated model.
    nq_mgram_t *raw_mgram = nullptr;
    ASSERT_EQ(nq_mgram_load(block_file.path(), &raw_mgram), NQ_STATUS_SUCCESS);
    const nq_test::Mgram mgram(raw_mgram);
    EXPECT_EQ(nq_mgram_is_equivalent(mgram.get(), ngram.get()), 1);
    nq_kgram_t *raw_kgram = nullptr;
    ASSERT_EQ(nq_kgram_load(block_file.path(), &raw_kgram), NQ_STATUS_SUCCESS);
    const Kgram kgram(raw_kgram);
    EXPECT_EQ(nq_kgram_is_equivalent(kgram.get(), ngram.get()), 1);

    // Boosting: the listed unigrams cost 16 less, at least 0; the model is no
    // longer the estimated one.
    const int32_t boosted[] = {nq_lexicon_encode(lexicon_.get(), "cat"), nq_lexicon_encode(lexicon_.get(), "dog")};
    // Snapshot of every node's forward byte, indexed by node, taken before boosting.
    std::vector<int8_t> before(kgram->forward, kgram->forward + kgram->size);
    ASSERT_EQ(nq_kgram_boost_words(kgram.get(), boosted, 2), NQ_STATUS_SUCCESS);
    int changed = 0;
    for (int32_t c = kgram->first_child[0]; c >= 0; c = kgram->next_sibling[c]) {
        const int8_t was = before[static_cast<size_t>(c)];
        const bool listed = kgram->word[c] == boosted[0] || kgram->word[c] == boosted[1];
        // The subtraction is done in int and clamped. For example, 10 becomes 0 and 40 becomes 24,
        // while unlisted unigrams stay unchanged.
        EXPECT_EQ(kgram->forward[c], listed ? std::max(0, was - 16) : was);
        changed += listed;
    }
    // Exactly two unigrams are touched, so each boosted word occurs once among the root's
    // children.
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(nq_kgram_is_equivalent(kgram.get(), ngram.get()), 0);

    // New words: "!" sorts before every word, so it becomes the first unigram.
    std::vector<std::string> grown = words_;
    grown.insert(grown.begin(), "!");
    // "zoo" sorts after "zebra". With "!" at the front, every old word's id rises by one in the
    // new lexicon.
    grown.push_back("zoo");
    const nq_test::Lexicon new_lexicon = nq_test::lexicon_of(grown);
    const int32_t old_size = kgram->size;
    ASSERT_EQ(nq_kgram_add_words(kgram.get(), lexicon_.get(), new_lexicon.get()), NQ_STATUS_SUCCESS);
    // Exactly one node is added per new word.
    EXPECT_EQ(kgram->size, old_size + 2);
    const std::vector<int32_t> heads = unigrams(kgram.get());
    ASSERT_EQ(heads.size(), grown.size());
    // The unigram list must now hold the ids 0 .. 14 in order: each old unigram moved to its new
    // id, and each new word inserted in place.
    for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i], static_cast<int32_t>(i));
    EXPECT_TRUE(lists_ascend(kgram.get()));

    const ScratchFile edited("edited.lm");
    ASSERT_EQ(nq_kgram_save(kgram.get(), edited.path()), NQ_STATUS_SUCCESS);
    nq_kgram_t *raw_again = nullptr;
    ASSERT_EQ(nq_kgram_load(edited.path(), &raw_again), NQ_STATUS_SUCCESS);
    const Kgram again(raw_again);
    EXPECT_EQ(again->size, kgram->size);
    EXPECT_EQ(unigrams(again.get()), heads);
    EXPECT_EQ(nq_kgram_is_equal(again.get(), kgram.get()), 0);  // same tree, pre-order now
    const ScratchFile resaved("resaved.lm");
    ASSERT_EQ(nq_kgram_save(again.get(), resaved.path()), NQ_STATUS_SUCCESS);
    // Saving the reloaded copy must reproduce the edited file byte for byte.
    EXPECT_EQ(resaved.read(), edited.read());
    nq_mgram_t *raw_compact = nullptr;
    ASSERT_EQ(nq_mgram_load(edited.path(), &raw_compact), NQ_STATUS_SUCCESS);
    const nq_test::Mgram compact(raw_compact);
    const int32_t bang = 0;
    // Word id 0 is "!" in the edited lexicon. The compact reader must find its unigram.
    EXPECT_GT(nq_mgram_index(compact.get(), &bang, 1), 0);

    // Every file of the run, cut at every length, gives a status.
    const auto each_cut = [](const ScratchFile &file, auto load) {
        const Bytes whole = file.read();
        ASSERT_FALSE(whole.empty());
        for (size_t len = 0; len < whole.size(); ++len) {
            const ScratchFile cut("cut", Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(len)));
            EXPECT_EQ(load(cut.path()), NQ_STATUS_INVALID_ARGUMENT) << file.path() << " cut at " << len;
        }
    };
    each_cut(set_file, [&](const char *path) {
        nq_gram_t *g = nullptr;
        // The status is kept before the out-parameter is deleted, so each cut's attempt cleans up
        // whatever it produced.
        const nq_status_t status = nq_gram_load(path, lexicon_.get(), &g);
        nq_gram_delete(g);
        return status;
    });
    each_cut(count_file, [](const char *path) {
        nq_count_t *c = nullptr;
        const nq_status_t status = nq_count_load(path, &c);
        nq_count_delete(c);
        return status;
    });
    // The count file is also cut for the estimator, which reads the same format.
    each_cut(count_file, [&](const char *path) {
        nq_ngram_t *n = nullptr;
        const nq_status_t status = nq_ngram_init(path, lexicon_.get(), &n);
        nq_ngram_delete(n);
        return status;
    });
    // Both the estimated block and the edited one, each under both readers.
    for (const ScratchFile *block : {&block_file, &edited}) {
        each_cut(*block, [](const char *path) {
            nq_mgram_t *m = nullptr;
            const nq_status_t status = nq_mgram_load(path, &m);
            nq_mgram_delete(m);
            return status;
        });
        each_cut(*block, [](const char *path) {
            nq_kgram_t *k = nullptr;
            const nq_status_t status = nq_kgram_load(path, &k);
            nq_kgram_delete(k);
            return status;
        });
    }

    // A full disk fails every writer of the run.
    if (FILE *full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        const char *dev_full = "/dev/full";
        EXPECT_EQ(nq_lexicon_save(lexicon_.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_gram_save(gram.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_count_save(count.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_ngram_save_arpa(ngram.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_ngram_save_weights(ngram.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_ngram_save(ngram.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_mgram_save(mgram.get(), dev_full), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_kgram_save(kgram.get(), dev_full), NQ_STATUS_IO_ERROR);
    }
}

}  // namespace
