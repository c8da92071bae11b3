// Every allocation of the language-model side fails in turn: the builders
// from text, the block readers and loaders, the tools' builders (sets,
// counts, estimation) and every writer. A creator must come back with
// OUT_OF_MEMORY, a null out-parameter and nothing leaked; a serialiser with
// a null buffer; an operation on an object must leave it as its contract says
// (unchanged, or usable so that doing it again gives the undisturbed result).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/model.h"
#include "lm/block.h"
#include "lm/kgram.h"
#include "lm/ngram_writers.h"
#include "lm_tools_fixture.h"

namespace {

using nq_test::Bytes;
using nq_test::ScratchFile;

// Six words give lexicon_ the ids 0 to 5 that every sentence below uses; {0, 1, 2} appears twice,
// so sets and counts also meet a repeated sequence.
const std::vector<std::string> kWords = {"a", "ab", "b", "ba", "c", "ca"};
const nq_test::Sequences kSentences = {{0, 1, 2}, {0, 1, 3}, {4, 5}, {2}, {5, 4, 3}, {0, 2, 1}, {0, 1, 2}};

// A small model of every kind, each also stored, as the sweeps need them.
class LmSweep : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so model_ exists before the text and block
    // files made from it, and gram_ exists before count_, which counts kSentences into gram_'s
    // shape. The body then fills the two empty scratch files and builds the objects that need a
    // stored file or a later lexicon: graph_lexicon_ over model_.words, its dictionary, both
    // loaded language models, and ngram_ estimated from the saved counts.
    LmSweep()
        : model_(nq_test::small_graph_model()),
          lexicon_(nq_test::lexicon_of(kWords)),
          gram_(nq_test::gram_of(3, lexicon_.get(), kSentences)),
          count_(nq_test::count_of(gram_.get(), kSentences)),
          lexicon_text_("lexicon.txt", nq_test::lines_of(model_.words)),
          phoneme_text_("phonemes.txt", nq_test::lines_of(model_.phonemes)),
          pronunciation_text_("pronunciations.txt", nq_test::pronunciation_text(model_.pronunciations)),
          lexicon_block_("lexicon.bin", nq_test::lexicon_block(model_.words)),
          dict_block_("dict.bin", nq_test::dict_block(model_.words, model_.phonemes, model_.pronunciations)),
          lm_block_("lm.bin", nq_test::mgram_block(model_.lm)),
          gram_file_("gram.bin"),
          count_file_("count.bin"),
          out_("out") {
        // gram_file_ and count_file_ start empty; the loaders in the sweeps read what these saves
        // write, so both saves must succeed before the test body runs.
        EXPECT_EQ(nq_gram_save(gram_.get(), gram_file_.path()), NQ_STATUS_SUCCESS);
        EXPECT_EQ(nq_count_save(count_.get(), count_file_.path()), NQ_STATUS_SUCCESS);
        graph_lexicon_ = nq_test::lexicon_of(model_.words);
        graph_dict_ = nq_test::dict_of(graph_lexicon_.get(), model_.phonemes, model_.pronunciations);
        mgram_ = nq_test::mgram_of(model_.lm);
        nq_kgram_t *k = nullptr;
        // kgram_ is loaded from the same block that a sweep reloads in each trial, so it serves as
        // the undisturbed reference for nq_kgram_is_equal.
        EXPECT_EQ(nq_kgram_load(lm_block_.path(), &k), NQ_STATUS_SUCCESS);
        kgram_.reset(k);
        // ngram_ comes from the same count bytes and lexicon as estimated(), so each fresh copy
        // made there starts equal to it.
        EXPECT_EQ(nq_test::ngram_from(count_file_.read(), lexicon_.get(), &ngram_), NQ_STATUS_SUCCESS);
    }

    // Each call estimates a new model, so a sweep trial can change it without touching ngram_ or
    // the references saved from it.
    nq_test::Ngram estimated() const {
        nq_test::Ngram n;
        EXPECT_EQ(nq_test::ngram_from(count_file_.read(), lexicon_.get(), &n), NQ_STATUS_SUCCESS);
        return n;
    }

