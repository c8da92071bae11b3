#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "lm_test_util.h"

namespace {

using nq_test::Bytes;
using nq_test::Exact;
using nq_test::Lexicon;
using nq_test::lexicon_of;
using nq_test::ScratchFile;
using nq_test::words_of;

nq_status_t deserialize(const Bytes &bytes, Lexicon *out, ptrdiff_t *moved = nullptr) {
    return nq_test::deserialized(bytes, out, moved, nq_lexicon_deserialize);
}

Bytes serialize(const nq_lexicon_t *lexicon) { return nq_test::serialized(nq_lexicon_serialize, lexicon); }

// A lexicon block from labels in pre-order and shape bits, header computed.
Bytes block_of(const Bytes &labels, const std::string &bits) {
    Bytes shape = nq_test::shape_words(bits);
    Bytes block((8 + shape.size() + labels.size() + 3) / 4 * 4, 0);
    std::copy(shape.begin(), shape.end(), block.begin() + 8);
    std::copy(labels.begin(), labels.end(), block.begin() + 8 + static_cast<ptrdiff_t>(shape.size()));
    nq_test::put_i32(block, 0, static_cast<int32_t>(block.size()));
    nq_test::put_i32(block, 4, static_cast<int32_t>(labels.size()));
    return block;
}

TEST(LexiconText, EndingsLinesAndOrder) {
    const std::string nul(1, '\0');
    struct Case {
        std::string text;
        nq_status_t status;
        std::vector<std::string> words;
    } cases[] = {
        {"a\nab\n", NQ_STATUS_SUCCESS, {"a", "ab"}},
        {"a\nab\n" + nul, NQ_STATUS_SUCCESS, {"a", "ab"}},
        // Windows line ends: the same words as with "\n"; a "\r" elsewhere is
        // refused, never kept in a word.
        {"a\r\nb\r\n", NQ_STATUS_SUCCESS, {"a", "b"}},
        {"a\r\nab\n" + nul, NQ_STATUS_SUCCESS, {"a", "ab"}},
        {"a\rb\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\r\r\nb\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\r\n\r\nb\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"\r\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\nb\r", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"zebra\n\xC3\xA9t\xC3\xA9\n", NQ_STATUS_SUCCESS, {"zebra", "\xC3\xA9t\xC3\xA9"}},
        {"\xC3\xA9t\xC3\xA9\nzebra\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\nab", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\nab" + nul, NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\n\nab\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"b\na\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\na\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\nab\n\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"", NQ_STATUS_INVALID_ARGUMENT, {}},
        {nul, NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\nab\n" + nul + nul, NQ_STATUS_INVALID_ARGUMENT, {}},
        // A NUL inside a line, also where it would make the words look ascending.
        {"a" + nul + "b\nc\n", NQ_STATUS_INVALID_ARGUMENT, {}},
        {"a\n" + nul + "\n", NQ_STATUS_INVALID_ARGUMENT, {}},
    };
    for (const Case &c : cases) {
        Lexicon lexicon;
        const nq_status_t status = nq_test::lexicon_from_text(c.text, &lexicon);
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.text);
        if (status == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(words_of(lexicon.get()), c.words);
        }
    }
}

TEST(LexiconText, MissingFileIsIoError) {
    nq_lexicon_t *lexicon = reinterpret_cast<nq_lexicon_t *>(1);
    EXPECT_EQ(nq_lexicon_init("/nonexistent/dir/lexicon.txt", &lexicon), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(lexicon, nullptr);
}

TEST(LexiconLookup, EncodeAndDecode) {
    Lexicon lexicon = lexicon_of({"a", "ab", "abc", "b", "\xC3\xA9"});
    const struct {
        const char *word;
        int32_t id;
    } cases[] = {{"a", 0}, {"ab", 1},  {"abc", 2},   {"b", 3},  {"\xC3\xA9", 4},
                 {"", -1}, {"aa", -1}, {"abcd", -1}, {"c", -1}, {"\xC3", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(nq_lexicon_encode(lexicon.get(), c.word), c.id) << c.word;
        if (c.id >= 0) {
            EXPECT_STREQ(nq_lexicon_decode(lexicon.get(), c.id), c.word);
        }
    }

    Lexicon empty;
    ASSERT_EQ(deserialize(nq_test::kLexiconEmpty, &empty), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_lexicon_size(empty.get()), 0);
    EXPECT_EQ(nq_lexicon_encode(empty.get(), "a"), -1);
    EXPECT_EQ(nq_lexicon_encode(empty.get(), ""), -1);
}

TEST(LexiconAdd, MergesAscendingLists) {
    struct Case {
        std::vector<std::string> old_words, added, merged;
    } cases[] = {
        {{"b", "d"}, {"a", "b", "c"}, {"a", "b", "c", "d"}},
        {{"b", "d"}, {}, {"b", "d"}},
        {{"b", "d"}, {"b", "d"}, {"b", "d"}},
        {{"b", "d"}, {"e", "f"}, {"b", "d", "e", "f"}},
        {{"m"}, {"a", "z"}, {"a", "m", "z"}},
    };
    for (const Case &c : cases) {
        Lexicon lexicon = lexicon_of(c.old_words);
        std::vector<const char *> added;
        for (const auto &w : c.added) added.push_back(w.c_str());
        ASSERT_EQ(nq_lexicon_add(lexicon.get(), added.data(), static_cast<int32_t>(added.size())), NQ_STATUS_SUCCESS);
        EXPECT_EQ(words_of(lexicon.get()), c.merged);
        for (size_t id = 0; id < c.merged.size(); ++id) {
            EXPECT_EQ(nq_lexicon_encode(lexicon.get(), c.merged[id].c_str()), static_cast<int32_t>(id));
        }
    }
}

TEST(LexiconAdd, RefusesBrokenInputAndLeavesTheLexiconAlone) {
    Lexicon lexicon = lexicon_of({"b", "d"});
    const char *descending[] = {"c", "a"};
    const char *repeated[] = {"a", "a"};
    const char *with_null[] = {"a", nullptr};
    EXPECT_EQ(nq_lexicon_add(lexicon.get(), descending, 2), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_lexicon_add(lexicon.get(), repeated, 2), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_lexicon_add(lexicon.get(), with_null, 2), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_lexicon_add(lexicon.get(), descending, -1), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(words_of(lexicon.get()), (std::vector<std::string>{"b", "d"}));
}

TEST(LexiconBlock, ExamplesByteForByteBothWays) {
    const struct {
        std::vector<std::string> words;
        const Bytes *block;
    } cases[] = {{{"a", "ab"}, &nq_test::kLexiconAAb}, {{}, &nq_test::kLexiconEmpty}};
    for (const auto &c : cases) {
        Lexicon written;
        if (c.words.empty()) {
            // No text makes a lexicon of zero words; the block reader does.
            ASSERT_EQ(deserialize(nq_test::kLexiconEmpty, &written), NQ_STATUS_SUCCESS);
        } else {
            written = lexicon_of(c.words);
        }
        EXPECT_EQ(serialize(written.get()), *c.block);

        Lexicon read;
        ptrdiff_t moved = 0;
        ASSERT_EQ(deserialize(*c.block, &read, &moved), NQ_STATUS_SUCCESS);
        EXPECT_EQ(moved, static_cast<ptrdiff_t>(c.block->size()));
        EXPECT_EQ(words_of(read.get()), c.words);
        EXPECT_EQ(nq_lexicon_is_equal(read.get(), written.get()), 1);
    }
}

TEST(LexiconBlock, RoundTripKeepsWordsAndIds) {
    Lexicon lexicon = lexicon_of({"a", "ab", "abc", "abd", "b", "ba", "zebra", "\xC3\xA9t\xC3\xA9", "\xFF"});
    Lexicon copy;
    ASSERT_EQ(deserialize(serialize(lexicon.get()), &copy), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_lexicon_is_equal(lexicon.get(), copy.get()), 1);
    EXPECT_EQ(words_of(copy.get()), words_of(lexicon.get()));

    Lexicon other = lexicon_of({"a", "ab", "abc", "abd", "b", "bb", "zebra", "\xC3\xA9t\xC3\xA9", "\xFF"});
    EXPECT_EQ(nq_lexicon_is_equal(lexicon.get(), other.get()), 0);
    Lexicon shorter = lexicon_of({"a", "ab"});
    EXPECT_EQ(nq_lexicon_is_equal(lexicon.get(), shorter.get()), 0);
}

TEST(LexiconBlock, HeaderFieldsOutOfRange) {
    auto with = [](size_t offset, int32_t value) {
        Bytes b = nq_test::kLexiconAAb;
        nq_test::put_i32(b, offset, value);
        return b;
    };
    const Bytes cases[] = {
        with(0, 8),          // total not above the header
        with(0, 18),         // total not a multiple of 4
        with(0, -4),         // negative total
        with(4, 0),          // no nodes
        with(4, -1),         // negative node count
        with(4, 9),          // labels would run past total
        with(4, INT32_MAX),  // shape words would run past total
        [] {
            Bytes b = nq_test::kLexiconAAb;
            nq_test::put_i32(b, 0, 12);
            b.resize(12);
            return b;
        }(),
    };
    for (const Bytes &bytes : cases) {
        Lexicon lexicon;
        EXPECT_EQ(deserialize(bytes, &lexicon), NQ_STATUS_INVALID_ARGUMENT) << testing::PrintToString(bytes);
    }
}

TEST(LexiconBlock, ShapesThatAreNoLexicon) {
    const struct {
        const char *what;
        Bytes labels;
        std::string bits;
        nq_status_t status;
    } cases[] = {
        {"one word", {0, 'a', 0}, "000111", NQ_STATUS_SUCCESS},
        {"root closed late", {0, 'a', 0}, "000011", NQ_STATUS_INVALID_ARGUMENT},
        {"a NUL label with a child", {0, 0, 0}, "000111", NQ_STATUS_INVALID_ARGUMENT},
        {"a path ending in a letter", {0, 'a', 'b'}, "000111", NQ_STATUS_INVALID_ARGUMENT},
        {"a letter without children", {0, 'a'}, "0011", NQ_STATUS_INVALID_ARGUMENT},
        // The root's own label is ignored; an empty word is a NUL child of the root.
        {"root label ignored", {'q', 0}, "0011", NQ_STATUS_SUCCESS},
        // Siblings strictly ascend as unsigned bytes, a word end (NUL) first:
        // the words b, a; the word a twice; ab stored before a.
        {"siblings descending", {0, 'b', 0, 'a', 0}, "0001100111", NQ_STATUS_INVALID_ARGUMENT},
        {"a sibling repeated", {0, 'a', 0, 'a', 0}, "0001100111", NQ_STATUS_INVALID_ARGUMENT},
        {"a word end after a letter", {0, 'a', 'b', 0, 0}, "0000110111", NQ_STATUS_INVALID_ARGUMENT},
        {"a word end before a letter", {0, 'a', 0, 'b', 0}, "0001001111", NQ_STATUS_SUCCESS},
        // Closed before n nodes: what follows is never described and is ignored.
        {"root closed early", {0, 'a', 0}, "010000", NQ_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        Lexicon lexicon;
        EXPECT_EQ(deserialize(block_of(c.labels, c.bits), &lexicon), c.status) << c.what;
    }
    Lexicon empty_word;
    ASSERT_EQ(deserialize(block_of({'q', 0}, "0011"), &empty_word), NQ_STATUS_SUCCESS);
    EXPECT_EQ(words_of(empty_word.get()), std::vector<std::string>{""});
}

// One chain of letters with a word end hanging under each: the words are every
// prefix of the chain, so the text grows with the square of the chain.
Bytes comb_block(int32_t depth) {
    std::string bits = "0";
    // Pre-order: letter, its NUL child, then the next letter under it.
    Bytes ordered = {0};
    for (int32_t i = 0; i < depth; ++i) {
        ordered.push_back(static_cast<uint8_t>('a' + i % 26));
        ordered.push_back(0);
        bits += "001";
    }
    bits += std::string(static_cast<size_t>(depth) + 1, '1');
    return block_of(ordered, bits);
}

// A single word of `length` x's as a block: one chain.
Bytes long_word_block(int32_t length) {
    Bytes labels = {0};
    labels.insert(labels.end(), static_cast<size_t>(length), 'x');
    labels.push_back(0);
    std::string bits(labels.size(), '0');
    bits += std::string(labels.size(), '1');
    return block_of(labels, bits);
}

// Every way a lexicon is made takes a word of 255 bytes and refuses one of
// 256, so that no tool writes a block that the engine refuses.
TEST(LexiconLimits, WordsOfAtMost255Bytes) {
    for (const int32_t length : {NQ_LEXICON_MAX_WORD_BYTES, NQ_LEXICON_MAX_WORD_BYTES + 1}) {
        SCOPED_TRACE(length);
        const std::string word(static_cast<size_t>(length), 'x');
        const nq_status_t expected = length <= 255 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
        Lexicon from_text;
        EXPECT_EQ(nq_test::lexicon_from_text("a\n" + word + "\n", &from_text), expected);

        Lexicon added = lexicon_of({"a"});
        const char *words[] = {word.c_str()};
        EXPECT_EQ(nq_lexicon_add(added.get(), words, 1), expected);
        EXPECT_EQ(nq_lexicon_size(added.get()), expected == NQ_STATUS_SUCCESS ? 2 : 1);

        // A record made by hand reaches the writer only.
        std::string text = word + '\0';
        char *by_hand_words[] = {text.data()};
        const nq_lexicon_t by_hand = {text.data(), 1, by_hand_words};
        int64_t size = -1;
        uint8_t *buffer = nullptr;
        EXPECT_EQ(nq_lexicon_serialize(&by_hand, &size, &buffer), expected);
        EXPECT_EQ(buffer == nullptr, expected != NQ_STATUS_SUCCESS);
        std::free(buffer);

        Lexicon read;
        EXPECT_EQ(deserialize(long_word_block(length), &read), expected);
        if (read) {
            EXPECT_EQ(words_of(read.get()), std::vector<std::string>{word});
            EXPECT_EQ(serialize(read.get()), long_word_block(length));
        }
    }
}

// Blocks of a few hundred kilobytes whose words would spell gigabytes:
// refused as soon as a path runs too deep, without recursion and before
// anything is sized from them. Within the limit the text is at most 256
// bytes per word.
TEST(LexiconLimits, DeepBlocksAreRefusedBeforeTheirTextIsSized) {
    const auto read = [](const Bytes &block, Lexicon *out) {
        const uint8_t *cursor = block.data();
        nq_lexicon_t *lexicon = nullptr;
        allocfail::reset_largest();
        const nq_status_t status = nq_lexicon_deserialize(&cursor, &lexicon);
        out->reset(lexicon);
        return status;
    };
    const Bytes comb = comb_block(300000);  // the words a, ab, abc, ...: 4.5e10 bytes of text
    const Bytes chain = long_word_block(300000);
    for (const Bytes *block : {&comb, &chain}) {
        Lexicon lexicon;
        EXPECT_EQ(read(*block, &lexicon), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_LT(allocfail::largest(), 4096u);
    }
    Lexicon lexicon;
    ASSERT_EQ(read(comb_block(255), &lexicon), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_lexicon_size(lexicon.get()), 255);
    EXPECT_LE(allocfail::largest(), 256u * 255u);
}

TEST(LexiconBlock, SmallCombsStillRead) {
    Lexicon lexicon;
    ASSERT_EQ(deserialize(comb_block(3), &lexicon), NQ_STATUS_SUCCESS);
    EXPECT_EQ(words_of(lexicon.get()), (std::vector<std::string>{"a", "ab", "abc"}));
}

TEST(LexiconBlock, TruncationsAndCorruptionsNeverReadPastTheBlock) {
    Lexicon big = lexicon_of({"a", "ab", "abc", "abd", "b", "ba", "bab", "c", "zebra", "\xC3\xA9t\xC3\xA9"});
    const Bytes valid = serialize(big.get());
    for (const Bytes *example : {&nq_test::kLexiconAAb, &nq_test::kLexiconEmpty, &valid}) {
        // Every cut through the file: the loader refuses it.
        for (size_t cut = 0; cut < example->size(); ++cut) {
            ScratchFile file("cut.bin", Bytes(example->begin(), example->begin() + cut));
            nq_lexicon_t *lexicon = reinterpret_cast<nq_lexicon_t *>(1);
            EXPECT_EQ(nq_lexicon_load(file.path(), &lexicon), NQ_STATUS_INVALID_ARGUMENT) << cut;
            EXPECT_EQ(lexicon, nullptr);
        }
        // Every cut with `total` claiming only what is left: a status, no overread.
        for (size_t cut = 8; cut < example->size(); ++cut) {
            Bytes cut_block(example->begin(), example->begin() + cut);
            nq_test::put_i32(cut_block, 0, static_cast<int32_t>(cut));
            Lexicon lexicon;
            deserialize(cut_block, &lexicon);
        }
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = valid;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        if (!nq_test::holds_block(bytes, 8)) continue;
        Lexicon lexicon;
        if (deserialize(bytes, &lexicon) == NQ_STATUS_SUCCESS) serialize(lexicon.get());
    }
}

TEST(LexiconFile, SaveAndLoad) {
    Lexicon lexicon = lexicon_of({"a", "ab"});
    ScratchFile file("lexicon.bin");
    ASSERT_EQ(nq_lexicon_save(lexicon.get(), file.path()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(file.read(), nq_test::kLexiconAAb);

    // Bytes after the block are not the lexicon's.
    Bytes longer = nq_test::kLexiconAAb;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    file.write(longer);
    nq_lexicon_t *loaded = nullptr;
    ASSERT_EQ(nq_lexicon_load(file.path(), &loaded), NQ_STATUS_SUCCESS);
    Lexicon owned(loaded);
    EXPECT_EQ(nq_lexicon_is_equal(loaded, lexicon.get()), 1);

    EXPECT_EQ(nq_lexicon_save(lexicon.get(), "/nonexistent/dir/lexicon.bin"), NQ_STATUS_IO_ERROR);
    // The open succeeds but the data never reaches the device.
    EXPECT_EQ(nq_lexicon_save(lexicon.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
    nq_lexicon_t *missing = reinterpret_cast<nq_lexicon_t *>(1);
    EXPECT_EQ(nq_lexicon_load("/nonexistent/dir/lexicon.bin", &missing), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(missing, nullptr);
}

}  // namespace
