/*
 * Tests the pronunciation dictionary of the lm library. It covers building a dictionary from a
 * phoneme list and pronunciation text, merging words in with nq_dict_add, comparing, printing, and
 * packing to and from a byte block in memory and on file. The helpers wrap the shared test
 * utilities: build parses text, prons_of and all_prons read pronunciations back through the public
 * accessors, serialize and deserialize move a dictionary through a block, and block_of assembles
 * blocks by hand so the reader can be fed malformed or extreme contents. A dictionary keeps its
 * ids in flat arrays: pron_start gives each pronunciation's offset into phones, and
 * word_first_pron gives each word's first pronunciation; both carry one closing entry. The last
 * tests check the symbol table and the writer's trie against plain reference versions and bound
 * their comparison counters by n log2 n.
 */
#include "lm/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "lm_test_util.h"
#include "util/bit_field.h"

namespace {

using nq_test::Bytes;
using nq_test::Dict;
using nq_test::Exact;
using nq_test::Lexicon;
using nq_test::lexicon_of;
using nq_test::ScratchFile;
using nq_test::words_le;
using Pron = std::vector<int32_t>;

// Phoneme ids are 1-based line positions, so a, b and c read as 1, 2 and 3; id 0 is never a
// phoneme, and nq_dict_add refuses it.
const std::string kPhonemesABC = "a\nb\nc\n";

nq_status_t build(const std::string &phonemes, const std::string &prons, const nq_lexicon_t *lexicon, Dict *out) {
    return nq_test::dict_from_text(phonemes, prons, lexicon, out);
}

// Pronunciations come back in stored order. A word with none gives an empty list, while an empty
// pronunciation gives one empty vector, so the two cases stay distinguishable in comparisons.
std::vector<Pron> prons_of(const nq_dict_t *dict, int32_t word) {
    std::vector<Pron> out;
    for (int32_t i = 0; i < nq_dict_num_pronunciations(dict, word); ++i) {
        int32_t length = -1;
        const int32_t *ids = nullptr;
        nq_dict_pronunciation(dict, word, i, &length, &ids);
        out.emplace_back(ids, ids + length);
    }
    return out;
}

// Indexed by word id over the whole lexicon, so words without pronunciations still hold a slot, as
// an empty list.
std::vector<std::vector<Pron>> all_prons(const nq_dict_t *dict) {
    std::vector<std::vector<Pron>> out;
    for (int32_t w = 0; w < nq_lexicon_size(dict->lexicon); ++w) out.push_back(prons_of(dict, w));
    return out;
}

Bytes serialize(const nq_dict_t *dict) { return nq_test::serialized(nq_dict_serialize, dict); }

// The lambda binds the lexicon, so the shared helper only deals with the cursor and the output.
// When moved is given, it receives how far the cursor advanced; the worked example expects the
// whole block length.
nq_status_t deserialize(const nq_lexicon_t *lexicon, const Bytes &bytes, Dict *out, ptrdiff_t *moved = nullptr) {
    return nq_test::deserialized(bytes, out, moved, [lexicon](const uint8_t **cursor, nq_dict_t **dict) {
        return nq_dict_deserialize(lexicon, cursor, dict);
    });
}

// A dictionary block from its parts: labels (pre-order, width e), word ids of
// the terminal nodes (width from the lexicon size), shape bits.
Bytes block_of(int32_t phonemes, int32_t e, int32_t words, const std::vector<uint32_t> &labels,
               const std::vector<uint32_t> &word_ids, const std::string &bits) {
    // The word-id width is the number of bits that hold the values 0..words. Example: 2 words give
    // ceil(log2 3) = 2, 1 word gives 1, and 0 words give 0, in which case no word area is written
    // at all.
    const int32_t w = static_cast<int32_t>(std::ceil(std::log2(words + 1.0)));
    // Each label is packed at e bits into 32-bit words, zero-filled so unused trailing bits are 0.
    std::vector<uint32_t> label_area(nq_bit_field_size_uint32(labels.size(), e), 0);
    for (size_t i = 0; i < labels.size(); ++i) nq_bit_field_write(label_area.data(), i, e, labels[i]);
    // Both the sizing and the write loop are guarded by w, because a zero width would leave
    // nothing to pack.
    std::vector<uint32_t> word_area(w > 0 ? nq_bit_field_size_uint32(word_ids.size(), w) : 0, 0);
    for (size_t i = 0; i < word_ids.size() && w > 0; ++i) nq_bit_field_write(word_area.data(), i, w, word_ids[i]);
    Bytes shape = nq_test::shape_words(bits);
    // The header is five little-endian 32-bit words: total size (patched below), phoneme count,
    // node count, label width, and the number of pronunciations, which callers set as the count of
    // terminal word ids. The label area, word area and shape bits follow in that order.
    Bytes block = words_le({0, static_cast<uint32_t>(phonemes), static_cast<uint32_t>(labels.size()),
                            static_cast<uint32_t>(e), static_cast<uint32_t>(word_ids.size())});
    for (uint32_t v : label_area) nq_test::append_le(block, v);
    for (uint32_t v : word_area) nq_test::append_le(block, v);
    nq_test::append_bytes(block, shape);
    // The total at offset 0 can only be known once every part has been appended, so it is written
    // last over the placeholder 0.
    nq_test::put_i32(block, 0, static_cast<int32_t>(block.size()));
    return block;
}

// P = 3; lexicon (a, b); a: 1 2, 3, 1 3; b: 3.
const Bytes kWorkedBlock = words_le({0x20, 3, 9, 2, 4, 0x3324, 0x40, 0x0003A730});

// Two words, three pronunciations, checked straight in the record's arrays and then through the
// accessors.
TEST(DictText, BuildsTheArraysAndAnswersLookUps) {
    Lexicon lexicon = lexicon_of({"x", "y"});
    Dict dict;
    ASSERT_EQ(build(kPhonemesABC, "x\ta b\nx\tc\ny\tb\n", lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_dict_phoneme_set_size(dict.get()), 3);
    // Traced: x "a b" gives 1 2, x "c" gives 3, y "b" gives 2. That makes pron_start 0 2 3 4 with
    // its closing 4, and word_first_pron 0 2 3, where x owns pronunciations 0 and 1 and y owns 2.
    EXPECT_EQ(Pron(dict->phones, dict->phones + 4), (Pron{1, 2, 3, 2}));
    EXPECT_EQ(Pron(dict->pron_start, dict->pron_start + 4), (Pron{0, 2, 3, 4}));
    EXPECT_EQ(Pron(dict->word_first_pron, dict->word_first_pron + 3), (Pron{0, 2, 3}));
    EXPECT_EQ(nq_dict_num_pronunciations(dict.get(), 0), 2);
    EXPECT_EQ(nq_dict_num_pronunciations(dict.get(), 1), 1);
    int32_t length = 0;
    const int32_t *ids = nullptr;
    // Index 1 of word 0 is x's second line, "c", so one id, 3.
    nq_dict_pronunciation(dict.get(), 0, 1, &length, &ids);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(ids[0], 3);
}

// Every symbol line must end in \n or \r\n. One trailing NUL after the last line is accepted. An
// unterminated last line, an empty text, an empty line, a \r not directly before \n, and a NUL
// inside the list are refused.
TEST(DictText, PhonemeListRules) {
    Lexicon lexicon = lexicon_of({"x"});
    const struct {
        std::string list;
        nq_status_t status;
    } cases[] = {
        {"a\nb\nc\n", NQ_STATUS_SUCCESS},
        {std::string("a\nb\nc\n") + '\0', NQ_STATUS_SUCCESS},
        {"a\r\nb\r\nc\r\n", NQ_STATUS_SUCCESS},  // Windows line ends: the same symbols
        {std::string("a\r\nb\nc\r\n") + '\0', NQ_STATUS_SUCCESS},
        {"a\nb\nc", NQ_STATUS_INVALID_ARGUMENT},
        {"", NQ_STATUS_INVALID_ARGUMENT},
        {"a\n\nc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"\n", NQ_STATUS_INVALID_ARGUMENT},
        {"a\n\r\nc\n", NQ_STATUS_INVALID_ARGUMENT},  // an empty line, ended by \r\n
        {"a\rb\nc\n", NQ_STATUS_INVALID_ARGUMENT},   // a \r inside a line
        {"a\nb\r\r\nc\n", NQ_STATUS_INVALID_ARGUMENT},
        {std::string("a\nb") + '\0' + "q\nc\n", NQ_STATUS_INVALID_ARGUMENT},  // a NUL would cut b short
    };
    for (const auto &c : cases) {
        Dict dict;
        EXPECT_EQ(build(c.list, "x\ta\n", lexicon.get(), &dict), c.status) << testing::PrintToString(c.list);
        // Only built dictionaries are checked. The second build looks c up by its text, so a
        // symbol that kept a stray \r would not match the plain c.
        if (dict) {
            EXPECT_EQ(nq_dict_phoneme_set_size(dict.get()), 3) << testing::PrintToString(c.list);
            // "c" is still the third symbol.
            Dict third;
            EXPECT_EQ(build(c.list, "x\tc\n", lexicon.get(), &third), NQ_STATUS_SUCCESS);
            EXPECT_EQ(prons_of(third.get(), 0), (std::vector<Pron>{{3}})) << testing::PrintToString(c.list);
        }
    }
}

// A line is the word, one tab, then symbols separated by any number of spaces. Leading tabs are
// passed over, a word alone or followed by a tab gives one empty pronunciation, a repeated line is
// kept twice, and the last line may lack its end. A space instead of the tab, a second tab, an
// unknown symbol, an empty or tab-only line, a \r not before \n, a NUL, and an empty text (x would
// get nothing) are refused.
TEST(DictText, PronunciationLines) {
    Lexicon lexicon = lexicon_of({"x"});
    const struct {
        std::string text;
        nq_status_t status;
        std::vector<Pron> prons;
    } cases[] = {
        {"x\t  a   b  \n", NQ_STATUS_SUCCESS, {{1, 2}}},
        {"x\n", NQ_STATUS_SUCCESS, {{}}},
        {"x\t\n", NQ_STATUS_SUCCESS, {{}}},
        {"\t\tx\tc\n", NQ_STATUS_SUCCESS, {{3}}},
        {"x\ta\nx\ta\n", NQ_STATUS_SUCCESS, {{1}, {1}}},
        {"x\tb", NQ_STATUS_SUCCESS, {{2}}},
        {"x\ta b\r\n", NQ_STATUS_SUCCESS, {{1, 2}}},  // Windows line ends read as on Linux
        {"x\ta\r\nx\tb c\r\n", NQ_STATUS_SUCCESS, {{1}, {2, 3}}},
        {"x\r\n", NQ_STATUS_SUCCESS, {{}}},
        {"x a b\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\ta b\r", NQ_STATUS_INVALID_ARGUMENT, {}},  // a \r without its \n
        {"x\ta\rb\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\ta b\r\r\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {std::string("x\ta b") + '\0' + "c\n", NQ_STATUS_INVALID_ARGUMENT, {}},  // a NUL would cut the line
        {std::string("x") + '\0' + "\ta\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\ta\tb\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\td\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\ta\n\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"x\ta\n\t\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"", NQ_STATUS_INVALID_ARGUMENT, {}},
    };
    for (const auto &c : cases) {
        Dict dict;
        ASSERT_EQ(build(kPhonemesABC, c.text, lexicon.get(), &dict), c.status) << testing::PrintToString(c.text);
        if (dict) {
            EXPECT_EQ(prons_of(dict.get(), 0), c.prons) << testing::PrintToString(c.text);
        }
    }
}

// Lines must come grouped by word in lexicon order, and every lexicon word needs a line. Each text
// here breaks one of these rules: y before x, x again after y, y missing, an unknown z, or nothing
// at all.
TEST(DictText, WordOrderAndCoverage) {
    Lexicon lexicon = lexicon_of({"x", "y"});
    for (const char *text : {"y\ta\nx\ta\n", "x\ta\ny\ta\nx\ta\n", "x\ta\n", "x\ta\nz\ta\n", ""}) {
        Dict dict;
        EXPECT_EQ(build(kPhonemesABC, text, lexicon.get(), &dict), NQ_STATUS_INVALID_ARGUMENT) << text;
    }
    Lexicon none = nq_test::empty_lexicon();
    Dict dict;
    // An empty lexicon accepts an empty text, and word_first_pron still gets its single closing
    // entry, 0.
    ASSERT_EQ(build(kPhonemesABC, "", none.get(), &dict), NQ_STATUS_SUCCESS);
    EXPECT_EQ(dict->word_first_pron[0], 0);
}

TEST(DictText, LineLengthLimit) {
    Lexicon lexicon = lexicon_of({"x"});
    // The most phonemes a pronunciation may have, spaced out to the longest line.
    std::string longest = "x\t";
    // "x\t" plus 255 "a " is 512 bytes, and the resize pads it with spaces to 1022 bytes, the
    // longest line accepted. NQ_DICT_MAX_PRONUNCIATION is 255, as the size check below confirms.
    for (int32_t i = 0; i < NQ_DICT_MAX_PRONUNCIATION; ++i) longest += "a ";
    longest.resize(1022, ' ');
    Dict dict;
    ASSERT_EQ(build(kPhonemesABC, longest + "\n", lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    EXPECT_EQ(prons_of(dict.get(), 0)[0].size(), 255u);
    // One byte more (1023 before the line end) is a runtime error rather than an invalid argument,
    // with or without the final newline.
    EXPECT_EQ(build(kPhonemesABC, longest + " \n", lexicon.get(), &dict), NQ_STATUS_RUNTIME_ERROR);
    EXPECT_EQ(build(kPhonemesABC, longest + " ", lexicon.get(), &dict), NQ_STATUS_RUNTIME_ERROR);
    // The limit counts the bytes before the line end, "\r\n" as well as "\n".
    ASSERT_EQ(build(kPhonemesABC, longest + "\r\nx\tb\r\n", lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    EXPECT_EQ(prons_of(dict.get(), 0)[1], Pron{2});
    EXPECT_EQ(build(kPhonemesABC, longest + " \r\n", lexicon.get(), &dict), NQ_STATUS_RUNTIME_ERROR);
    // A \r not followed by \n stays part of the line, so this line is 1024 bytes long and is
    // refused for its length.
    EXPECT_EQ(build(kPhonemesABC, longest + "\rb\n", lexicon.get(), &dict), NQ_STATUS_RUNTIME_ERROR);
}

// The output pointer is preset to a non-null dummy so the test proves it is set to nullptr when
// either file cannot be opened.
TEST(DictText, MissingFilesAreIoErrors) {
    Lexicon lexicon = lexicon_of({"x"});
    ScratchFile phonemes("phonemes.txt", kPhonemesABC);
    ScratchFile prons("prons.txt", "x\ta\n");
    nq_dict_t *dict = reinterpret_cast<nq_dict_t *>(1);
    EXPECT_EQ(nq_dict_init(phonemes.path(), "/nonexistent/prons.txt", lexicon.get(), &dict), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(dict, nullptr);
    EXPECT_EQ(nq_dict_init("/nonexistent/phonemes.txt", prons.path(), lexicon.get(), &dict), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(dict, nullptr);
}

// The print goes word by word: the word and " >>> ", each pronunciation as "[ ", its ids each
// followed by a space, and "] ", then a newline. Every one of these pieces is wrapped in the g and
// r strings. While logging is disabled, nothing reaches stdout.
TEST(DictPrint, GreenPiecesThroughTheLogSwitch) {
    Lexicon lexicon = lexicon_of({"x", "y"});
    Dict dict;
    ASSERT_EQ(build(kPhonemesABC, "x\ta b\nx\tc\ny\tb\n", lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    const std::string g = "\x1b[32m", r = "\x1b[0m";
    const std::string expected = g + "x >>> " + r + g + "[ " + r + g + "1 " + r + g + "2 " + r + g + "] " + r + g +
                                 "[ " + r + g + "3 " + r + g + "] " + r + g + "\n" + r + g + "y >>> " + r + g + "[ " +
                                 r + g + "2 " + r + g + "] " + r + g + "\n" + r;
    testing::internal::CaptureStdout();
    nq_dict_print(dict.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    nq_log_disable();
    testing::internal::CaptureStdout();
    nq_dict_print(dict.get());
    // Enabled again before the check, so a failed expectation cannot leave output switched off for
    // later tests.
    nq_log_enable();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The fixture starts from x {a b}, {c} and y {b}. expect_unchanged confirms that a refused add
// kept both the old lexicon pointer and every pronunciation.
class DictAdd : public testing::Test {
  protected:
    void SetUp() override {
        lexicon_ = lexicon_of({"x", "y"});
        ASSERT_EQ(build(kPhonemesABC, "x\ta b\nx\tc\ny\tb\n", lexicon_.get(), &dict_), NQ_STATUS_SUCCESS);
    }
    void expect_unchanged() {
        EXPECT_EQ(dict_->lexicon, lexicon_.get());
        EXPECT_EQ(all_prons(dict_.get()), (std::vector<std::vector<Pron>>{{{1, 2}, {3}}, {{2}}}));
    }
    Lexicon lexicon_;
    Dict dict_;
};

// Words go in sorted, each with a count, while lengths and prons are flat, one entry per added
// pronunciation in word order. y is already a word, so it adds nothing and its count of 5 takes no
// entries: w's 1 and z's 2 use up the three. A length of 0 with a null pointer gives an empty
// pronunciation.
TEST_F(DictAdd, MergesNewWordsInOrder) {
    Lexicon merged = lexicon_of({"w", "x", "y", "z"});
    const char *words[] = {"w", "y", "z"};
    const int32_t counts[] = {1, 5, 2};
    const int32_t lengths[] = {1, 0, 2};
    const int32_t three[] = {3}, one_one[] = {1, 1};
    const int32_t *prons[] = {three, nullptr, one_one};
    ASSERT_EQ(nq_dict_add(dict_.get(), merged.get(), 3, words, counts, lengths, prons), NQ_STATUS_SUCCESS);
    EXPECT_EQ(dict_->lexicon, merged.get());
    EXPECT_EQ(all_prons(dict_.get()), (std::vector<std::vector<Pron>>{{{3}}, {{1, 2}, {3}}, {{2}}, {{}, {1, 1}}}));
    EXPECT_EQ(nq_dict_phoneme_set_size(dict_.get()), 3);
}

// With nothing to add, the arrays may be null, yet the dictionary still switches to the new
// lexicon pointer.
TEST_F(DictAdd, NothingAddedMovesToTheNewLexicon) {
    Lexicon copy = lexicon_of({"x", "y"});
    ASSERT_EQ(nq_dict_add(dict_.get(), copy.get(), 0, nullptr, nullptr, nullptr, nullptr), NQ_STATUS_SUCCESS);
    EXPECT_EQ(dict_->lexicon, copy.get());
    EXPECT_EQ(all_prons(dict_.get()), (std::vector<std::vector<Pron>>{{{1, 2}, {3}}, {{2}}}));
}

// Each case breaks one rule: words not strictly ascending, a negative count or length, a phoneme
// id outside 1..P (P = 3), a lexicon whose words are not the old ones plus the new ones, or a
// lexicon missing z. Every refusal must leave the fixture as built.
TEST_F(DictAdd, RefusesBrokenInputAndLeavesTheDictionaryAlone) {
    Lexicon merged = lexicon_of({"w", "x", "y", "z"});
    Lexicon wrong_text = lexicon_of({"v", "x", "y", "z"});
    Lexicon too_small = lexicon_of({"w", "x", "y"});
    const int32_t one[] = {1}, zero[] = {0}, four[] = {4};
    const struct {
        const char *what;
        std::vector<const char *> words;
        std::vector<int32_t> counts;
        std::vector<int32_t> lengths;
        std::vector<const int32_t *> prons;
        const nq_lexicon_t *lexicon;
    } cases[] = {
        {"descending", {"z", "w"}, {1, 1}, {1, 1}, {one, one}, merged.get()},
        {"repeated", {"w", "w"}, {1, 1}, {1, 1}, {one, one}, merged.get()},
        {"negative count", {"w", "z"}, {-1, 1}, {1}, {one}, merged.get()},
        {"negative length", {"w", "z"}, {1, 1}, {-1, 1}, {one, one}, merged.get()},
        {"phoneme id 0", {"w", "z"}, {1, 1}, {1, 1}, {zero, one}, merged.get()},
        {"phoneme id above P", {"w", "z"}, {1, 1}, {1, 1}, {one, four}, merged.get()},
        {"lexicon of other words", {"w", "z"}, {1, 1}, {1, 1}, {one, one}, wrong_text.get()},
        {"lexicon without the new words", {"w", "z"}, {1, 1}, {1, 1}, {one, one}, too_small.get()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nq_dict_add(dict_.get(), c.lexicon, static_cast<int32_t>(c.words.size()), c.words.data(),
                              c.counts.data(), c.lengths.data(), c.prons.data()),
                  NQ_STATUS_INVALID_ARGUMENT)
            << c.what;
        expect_unchanged();
    }
}

// The merged phoneme count must fit int32 whichever order the words come in:
// here the new word sorts first and the old word that follows it brings the
// bulk. The record claims an old pronunciation of almost 2^31 ids without
// holding them; a refused merge never copies them.
TEST(DictAddSize, RefusesAMergeBeyondInt32WhenOldWordsComeLast) {
    // The hand-made record's one old pronunciation claims to end at INT32_MAX - 10 while phones
    // holds a single id. Adding 11 ids gives INT32_MAX + 1, one past int32, so the merge must be
    // refused before anything is copied.
    Lexicon old_lexicon = lexicon_of({"x"});
    Lexicon merged = lexicon_of({"a", "x"});
    int32_t phones[1] = {1};
    int32_t pron_start[2] = {0, INT32_MAX - 10};
    int32_t word_first_pron[2] = {0, 1};
    // Positional initialisation: the phoneme count 3, the lexicon, then phones, pron_start and
    // word_first_pron, all borrowed from this stack frame.
    nq_dict_t dict = {3, old_lexicon.get(), phones, pron_start, word_first_pron};
    const char *words[] = {"a"};
    const int32_t counts[] = {1};
    const int32_t lengths[] = {11};
    const int32_t ids[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const int32_t *prons[] = {ids};
    EXPECT_EQ(nq_dict_add(&dict, merged.get(), 1, words, counts, lengths, prons), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(dict.lexicon, old_lexicon.get());
    EXPECT_EQ(dict.phones, phones);
    EXPECT_EQ(dict.pron_start, pron_start);
}

// Equality compares each word's pronunciations as a multiset. Order does not matter, but how often
// a pronunciation occurs does: {a b, a b} differs from {a b, c}, and one copy differs from two.
TEST(DictEqual, SamePronunciationsInAnyOrder) {
    Lexicon lexicon = lexicon_of({"x"});
    Lexicon other_lexicon = lexicon_of({"q"});
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"x\ta b\nx\tc\n", "x\tc\nx\ta b\n", true},
        {"x\ta b\nx\tc\n", "x\ta b\nx\ta b\n", false},
        {"x\ta b\nx\ta b\n", "x\ta b\nx\tc\n", false},
        {"x\ta b\n", "x\ta b\nx\ta b\n", false},
        {"x\n", "x\n", true},
        {"x\ta\n", "x\n", false},
    };
    for (const auto &c : cases) {
        Dict a, b;
        ASSERT_EQ(build(kPhonemesABC, c.a, lexicon.get(), &a), NQ_STATUS_SUCCESS);
        ASSERT_EQ(build(kPhonemesABC, c.b, lexicon.get(), &b), NQ_STATUS_SUCCESS);
        EXPECT_EQ(nq_dict_is_equal(a.get(), b.get()), c.equal) << c.a << " vs " << c.b;
    }
    Dict a, b, c;
    ASSERT_EQ(build(kPhonemesABC, "q\ta\n", other_lexicon.get(), &a), NQ_STATUS_SUCCESS);
    ASSERT_EQ(build(kPhonemesABC, "x\ta\n", lexicon.get(), &b), NQ_STATUS_SUCCESS);
    // c's phoneme list has an extra symbol d, yet it compares equal to b. Only the words and their
    // ids take part, while the lexicon does take part: a is built on q instead of x.
    ASSERT_EQ(build("a\nb\nc\nd\n", "x\ta\n", lexicon.get(), &c), NQ_STATUS_SUCCESS);
    EXPECT_FALSE(nq_dict_is_equal(a.get(), b.get()));
    EXPECT_TRUE(nq_dict_is_equal(b.get(), c.get()));
}

// a gets "p q", "r", "p r" and b gets "r", written byte for byte as kWorkedBlock. Read back, the
// ids are 1 2, 3, 1 3 and 3, so the arrays are phones 1 2 1 3 3 3, pron_start 0 2 4 5 6 and
// word_first_pron 0 3 4. The cursor moves 32 bytes, the whole block.
TEST(DictBlock, WorkedExampleBothWays) {
    Lexicon lexicon = lexicon_of({"a", "b"});
    Dict written;
    ASSERT_EQ(build("p\nq\nr\n", "a\tp q\na\tr\na\tp r\nb\tr\n", lexicon.get(), &written), NQ_STATUS_SUCCESS);
    EXPECT_EQ(serialize(written.get()), kWorkedBlock);

    Dict read;
    ptrdiff_t moved = 0;
    ASSERT_EQ(deserialize(lexicon.get(), kWorkedBlock, &read, &moved), NQ_STATUS_SUCCESS);
    EXPECT_EQ(moved, 32);
    EXPECT_EQ(nq_dict_phoneme_set_size(read.get()), 3);
    EXPECT_EQ(Pron(read->phones, read->phones + 6), (Pron{1, 2, 1, 3, 3, 3}));
    EXPECT_EQ(Pron(read->pron_start, read->pron_start + 5), (Pron{0, 2, 4, 5, 6}));
    EXPECT_EQ(Pron(read->word_first_pron, read->word_first_pron + 3), (Pron{0, 3, 4}));
    EXPECT_TRUE(nq_dict_is_equal(read.get(), written.get()));
}

// Shape bits walk the trie in pre-order, 0 on entering a node and 1 on leaving it. For "creation
// order" that is root, q, terminal, close, close, p, terminal, close, close, close, giving
// 0001100111. Terminals carry label 0, and with one word each word id takes 1 bit.
TEST(DictBlock, SmallCasesByteForByte) {
    Lexicon one = lexicon_of({"a"});
    Lexicon none = nq_test::empty_lexicon();
    const struct {
        const char *what;
        const nq_lexicon_t *lexicon;
        std::string prons;
        Bytes block;
        std::vector<std::vector<Pron>> read_back;
    } cases[] = {
        // Siblings keep their order of creation: labels 0 2 0 1 0.
        {"creation order",
         one.get(),
         "a\tq\na\tp\n",
         block_of(3, 2, 1, {0, 2, 0, 1, 0}, {0, 0}, "0001100111"),
         {{{2}, {1}}}},
        // One terminal for a pronunciation held twice.
        {"repeat merged", one.get(), "a\tp\na\tp\n", block_of(3, 2, 1, {0, 1, 0}, {0}, "000111"), {{{1}}}},
        {"empty pronunciation", one.get(), "a\n", words_le({0x20, 3, 2, 2, 1, 0, 0, 0x0C}), {{{}}}},
        {"no words", none.get(), "", words_le({0x1C, 3, 1, 2, 0, 0, 2}), {}},
    };
    // Each case writes from text, compares with the expected block, and reads that block back.
    // "repeat merged" shows a second identical line of one word yielding a single terminal and a
    // single read-back pronunciation.
    for (const auto &c : cases) {
        Dict written;
        ASSERT_EQ(build("p\nq\nr\n", c.prons, c.lexicon, &written), NQ_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(serialize(written.get()), c.block) << c.what;
        Dict read;
        ASSERT_EQ(deserialize(c.lexicon, c.block, &read), NQ_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(all_prons(read.get()), c.read_back) << c.what;
    }
}

// Each case overwrites one header word of the worked block, at the offsets block_of writes: 0
// total, 4 phonemes, 8 nodes, 12 label width, 16 pronunciations. Offending values include a total
// covering only the 20-byte header, or too small for the arrays; a label width of 0 or 32; and a
// pronunciation count below the word count or above the node count.
TEST(DictBlock, HeaderFieldsOutOfRange) {
    Lexicon lexicon = lexicon_of({"a", "b"});
    // Copies the worked block so each case starts from valid bytes with a single field changed.
    auto with = [](size_t offset, int32_t value) {
        Bytes b = kWorkedBlock;
        nq_test::put_i32(b, offset, value);
        return b;
    };
    const struct {
        const char *what;
        Bytes block;
    } cases[] = {
        {"total 20", with(0, 20)},
        {"negative total", with(0, -32)},
        {"no phonemes", with(4, 0)},
        {"negative phonemes", with(4, -3)},
        {"no nodes", with(8, 0)},
        {"label width 0", with(12, 0)},
        {"label width 32", with(12, 32)},
        {"fewer pronunciations than words", with(16, 1)},
        {"more pronunciations than nodes", with(16, 10)},
        {"arrays beyond total", with(8, 40)},
        {"total too small", with(0, 28)},
    };
    for (const auto &c : cases) {
        Dict dict;
        EXPECT_EQ(deserialize(lexicon.get(), c.block, &dict), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
}

// Headers that pass but contents that cannot form a dictionary. A label 3 with P = 2. Word id 1
// with only one word. Shape 001011, which makes two terminals under the root when one is
// announced. Two word ids with one terminal. Shape 000011, which opens four nodes when three
// labels exist.
TEST(DictBlock, ContentsThatAreNoDictionary) {
    Lexicon one = lexicon_of({"a"});
    const struct {
        const char *what;
        Bytes block;
        nq_status_t status;
    } cases[] = {
        {"phoneme id above P", block_of(2, 2, 1, {0, 3, 0}, {0}, "000111"), NQ_STATUS_INVALID_ARGUMENT},
        {"word id beyond the lexicon", block_of(3, 2, 1, {0, 1, 0}, {1}, "000111"), NQ_STATUS_INVALID_ARGUMENT},
        {"more terminals than announced", block_of(3, 2, 1, {0, 0, 0}, {0}, "001011"), NQ_STATUS_INVALID_ARGUMENT},
        {"fewer pronunciations than announced", block_of(3, 2, 1, {0, 1, 0}, {0, 0}, "000111"),
         NQ_STATUS_INVALID_ARGUMENT},
        {"shape needs more nodes", block_of(3, 2, 1, {0, 1, 0}, {0}, "000011"), NQ_STATUS_INVALID_ARGUMENT},
        // A terminal's children are checked, then passed over.
        {"terminal with a child", block_of(3, 2, 1, {0, 0, 1}, {0}, "000111"), NQ_STATUS_SUCCESS},
        // Nodes that the shape does not reach are ignored.
        {"root closed early", block_of(3, 2, 1, {0, 0, 1}, {0}, "001100"), NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        Dict dict;
        EXPECT_EQ(deserialize(one.get(), c.block, &dict), c.status) << c.what;
    }
}

TEST(DictBlock, BlocksTheReaderWouldRefuseAreNotWritten) {
    // z gets no pronunciation. The block must hold as many pronunciations as
    // the lexicon has words; a pronunciation said twice by one word is
    // stored once.
    const struct {
        const char *text;
        nq_status_t status;
    } cases[] = {
        {"x\ta\ny\tb\n", NQ_STATUS_INVALID_ARGUMENT},
        {"x\ta\nx\ta\ny\tb\n", NQ_STATUS_INVALID_ARGUMENT},
        {"x\ta\nx\tb\ny\tb\n", NQ_STATUS_SUCCESS},
    };
    // With z added, the lexicon has three words, so at least three stored pronunciations are
    // needed. x:a twice counts once, leaving two.
    for (const auto &c : cases) {
        Lexicon lexicon = lexicon_of({"x", "y"});
        Dict dict;
        ASSERT_EQ(build(kPhonemesABC, c.text, lexicon.get(), &dict), NQ_STATUS_SUCCESS);
        Lexicon merged = lexicon_of({"x", "y", "z"});
        const char *words[] = {"z"};
        const int32_t counts[] = {0};
        // A count of 0 adds z with no pronunciation, so lengths and prons may be null.
        ASSERT_EQ(nq_dict_add(dict.get(), merged.get(), 1, words, counts, nullptr, nullptr), NQ_STATUS_SUCCESS);
        ScratchFile file("dict.bin");
        EXPECT_EQ(nq_dict_save(dict.get(), file.path()), c.status) << c.text;
        if (c.status != NQ_STATUS_SUCCESS) {
            // A refused save must leave the scratch file empty, not holding a partial block.
            EXPECT_TRUE(file.read().empty()) << c.text;
            continue;
        }
        nq_dict_t *loaded = nullptr;
        ASSERT_EQ(nq_dict_load(merged.get(), file.path(), &loaded), NQ_STATUS_SUCCESS);
        const Dict back(loaded);
        EXPECT_TRUE(nq_dict_is_equal(back.get(), dict.get()));
        // Word id 2 is z, which survives the round trip with no pronunciation.
        EXPECT_EQ(nq_dict_num_pronunciations(back.get(), 2), 0);
    }
}

// Every way a dictionary is made takes a pronunciation of 255 phonemes and
// refuses one of 256, so that no tool writes a block that the engine refuses.
TEST(DictLimits, PronunciationsOfAtMost255Phonemes) {
    Lexicon lexicon = lexicon_of({"x"});
    Lexicon none = nq_test::empty_lexicon();
    // For 255 and 256 phonemes, four routes must agree: text, nq_dict_add, serializing a hand-made
    // record, and deserializing a hand-made block.
    for (const int32_t length : {NQ_DICT_MAX_PRONUNCIATION, NQ_DICT_MAX_PRONUNCIATION + 1}) {
        SCOPED_TRACE(length);
        const nq_status_t expected = length <= 255 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
        std::string line = "x\t";
        for (int32_t i = 0; i < length; ++i) line += "b ";
        Dict from_text;
        EXPECT_EQ(build(kPhonemesABC, line + "\n", lexicon.get(), &from_text), expected);

        Dict added;
        ASSERT_EQ(build(kPhonemesABC, "", none.get(), &added), NQ_STATUS_SUCCESS);
        Pron phones(static_cast<size_t>(length), 2);
        const char *words[] = {"x"};
        const int32_t counts[] = {1};
        const int32_t *prons[] = {phones.data()};
        // The address of length serves as a one-entry lengths array for the single pronunciation.
        EXPECT_EQ(nq_dict_add(added.get(), lexicon.get(), 1, words, counts, &length, prons), expected);

        // A record made by hand reaches the writer only.
        int32_t pron_start[] = {0, length};
        int32_t word_first_pron[] = {0, 1};
        const nq_dict_t by_hand = {3, lexicon.get(), phones.data(), pron_start, word_first_pron};
        int64_t size = -1;
        uint8_t *buffer = nullptr;
        EXPECT_EQ(nq_dict_serialize(&by_hand, &size, &buffer), expected);
        // On refusal, buffer may still be null; std::free accepts null.
        std::free(buffer);

        // One chain: root, the phonemes, the terminal.
        std::vector<uint32_t> labels(1, 0);
        labels.insert(labels.end(), static_cast<size_t>(length), 2);
        labels.push_back(0);
        // All nodes opened, then all closed, so the shape is a single path down to the one
        // terminal.
        const std::string bits = std::string(labels.size(), '0') + std::string(labels.size(), '1');
        Dict read;
        EXPECT_EQ(deserialize(lexicon.get(), block_of(3, 2, 1, labels, {0}, bits), &read), expected);
        if (read) {
            EXPECT_EQ(prons_of(read.get(), 0), std::vector<Pron>{phones});
        }
    }
}

// Blocks of a few kilobytes whose pronunciations would expand into hundreds
// of times their size (terminals under deep nodes each repeat the whole
// path), or too deep: refused before anything is sized from them, and never
// written.
TEST(DictLimits, BlocksThatWouldExpandOutOfProportionAreRefused) {
    Lexicon one = lexicon_of({"a"});
    // Depth 255 is the longest allowed pronunciation, so every block below stays within the
    // per-pronunciation limit yet expands too far in total, except the chain, which is too deep.
    const int32_t depth = NQ_DICT_MAX_PRONUNCIATION;
    // A terminal under every node of a chain: depth^2 / 2 ids.
    std::vector<uint32_t> comb(1, 0);
    std::string comb_bits = "0";
    for (int32_t i = 0; i < depth; ++i) {
        comb.push_back(1);
        comb.push_back(0);
        // Per level, a node labelled 1 is opened, then a terminal is opened and closed under it.
        // The 255 terminals repeat paths of 1 to 255 ids, 32 640 ids in all.
        comb_bits += "001";
    }
    comb_bits += std::string(static_cast<size_t>(depth) + 1, '1');
    // 4000 terminals under the end of one chain: 4000 * depth ids.
    const int32_t fan = 4000;
    std::vector<uint32_t> fan_labels(1, 0);
    fan_labels.insert(fan_labels.end(), static_cast<size_t>(depth), 1);
    fan_labels.insert(fan_labels.end(), static_cast<size_t>(fan), 0);
    std::string fan_bits = std::string(static_cast<size_t>(depth) + 1, '0');
    // One chain of 255 nodes ends in 4000 terminals, each an open and close, so 4000 * 255 = 1 020
    // 000 ids come from a block of a few kilobytes.
    for (int32_t i = 0; i < fan; ++i) fan_bits += "01";
    fan_bits += std::string(static_cast<size_t>(depth) + 1, '1');
    // A pronunciation of 200 000 phonemes: a deep chain, read without recursion.
    std::vector<uint32_t> chain(1, 0);
    chain.insert(chain.end(), 200000, 1);
    chain.push_back(0);
    const std::string chain_bits = std::string(chain.size(), '0') + std::string(chain.size(), '1');
    const struct {
        const char *what;
        Bytes block;
    } cases[] = {
        {"a word end under every node of a chain", block_of(1, 1, 1, comb, std::vector<uint32_t>(depth, 0), comb_bits)},
        {"thousands of word ends under a chain",
         block_of(1, 1, 1, fan_labels, std::vector<uint32_t>(fan, 0), fan_bits)},
        {"a chain too deep", block_of(1, 1, 1, chain, {0}, chain_bits)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t *cursor = c.block.data();
        nq_dict_t *dict = nullptr;
        // The largest single allocation is reset before each read, so the bound below measures
        // this call alone: nothing bigger than the block itself or 4096 bytes, whichever is more.
        allocfail::reset_largest();
        EXPECT_EQ(nq_dict_deserialize(one.get(), &cursor, &dict), NQ_STATUS_INVALID_ARGUMENT);
        // The copy of its bit fields and the walk's stacks, no more.
        EXPECT_LE(allocfail::largest(), std::max<size_t>(c.block.size(), 4096));
        EXPECT_EQ(dict, nullptr);
    }

    // The writer refuses what the reader would: 4000 words said alike with
    // 255 phonemes pack into less than 8 kB.
    std::vector<std::string> names;
    for (int32_t i = 0; i < fan; ++i) names.push_back(std::to_string(10000 + i));
    Lexicon many = lexicon_of(names);
    // Each of the 4000 words gets one pronunciation of 255 ones, so the writer's trie would share
    // one chain with 4000 terminals, the fan shape refused above. Both pron_start and first carry
    // their closing entries.
    std::vector<int32_t> phones(static_cast<size_t>(depth) * fan, 1), pron_start(1, 0), first(1, 0);
    for (int32_t i = 1; i <= fan; ++i) {
        pron_start.push_back(i * depth);
        first.push_back(i);
    }
    const nq_dict_t alike = {1, many.get(), phones.data(), pron_start.data(), first.data()};
    int64_t size = -1;
    uint8_t *buffer = nullptr;
    EXPECT_EQ(nq_dict_serialize(&alike, &size, &buffer), NQ_STATUS_INVALID_ARGUMENT);
    // Refusal leaves the output buffer null, so nothing partial is handed back.
    EXPECT_EQ(buffer, nullptr);
}

// A dictionary of many words with distinct pronunciations per word (a store
// merges repeats), built through nq_dict_add.
Dict random_dict(const nq_lexicon_t *empty, const Lexicon &lexicon, std::mt19937 &rng) {
    // The dictionary starts empty over five symbols and gets every word through one nq_dict_add
    // call. Each word draws 0 to 2 distinct pronunciations of 0 to 4 ids in 1..5. A word that drew
    // none gets a single empty pronunciation, so every word has at least one.
    Dict dict;
    EXPECT_EQ(build("p1\np2\np3\np4\np5\n", "", empty, &dict), NQ_STATUS_SUCCESS);
    const int32_t n = nq_lexicon_size(lexicon.get());
    std::vector<const char *> words;
    std::vector<int32_t> counts, lengths;
    std::vector<Pron> prons;
    for (int32_t w = 0; w < n; ++w) {
        words.push_back(nq_lexicon_decode(lexicon.get(), w));
        const int32_t count = static_cast<int32_t>(rng() % 3);
        std::vector<Pron> mine;
        while (static_cast<int32_t>(mine.size()) < count) {
            Pron p(rng() % 5);
            for (auto &id : p) id = 1 + static_cast<int32_t>(rng() % 5);
            if (std::find(mine.begin(), mine.end(), p) == mine.end()) mine.push_back(p);
        }
        // The recorded count must match what is pushed: a draw of 0 becomes 1 for the added empty
        // pronunciation.
        counts.push_back(count == 0 ? 1 : count);
        if (count == 0) mine.push_back({});
        for (auto &p : mine) {
            lengths.push_back(static_cast<int32_t>(p.size()));
            prons.push_back(p);
        }
    }
    // Pointers are taken only once prons is complete, since growing the vector earlier could move
    // the stored pronunciations.
    std::vector<const int32_t *> pointers;
    for (auto &p : prons) pointers.push_back(p.data());
    EXPECT_EQ(nq_dict_add(dict.get(), lexicon.get(), n, words.data(), counts.data(), lengths.data(), pointers.data()),
              NQ_STATUS_SUCCESS);
    return dict;
}

// A random 60-word dictionary must first round-trip equal. Then, for four valid blocks, every
// truncated copy loaded from file must be refused with a null output. Truncations whose total is
// patched to match are read directly, and 3000 rounds of random byte changes follow.
TEST(DictBlock, TruncationsAndCorruptionsNeverReadPastTheBlock) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back(std::to_string(100 + i));
    Lexicon lexicon = lexicon_of(names);
    Lexicon none = nq_test::empty_lexicon();
    std::mt19937 rng(11);
    Dict big = random_dict(none.get(), lexicon, rng);
    const Bytes valid = serialize(big.get());
    Dict copy;
    ASSERT_EQ(deserialize(lexicon.get(), valid, &copy), NQ_STATUS_SUCCESS);
    EXPECT_TRUE(nq_dict_is_equal(copy.get(), big.get()));

    Lexicon ab = lexicon_of({"a", "b"});
    Lexicon one = lexicon_of({"a"});
    const Bytes empty_pronunciation = words_le({0x20, 3, 2, 2, 1, 0, 0, 0x0C});
    const Bytes no_words = words_le({0x1C, 3, 1, 2, 0, 0, 2});
    const struct {
        const nq_lexicon_t *lexicon;
        const Bytes *block;
    } examples[] = {
        {ab.get(), &kWorkedBlock}, {one.get(), &empty_pronunciation}, {none.get(), &no_words}, {lexicon.get(), &valid}};
    for (const auto &e : examples) {
        for (size_t cut = 0; cut < e.block->size(); ++cut) {
            ScratchFile file("cut.bin", Bytes(e.block->begin(), e.block->begin() + cut));
            nq_dict_t *dict = reinterpret_cast<nq_dict_t *>(1);
            EXPECT_EQ(nq_dict_load(e.lexicon, file.path(), &dict), NQ_STATUS_INVALID_ARGUMENT) << cut;
            EXPECT_EQ(dict, nullptr);
        }
        // Starting at 20 keeps the five header words whole. With the total made consistent, the
        // reader must run through the cut contents; its status is not checked.
        for (size_t cut = 20; cut < e.block->size(); ++cut) {
            Bytes cut_block(e.block->begin(), e.block->begin() + cut);
            nq_test::put_i32(cut_block, 0, static_cast<int32_t>(cut));
            Dict dict;
            deserialize(e.lexicon, cut_block, &dict);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = valid;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // XOR with a value in 1..255 always changes the chosen byte, though two changes may land
        // on the same byte.
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        if (!nq_test::holds_block(bytes, 20)) continue;
        Dict dict;
        if (deserialize(lexicon.get(), bytes, &dict) != NQ_STATUS_SUCCESS) continue;
        // A corrupted block may give a word one pronunciation twice, which
        // the writer stores once: then it may hold too few to be read back.
        int64_t size = 0;
        uint8_t *buffer = nullptr;
        // Whatever the reader accepted, the writer must either write or refuse as an invalid
        // argument, never fail another way.
        const nq_status_t status = nq_dict_serialize(dict.get(), &size, &buffer);
        EXPECT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_INVALID_ARGUMENT) << status;
        std::free(buffer);
    }
}

// save must reproduce the worked block. load must ignore bytes after the block's total, here three
// extra 9s. Save and load on missing directories, and save to /dev/full, where writes fail for
// lack of space, are I/O errors, and a failed load sets its output to null.
TEST(DictFile, TextToFileAndBackComparesEqual) {
    Lexicon lexicon = lexicon_of({"a", "b"});
    Dict dict;
    ASSERT_EQ(build("p\nq\nr\n", "a\tp q\na\tr\na\tp r\nb\tr\n", lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    ScratchFile file("dict.bin");
    ASSERT_EQ(nq_dict_save(dict.get(), file.path()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(file.read(), kWorkedBlock);

    Bytes longer = kWorkedBlock;
    longer.insert(longer.end(), {9, 9, 9});
    file.write(longer);
    nq_dict_t *loaded = nullptr;
    ASSERT_EQ(nq_dict_load(lexicon.get(), file.path(), &loaded), NQ_STATUS_SUCCESS);
    Dict owned(loaded);
    EXPECT_TRUE(nq_dict_is_equal(loaded, dict.get()));

    EXPECT_EQ(nq_dict_save(dict.get(), "/nonexistent/dir/dict.bin"), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(nq_dict_save(dict.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
    nq_dict_t *missing = reinterpret_cast<nq_dict_t *>(1);
    EXPECT_EQ(nq_dict_load(lexicon.get(), "/nonexistent/dir/dict.bin", &missing), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(missing, nullptr);
}



// ---- look-ups among many: symbols, the writer's trie ----

using Symbols = nq::Owned<nq_dict_symbols_t, nq_dict_symbols_delete>;
using DictTrie = nq::Owned<nq_dict_trie_t, nq_dict_trie_delete>;

// n log2 n, the bound that sorting and searching by halves keep to.
double n_log_n(double n) { return n * std::log2(n + 2.0); }

// Each round draws 1 to 40 symbols, each one letter from a, b, c repeated 1 to 3 times, so
// duplicates and prefixes are common. A symbol's id is the 1-based position of its first line, and
// a string not in the list, the empty one included, gives -1.
TEST(DictSymbols, RepeatedSymbolsKeepTheirFirstLineAndNothingElseMatches) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // Few distinct symbols, so that many repeat, some prefixes of others.
        std::vector<std::string> lines;
        const int count = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) lines.push_back(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 3)));
        std::vector<const char *> symbols;
        for (const std::string &s : lines) symbols.push_back(s.c_str());
        nq_dict_symbols_t *made = nullptr;
        ASSERT_EQ(nq_dict_symbols_init(symbols.data(), count, &made), NQ_STATUS_SUCCESS);
        const Symbols table(made);
        for (const char *asked : {"a", "aa", "aaa", "b", "bb", "c", "ccc", "d", "", "ab"}) {
            const auto first = std::find(lines.begin(), lines.end(), asked);
            // The expected id is the index of the first matching line plus one; a string not found
            // expects -1.
            const int32_t expected = first == lines.end() ? -1 : static_cast<int32_t>(first - lines.begin()) + 1;
            EXPECT_EQ(nq_dict_symbols_find(table.get(), asked), expected) << asked << " round " << round;
        }
    }
    nq_dict_symbols_t *none = nullptr;
    // A null list of zero symbols builds an empty table, in which every look-up gives -1.
    ASSERT_EQ(nq_dict_symbols_init(nullptr, 0, &none), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_dict_symbols_find(none, "a"), -1);
    // This table is not wrapped in Symbols, so it is deleted by hand.
    nq_dict_symbols_delete(none);
}

// The 60 000 symbols are p0 to p59999, looked up from the last to the first.
TEST(DictSymbols, SixtyThousandSymbolsCostComparisonsInProportionToNLogN) {
    // The shape that took seconds when each symbol was looked for line by
    // line: every symbol of a long list used once, the last ones first.
    constexpr int kSymbols = 60000;
    std::vector<std::string> lines;
    for (int i = 0; i < kSymbols; ++i) lines.push_back(std::string("p").append(std::to_string(i)));
    std::vector<const char *> symbols;
    for (const std::string &s : lines) symbols.push_back(s.c_str());
    nq_dict_symbols_t *made = nullptr;
    ASSERT_EQ(nq_dict_symbols_init(symbols.data(), kSymbols, &made), NQ_STATUS_SUCCESS);
    const Symbols table(made);
    for (int i = kSymbols - 1; i >= 0; --i) ASSERT_EQ(nq_dict_symbols_find(table.get(), symbols[i]), i + 1);
    // A scan would make 60 000 * 60 001 / 2 = 1.8e9 comparisons.
    EXPECT_LE(static_cast<double>(table->comparisons), 3.0 * n_log_n(kSymbols));

    // The same list through the text builder, 500 lines of 120 symbols.
    std::string list;
    for (const std::string &s : lines) list += s + "\n";
    std::vector<std::string> words;
    std::string text;
    for (int w = 0; w < 500; ++w) {
        // The longest name, "w499", fits with its NUL in 8 bytes.
        char word[8];
        std::snprintf(word, sizeof word, "w%03d", w);
        words.push_back(word);
        text += std::string(word) + "\t";
        // Word w takes the symbols at 59 999 - (w * 120 + k), so the 500 * 120 uses cover every
        // symbol once, the list's end first. Word 499's last, k = 119, lands on index 0, id 1.
        for (int k = 0; k < 120; ++k) text += lines[static_cast<size_t>(kSymbols - 1 - (w * 120 + k))] + " ";
        text += "\n";
    }
    const Lexicon lexicon = lexicon_of(words);
    Dict dict;
    ASSERT_EQ(build(list, text, lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_dict_phoneme_set_size(dict.get()), kSymbols);
    EXPECT_EQ(prons_of(dict.get(), 499)[0][119], 1);  // the first line
}

TEST(DictText, ByteOrderMarkAtTheStartOfEachTextIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    const Lexicon xy = lexicon_of({"x", "y"});
    // Each text with a mark at its start reads as without; a mark anywhere
    // else stays part of a line, which then names no word or symbol.
    const struct {
        std::string name, list, prons;
        nq_status_t status;
    } dict_cases[] = {
        {"phoneme list", bom + "a\nb\nc\n", "x\ta\ny\tc\n", NQ_STATUS_SUCCESS},
        {"pronunciation text", "a\nb\nc\n", bom + "x\ta\ny\tc\n", NQ_STATUS_SUCCESS},
        {"both, with Windows line ends", bom + "a\r\nb\r\nc\r\n", bom + "x\ta\r\ny\tc\r\n", NQ_STATUS_SUCCESS},
        {"pronunciation text, mark only", "a\nb\nc\n", bom, NQ_STATUS_INVALID_ARGUMENT},
        {"phoneme list, mark only", bom, "x\ta\ny\tc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"phoneme list, mark then an empty line", bom + "\na\n", "x\ta\ny\tc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"mark on the second line", "a\nb\nc\n", "x\ta\n" + bom + "y\tc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"mark before a symbol", "a\nb\nc\n", "x\t" + bom + "a\ny\tc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"two marks", "a\nb\nc\n", bom + bom + "x\ta\ny\tc\n", NQ_STATUS_INVALID_ARGUMENT},
        {"half a mark", "a\nb\nc\n", "\xEF\xBBx\ta\ny\tc\n", NQ_STATUS_INVALID_ARGUMENT},
    };
    // Every accepted case must read like the unmarked text: x {a} as id 1, y {c} as id 3.
    for (const auto &c : dict_cases) {
        Dict dict;
        ASSERT_EQ(build(c.list, c.prons, xy.get(), &dict), c.status) << c.name;
        if (dict) {
            EXPECT_EQ(nq_dict_phoneme_set_size(dict.get()), 3) << c.name;
            EXPECT_EQ(all_prons(dict.get()), (std::vector<std::vector<Pron>>{{{1}}, {{3}}})) << c.name;
        }
    }
    // A symbol that begins like a mark: the bytes it took are given back.
    const Lexicon marked = lexicon_of({"\xEFx"});
    Dict dict;
    // Building must succeed, so the word is found with its first byte intact after the reader
    // tried and failed to match a mark.
    ASSERT_EQ(build("a\n", "\xEFx\ta\n", marked.get(), &dict), NQ_STATUS_SUCCESS);

    // The lexicon reader skips one mark at the start only. A second mark, a mark after the first
    // line, or a partial mark stays in the word. A text of only a mark, or a mark then an empty
    // line, has no word and is refused. A trailing NUL is accepted.
    const struct {
        std::string text;
        nq_status_t status;
        std::vector<std::string> words;
    } lexicon_cases[] = {
        {bom + "a\nb\n", NQ_STATUS_SUCCESS, {"a", "b"}},
        {bom + "a\r\nb\r\n" + std::string(1, '\0'), NQ_STATUS_SUCCESS, {"a", "b"}},
        {"a\n" + bom + "b\n", NQ_STATUS_SUCCESS, {"a", bom + "b"}},  // not at the start: part of the word
        {bom, NQ_STATUS_INVALID_ARGUMENT, {}},
        {bom + "\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {bom + bom + "a\n", NQ_STATUS_SUCCESS, {bom + "a"}},
        {"\xEF\xBB" "a\n", NQ_STATUS_SUCCESS, {"\xEF\xBB" "a"}},
    };
    for (const auto &c : lexicon_cases) {
        Lexicon lexicon;
        EXPECT_EQ(nq_test::lexicon_from_text(c.text, &lexicon), c.status) << testing::PrintToString(c.text);
        if (lexicon) {
            EXPECT_EQ(nq_test::words_of(lexicon.get()), c.words) << testing::PrintToString(c.text);
        }
    }
}

// The writer's trie as it was first built: each pronunciation in turn, a
// child looked for among its siblings one by one and appended when missing.
// In pre-order: (depth, label, word) per node.
std::vector<std::array<int32_t, 3>> plain_trie(const nq_dict_t *dict) {
    // The reference trie finds children by label and word together, with phone nodes holding word
    // -1 and terminals holding label 0 and their word id. A pronunciation repeated within a word
    // therefore reuses its terminal, while each word gets terminals of its own.
    struct Node {
        int32_t label, word;
        std::vector<int32_t> children;
    };
    std::vector<Node> nodes = {{0, -1, {}}};
    const auto child = [&](int32_t node, int32_t label, int32_t word) {
        for (int32_t c : nodes[node].children) {
            if (nodes[c].label == label && nodes[c].word == word) return c;
        }
        nodes.push_back({label, word, {}});
        const auto made = static_cast<int32_t>(nodes.size()) - 1;
        nodes[node].children.push_back(made);
        return made;
    };
    for (int32_t w = 0; w < nq_lexicon_size(dict->lexicon); ++w) {
        for (const Pron &p : prons_of(dict, w)) {
            int32_t node = 0;
            for (int32_t id : p) node = child(node, id, -1);
            child(node, 0, w);
        }
    }
    std::vector<std::array<int32_t, 3>> out;
    // Pre-order with an explicit stack of (node, depth). Children are pushed in reverse so the
    // first-made one is popped first.
    std::vector<std::pair<int32_t, int32_t>> stack = {{0, 0}};
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        out.push_back({depth, nodes[v].label, nodes[v].word});
        for (auto c = nodes[v].children.rbegin(); c != nodes[v].children.rend(); ++c) stack.push_back({*c, depth + 1});
    }
    return out;
}

// The trie under test links children through first_child and next_sibling, with a negative index
// ending each list and node 0 as the root. Siblings are gathered first so they can be pushed in
// reverse and visited in list order.
std::vector<std::array<int32_t, 3>> preorder(const nq_dict_trie_t *trie) {
    std::vector<std::array<int32_t, 3>> out;
    std::vector<std::pair<int32_t, int32_t>> stack = {{0, 0}};
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        out.push_back({depth, trie->label[v], trie->word[v]});
        std::vector<int32_t> children;
        for (int32_t c = trie->first_child[v]; c >= 0; c = trie->next_sibling[c]) children.push_back(c);
        for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back({*c, depth + 1});
    }
    return out;
}

TEST(DictTrie, SiblingsComeInTheOrderOfTheirFirstPronunciation) {
    // Random dictionaries over few phonemes, so that beginnings are shared,
    // pronunciations repeat within a word and across words, and empty ones
    // occur: the same trie as the one-by-one build, so the same block.
    std::mt19937 rng(11);
    // Each round has 1 to 12 words, each with 1 to 4 lines of 0 to 3 symbols from a, b, c, so
    // prefixes, repeats and empty pronunciations all occur.
    for (int round = 0; round < 40; ++round) {
        const int words = 1 + static_cast<int>(rng() % 12);
        std::vector<std::string> lexicon_words;
        std::string text;
        for (int w = 0; w < words; ++w) {
            lexicon_words.push_back(std::string("w").append(std::to_string(10 + w)));
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
                text += lexicon_words.back() + "\t";
                for (int q = 0, length = static_cast<int>(rng() % 4); q < length; ++q) {
                    text += std::string(1, static_cast<char>('a' + rng() % 3)) + " ";
                }
                text += "\n";
            }
        }
        const Lexicon lexicon = lexicon_of(lexicon_words);
        Dict dict;
        ASSERT_EQ(build(kPhonemesABC, text, lexicon.get(), &dict), NQ_STATUS_SUCCESS) << text;
        nq_dict_trie_t *made = nullptr;
        ASSERT_EQ(nq_dict_trie_init(dict.get(), &made), NQ_STATUS_SUCCESS);
        const DictTrie trie(made);
        const auto expected = plain_trie(dict.get());
        EXPECT_EQ(preorder(trie.get()), expected) << text;
        int32_t terminals = 0;
        for (const auto &node : expected) terminals += node[2] >= 0;
        // The terminal counter must match the number of reference nodes that carry a word, a word
        // id of 0 or more.
        EXPECT_EQ(trie->terminals, terminals);
    }
}

TEST(DictTrie, HundredThousandWordsSaidAlikeCostComparisonsInProportionToNLogN) {
    // One phone node with a terminal child per word: a scan of the siblings
    // for each new one would compare 100 000^2 / 2 = 5e9 times.
    constexpr int kWords = 100000;
    std::vector<std::string> words;
    std::string text;
    for (int w = 0; w < kWords; ++w) {
        char word[16];
        std::snprintf(word, sizeof word, "w%06d", w);
        words.push_back(word);
        text += std::string(word) + "\ta b\n";
    }
    const Lexicon lexicon = lexicon_of(words);
    Dict dict;
    ASSERT_EQ(build(kPhonemesABC, text, lexicon.get(), &dict), NQ_STATUS_SUCCESS);
    nq_dict_trie_t *made = nullptr;
    ASSERT_EQ(nq_dict_trie_init(dict.get(), &made), NQ_STATUS_SUCCESS);
    const DictTrie trie(made);
    // The root, the a node, the b node, and one terminal per word: 100 000 + 3.
    EXPECT_EQ(trie->count, kWords + 3);
    EXPECT_EQ(trie->terminals, kWords);
    // Three levels of 100 000 asks, and the siblings put in order.
    EXPECT_LE(static_cast<double>(trie->comparisons), 4.0 * 3.0 * n_log_n(kWords));
    // The block reads back as the dictionary that was written.
    const Bytes block = serialize(dict.get());
    Dict back;
    ASSERT_EQ(deserialize(lexicon.get(), block, &back), NQ_STATUS_SUCCESS);
    EXPECT_TRUE(nq_dict_is_equal(dict.get(), back.get()));
}

// Only the low 10 bits of i choose a or b, so lines i and i + 1024 share their symbols, and a c is
// added when i is divisible by 3. Many pronunciations therefore repeat, and equality must count
// the repeats in whichever order the lines came.
TEST(DictEqual, AWordOfManyPronunciationsInAnotherOrder) {
    const Lexicon lexicon = lexicon_of({"x"});
    std::string forward;
    std::string backward;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        std::string line = "x\t";
        for (int b = 0; b < 10; ++b) line += (i >> b & 1) != 0 ? "a " : "b ";
        lines.push_back(line + (i % 3 == 0 ? "c" : "") + "\n");
    }
    for (const std::string &line : lines) forward += line;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) backward += *line;
    Dict a, b, c;
    ASSERT_EQ(build(kPhonemesABC, forward, lexicon.get(), &a), NQ_STATUS_SUCCESS);
    ASSERT_EQ(build(kPhonemesABC, backward, lexicon.get(), &b), NQ_STATUS_SUCCESS);
    EXPECT_TRUE(nq_dict_is_equal(a.get(), b.get()));
    // One pronunciation of the 20 000 differs: one id, or one repeat more.
    const size_t at = backward.find("c\n");
    ASSERT_NE(at, std::string::npos);
    backward.erase(at, 1);
    ASSERT_EQ(build(kPhonemesABC, backward, lexicon.get(), &c), NQ_STATUS_SUCCESS);
    EXPECT_FALSE(nq_dict_is_equal(a.get(), c.get()));
}

}  // namespace