    // A writer to out_ under the sweep: what it writes when it succeeds is
    // what it writes undisturbed.
    template <class Write>
    void sweep_writer(const char *name, Write write, bool allocates = true) {
        // The first, undisturbed run must succeed and fixes the expected bytes. Every trial then
        // rewrites out_, and only a trial whose write succeeds is compared, since a failed write
        // may leave out_ holding anything. The allocates flag is passed on to allocfail::sweep
        // unchanged.
        SCOPED_TRACE(name);
        ASSERT_EQ(write(out_.path()), NQ_STATUS_SUCCESS);
        const Bytes expected = out_.read();
        allocfail::sweep(
            [&](allocfail::Trial &trial) {
                if (trial.run([&] { return write(out_.path()); }) == NQ_STATUS_SUCCESS) {
                    EXPECT_EQ(out_.read(), expected);
                }
            },
            allocates);
    }

    nq_test::GraphModel model_;
    nq_test::Lexicon lexicon_;
    nq_test::Gram gram_;
    nq_test::Count count_;
    ScratchFile lexicon_text_, phoneme_text_, pronunciation_text_;
    ScratchFile lexicon_block_, dict_block_, lm_block_, gram_file_, count_file_, out_;
    // graph_lexicon_ holds model_.words and is the lexicon of graph_dict_ and of the compact
    // model's drawing, while lexicon_ holds kWords and gives the ids of gram_, count_ and ngram_.
    nq_test::Lexicon graph_lexicon_;
    nq_test::Dict graph_dict_;
    nq_test::Mgram mgram_;
    nq::Owned<nq_kgram_t, nq_kgram_delete> kgram_;
    nq_test::Ngram ngram_;
};

// Each entry pairs a creator with the deleter run_all uses on what it makes. Dictionaries take
// words, the lexicon over model_.words that the pronunciation text refers to. The set and
// estimated-model creators take ids, the lexicon over kWords that gram_file_ and count_file_ were
// built against.
TEST_F(LmSweep, CreatorsAndLoaders) {
    const nq_lexicon_t *words = graph_lexicon_.get();
    const nq_lexicon_t *ids = lexicon_.get();
    const nq_gram_t *gram = gram_.get();
    allocfail::run_all({
        allocfail::creator<nq_lexicon_t>(
            "lexicon from text", [&](nq_lexicon_t **out) { return nq_lexicon_init(lexicon_text_.path(), out); },
            nq_lexicon_delete),
        allocfail::creator<nq_lexicon_t>(
            "lexicon block", [&](nq_lexicon_t **out) { return nq_lexicon_load(lexicon_block_.path(), out); },
            nq_lexicon_delete),
        allocfail::creator<nq_dict_t>(
            "dictionary from text",
            [&](nq_dict_t **out) { return nq_dict_init(phoneme_text_.path(), pronunciation_text_.path(), words, out); },
            nq_dict_delete),
        allocfail::creator<nq_dict_t>(
            "dictionary block", [&](nq_dict_t **out) { return nq_dict_load(words, dict_block_.path(), out); },
            nq_dict_delete),
        allocfail::creator<nq_mgram_t>(
            "compact model", [&](nq_mgram_t **out) { return nq_mgram_load(lm_block_.path(), out); }, nq_mgram_delete),
        allocfail::creator<nq_kgram_t>(
            "editable model", [&](nq_kgram_t **out) { return nq_kgram_load(lm_block_.path(), out); }, nq_kgram_delete),
        allocfail::creator<nq_gram_t>(
            "empty set", [&](nq_gram_t **out) { return nq_gram_init(3, ids, out); }, nq_gram_delete),
        allocfail::creator<nq_gram_t>(
            "set file", [&](nq_gram_t **out) { return nq_gram_load(gram_file_.path(), ids, out); }, nq_gram_delete),
        allocfail::creator<nq_count_t>(
            "count tree of a set", [&](nq_count_t **out) { return nq_count_init(gram, out); }, nq_count_delete),
        allocfail::creator<nq_count_t>(
            "count file", [&](nq_count_t **out) { return nq_count_load(count_file_.path(), out); }, nq_count_delete),
        allocfail::creator<nq_ngram_t>(
            "estimated model", [&](nq_ngram_t **out) { return nq_ngram_init(count_file_.path(), ids, out); },
            nq_ngram_delete),
    });
}

// Reading a block from memory: on failure the cursor stays and nothing is
// made.
TEST_F(LmSweep, BlockDeserialisers) {
    // Each block is read from its file once; the sweeps below only read these in-memory copies.
    const Bytes lexicon = lexicon_block_.read(), dict = dict_block_.read(), lm = lm_block_.read();
    const nq_lexicon_t *words = graph_lexicon_.get();
    struct Reader {
        const char *name;
        const Bytes *block;
        std::function<nq_status_t(const uint8_t **)> read;  // releases what it made
    };
    const Reader readers[] = {
        {"lexicon", &lexicon,
         [](const uint8_t **cursor) {
             // out starts non-null, so the next check fails unless the reader sets it to nullptr
             // on failure. Deleting it afterwards releases a successful result, so the trial leaks
             // nothing.
             nq_lexicon_t *out = reinterpret_cast<nq_lexicon_t *>(1);
             const nq_status_t status = nq_lexicon_deserialize(cursor, &out);
             EXPECT_EQ(status == NQ_STATUS_SUCCESS, out != nullptr);
             nq_lexicon_delete(out);
             return status;
         }},
        {"dictionary", &dict,
         [words](const uint8_t **cursor) {
             // Same sentinel check as for the lexicon, with words as the dictionary's lexicon.
             nq_dict_t *out = reinterpret_cast<nq_dict_t *>(1);
             const nq_status_t status = nq_dict_deserialize(words, cursor, &out);
             EXPECT_EQ(status == NQ_STATUS_SUCCESS, out != nullptr);
             nq_dict_delete(out);
             return status;
         }},
        {"language model", &lm,
         [](const uint8_t **cursor) {
             // Same sentinel check for the compact language model.
             nq_mgram_t *out = reinterpret_cast<nq_mgram_t *>(1);
             const nq_status_t status = nq_mgram_deserialize(cursor, &out);
             EXPECT_EQ(status == NQ_STATUS_SUCCESS, out != nullptr);
             nq_mgram_delete(out);
             return status;
         }},
    };
    for (const Reader &r : readers) {
        SCOPED_TRACE(r.name);
        // Built once per reader, outside the sweep, so every trial reads the same bytes.
        const nq_test::Exact block(*r.block);
        allocfail::sweep([&](allocfail::Trial &trial) {
            // The cursor is reset to the block's start in each trial because a successful read
            // moves it.
            const uint8_t *cursor = block.data.get();
            const nq_status_t status = trial.run([&] { return r.read(&cursor); });
            // A success must consume exactly the whole block, leaving the cursor block.size bytes
            // on; a failure must leave it at the start.
            EXPECT_EQ(cursor, block.data.get() + (status == NQ_STATUS_SUCCESS ? block.size : 0));
        });
    }
}

// Serialisers hand back a null buffer and a size of 0 on failure.
TEST_F(LmSweep, BlockSerialisers) {
    struct Writer {
        const char *name;
        std::function<nq_status_t(int64_t *, uint8_t **)> write;
    };
    const Writer writers[] = {
        {"lexicon",
         [&](int64_t *size, uint8_t **out) { return nq_lexicon_serialize(graph_lexicon_.get(), size, out); }},
        {"dictionary", [&](int64_t *size, uint8_t **out) { return nq_dict_serialize(graph_dict_.get(), size, out); }},
        {"language model", [&](int64_t *size, uint8_t **out) { return nq_mgram_serialize(mgram_.get(), size, out); }},
    };
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        allocfail::sweep([&](allocfail::Trial &trial) {
            // size and block start at values no serialiser hands back, so a failure that leaves
            // either untouched fails the checks below.
            int64_t size = -1;
            uint8_t *block = reinterpret_cast<uint8_t *>(1);
            if (trial.run([&] { return w.write(&size, &block); }) != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(block, nullptr);
                EXPECT_EQ(size, 0);
                return;
            }
            // A successful buffer is released with std::free, so each serialiser's buffer must be
            // one that std::free can release.
            std::free(block);
        });
    }
}

TEST_F(LmSweep, FileWriters) {
    // history holds the single id 0 and is passed to the drawing call.
    const int32_t history[] = {0};
    sweep_writer("lexicon", [&](const char *path) { return nq_lexicon_save(graph_lexicon_.get(), path); });
    sweep_writer("dictionary", [&](const char *path) { return nq_dict_save(graph_dict_.get(), path); });
    sweep_writer("compact model", [&](const char *path) { return nq_mgram_save(mgram_.get(), path); });
    sweep_writer(
        "compact model drawing",
        [&](const char *path) { return nq_mgram_create_dot(mgram_.get(), path, graph_lexicon_.get(), 1, history); },
        false);  // it only formats into the file
    sweep_writer("editable model", [&](const char *path) { return nq_kgram_save(kgram_.get(), path); });
    sweep_writer("set", [&](const char *path) { return nq_gram_save(gram_.get(), path); });
    sweep_writer("counts", [&](const char *path) { return nq_count_save(count_.get(), path); });
    sweep_writer("ARPA text", [&](const char *path) { return nq_ngram_save_arpa(ngram_.get(), path); });
    sweep_writer("weight text", [&](const char *path) { return nq_ngram_save_weights(ngram_.get(), path); });
    sweep_writer("estimated model's block", [&](const char *path) { return nq_ngram_save(ngram_.get(), path); });
}

// Adding words to a lexicon, a dictionary and an editable model: a failure
// leaves each as it was.
TEST_F(LmSweep, AddingWordsLeavesTheOriginalOnFailure) {
    // merged is the lexicon that a successful addition of new_words must produce. The dictionary
    // and editable-model sweeps below also take it as the new lexicon.
    const nq_test::Lexicon merged = nq_test::lexicon_of({"ab", "b", "ba", "c", "d"});
    const char *new_words[] = {"b", "d"};
    allocfail::sweep([&](allocfail::Trial &trial) {
        // Two lexicons are built alike in each trial: one is changed under the sweep, and the
        // other is the untouched copy it is compared with.
        const nq_test::Lexicon lexicon = nq_test::lexicon_of(model_.words);
        const nq_test::Lexicon before = nq_test::lexicon_of(model_.words);
        if (trial.run([&] { return nq_lexicon_add(lexicon.get(), new_words, 2); }) != NQ_STATUS_SUCCESS) {
            EXPECT_TRUE(nq_lexicon_is_equal(lexicon.get(), before.get()));
        } else {
            EXPECT_TRUE(nq_lexicon_is_equal(lexicon.get(), merged.get()));
        }
    });

    // counts, lengths and prons run parallel to new_words: the first word gets one pronunciation
    // made of the single phoneme 2, and the second gets one of length 0 with no phoneme array.
    const int32_t counts[] = {1, 1};
    const int32_t lengths[] = {1, 0};
    const int32_t b[] = {2};
    const int32_t *prons[] = {b, nullptr};
    allocfail::sweep([&](allocfail::Trial &trial) {
        // A fresh dictionary per trial, built like graph_dict_, so a failed addition can be
        // compared with graph_dict_ itself.
        const nq_test::Dict dict = nq_test::dict_of(graph_lexicon_.get(), model_.phonemes, model_.pronunciations);
        const nq_status_t status =
            trial.run([&] { return nq_dict_add(dict.get(), merged.get(), 2, new_words, counts, lengths, prons); });
        if (status != NQ_STATUS_SUCCESS) {
            EXPECT_TRUE(nq_dict_is_equal(dict.get(), graph_dict_.get()));
        } else {
            // On success, the word with id 4 must have exactly the one pronunciation given.
            EXPECT_EQ(nq_dict_num_pronunciations(dict.get(), 4), 1);
        }
    });

    allocfail::sweep([&](allocfail::Trial &trial) {
        // Each trial loads its own editable model from lm_block_, the same block as kgram_. So
        // kgram_ is the reference for a failed addition, and its size plus 2 is the size after a
        // successful one.
        nq_kgram_t *raw = nullptr;
        ASSERT_EQ(nq_kgram_load(lm_block_.path(), &raw), NQ_STATUS_SUCCESS);
        const nq::Owned<nq_kgram_t, nq_kgram_delete> k(raw);
        const nq_status_t status =
            trial.run([&] { return nq_kgram_add_words(k.get(), graph_lexicon_.get(), merged.get()); });
        if (status != NQ_STATUS_SUCCESS) {
            EXPECT_TRUE(nq_kgram_is_equal(k.get(), kgram_.get()));
        } else {
            EXPECT_EQ(k->size, kgram_->size + 2);
        }
    });
}

// Growing and cutting sets, merging counts and finishing an estimated model:
// after a failure the object is sound and doing the same again gives what an
// undisturbed run gives (a failed merge changes nothing).
TEST_F(LmSweep, ToolOperationsLeaveTheirObjectSound) {
    // Inserts the sentences in order and stops at the first failure, passing its status on.
    const auto insert_all = [](nq_gram_t *gram) {
        for (const auto &s : kSentences) {
            const nq_status_t status = nq_gram_insert(gram, s.data(), static_cast<int32_t>(s.size()));
            if (status != NQ_STATUS_SUCCESS) return status;
        }
        return NQ_STATUS_SUCCESS;
    };
    allocfail::sweep([&](allocfail::Trial &trial) {
        const nq_test::Gram gram = nq_test::gram_of(3, lexicon_.get(), {});
        // After a failure, all sentences are inserted again from the start, including those
        // already in. The result must still equal gram_, built from the same sentences, so neither
        // a failed insert nor a repeated one may leave a trace.
        if (trial.run([&] { return insert_all(gram.get()); }) != NQ_STATUS_SUCCESS) {
            ASSERT_EQ(insert_all(gram.get()), NQ_STATUS_SUCCESS);
        }
        EXPECT_TRUE(nq_gram_is_equal(gram.get(), gram_.get()));
    });

    allocfail::sweep([&](allocfail::Trial &trial) {
        // count and before are built alike. count_ has the same shape, so an undisturbed merge
        // succeeds; only a failed merge is checked, against the untouched copy.
        const nq_test::Count count = nq_test::count_of(gram_.get(), kSentences);
        const nq_test::Count before = nq_test::count_of(gram_.get(), kSentences);
        if (trial.run([&] { return nq_count_merge(count.get(), count_.get()); }) != NQ_STATUS_SUCCESS) {
            EXPECT_TRUE(nq_count_is_equal(count.get(), before.get()));
        }
    });

    // The references: before_arpa is the estimated model's text, and expected_arpa is the text
    // after an undisturbed nq_ngram_add_singletons.
    nq_test::Ngram complete = estimated();
    const ScratchFile before_arpa("before.arpa");
    ASSERT_EQ(nq_ngram_save_arpa(complete.get(), before_arpa.path()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_ngram_add_singletons(complete.get()), NQ_STATUS_SUCCESS);
    const ScratchFile expected_arpa("expected.arpa");
    ASSERT_EQ(nq_ngram_save_arpa(complete.get(), expected_arpa.path()), NQ_STATUS_SUCCESS);
    allocfail::sweep([&](allocfail::Trial &trial) {
        const nq_test::Ngram n = estimated();
        if (trial.run([&] { return nq_ngram_add_singletons(n.get()); }) != NQ_STATUS_SUCCESS) {
            // A failure leaves the model as it was.
            ASSERT_EQ(nq_ngram_save_arpa(n.get(), out_.path()), NQ_STATUS_SUCCESS);
            EXPECT_EQ(out_.read(), before_arpa.read());
            // Repeating the call on the unchanged model must then reach the same text as an
            // undisturbed run.
            ASSERT_EQ(nq_ngram_add_singletons(n.get()), NQ_STATUS_SUCCESS);
        }
        ASSERT_EQ(nq_ngram_save_arpa(n.get(), out_.path()), NQ_STATUS_SUCCESS);
        EXPECT_EQ(out_.read(), expected_arpa.read());
    });
}

// Cutting a set down to another and pruning an estimated model walk their
// trees with a stack on the heap: when it cannot be had they must say so, with
// nothing changed, instead of leaving the job half done.
TEST_F(LmSweep, IntersectionAndPruningDoAllOrNothing) {
    const nq_test::Sequences others = {{0, 1, 2}, {4, 5}, {5, 4}, {1}};
    const nq_test::Gram other = nq_test::gram_of(3, lexicon_.get(), others);
    const nq_test::Gram expected = nq_test::gram_of(3, lexicon_.get(), kSentences);
    // expected is kSentences' set cut down to other without interference, the outcome that any
    // successful trial must reach.
    ASSERT_EQ(nq_gram_intersect(expected.get(), other.get()), NQ_STATUS_SUCCESS);
    allocfail::sweep([&](allocfail::Trial &trial) {
        const nq_test::Gram gram = nq_test::gram_of(3, lexicon_.get(), kSentences);
        if (trial.run([&] { return nq_gram_intersect(gram.get(), other.get()); }) == NQ_STATUS_SUCCESS) {
            EXPECT_TRUE(nq_gram_is_equal(gram.get(), expected.get()));
        } else {
            // gram_ was built from the same sentences, order and lexicon, so it is the state a
            // failed intersection must leave.
            EXPECT_TRUE(nq_gram_is_equal(gram.get(), gram_.get()));
        }
    });

    const ScratchFile unpruned("unpruned.arpa"), pruned("pruned.arpa");
    ASSERT_EQ(nq_ngram_save_arpa(ngram_.get(), unpruned.path()), NQ_STATUS_SUCCESS);
    {
        const nq_test::Ngram n = estimated();
        // The undisturbed prune at threshold 1.0 must change the model, or the sweep below could
        // not tell a pruned result from an unpruned one.
        ASSERT_EQ(nq_ngram_prune(n.get(), 1.0), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_ngram_save_arpa(n.get(), pruned.path()), NQ_STATUS_SUCCESS);
        ASSERT_NE(pruned.read(), unpruned.read());
    }
    allocfail::sweep([&](allocfail::Trial &trial) {
        const nq_test::Ngram n = estimated();
        const nq_status_t status = trial.run([&] { return nq_ngram_prune(n.get(), 1.0); });
        ASSERT_EQ(nq_ngram_save_arpa(n.get(), out_.path()), NQ_STATUS_SUCCESS);
        // Both outcomes are compared with whole saved texts, so a model pruned only in part
        // matches neither reference.
        EXPECT_EQ(out_.read(), (status == NQ_STATUS_SUCCESS ? pruned : unpruned).read());
    });

    // A model of order 0 that singletons gave unigrams: its walk goes one
    // level below its order.
    const Bytes root_only = nq_test::count_file({{0, 0, 3}}, 1);
    // The count file holds only a root counted 3, with width 1. Estimated, it gives a model of
    // order 0, and nq_ngram_add_singletons gives its root one child per word of lexicon_, six in
    // all.
    allocfail::sweep([&](allocfail::Trial &trial) {
        nq_test::Ngram n;
        ASSERT_EQ(nq_test::ngram_from(root_only, lexicon_.get(), &n), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_ngram_add_singletons(n.get()), NQ_STATUS_SUCCESS);
        const nq_status_t status = trial.run([&] { return nq_ngram_prune(n.get(), 1.0); });
        // Pruning at 1.0 must either remove all six unigrams or, on failure, keep all six.
        EXPECT_EQ(nq_ngram_root(n.get())->num_children, status == NQ_STATUS_SUCCESS ? 0 : 6);
    });
}

}  // namespace
