/*
 * Tests the language code API against a fixed table. Codes 6865..6868 name "en", "de", "fr" and
 * "es", each with a phoneme set indexed from 1. Code 6864 has the name "--" and counts as valid,
 * but it has no phoneme set. A name lookup that fails writes 6869, while phoneme lookups either
 * write a sentinel or leave the output alone, depending on which argument was wrong. Phoneme sets
 * must be strictly sorted by bytes and must round-trip between index and symbol.
 */
#include "acoustic/language.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Language, CodesNamesAndValidity) {
    const struct {
        nq_language_t code;
        const char *name;  // nullptr: not a language
        int32_t phonemes;
    } cases[] = {
        {6863, nullptr, -1}, {6864, "--", -1},         {6865, "en", 39},         {6866, "de", 52},
        {6867, "fr", 36},    {6868, "es", 32},         {6869, nullptr, -1},      {0, nullptr, -1},
        {-1, nullptr, -1},   {INT32_MIN, nullptr, -1}, {INT32_MAX, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Validity follows whether a name exists, which makes 6864 valid even though it reports -1
        // phonemes.
        EXPECT_EQ(nq_language_is_valid(c.code), c.name != nullptr);
        EXPECT_EQ(nq_language_num_phonemes(c.code), c.phonemes);
        const char *name = nq_language_to_string(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        // Every name must map back to its own code.
        nq_language_t back = 0;
        EXPECT_EQ(nq_language_from_string(c.name, &back), NQ_STATUS_SUCCESS);
        EXPECT_EQ(back, c.code);
    }
}

TEST(Language, FromStringTakesOnlyExactNames) {
    for (const char *text : {"EN", "en ", " en", "e", "", "eng", "-", "---", "xx", "De"}) {
        // Preset to a valid code, so the 6869 written on failure is visible. Matching is exact and
        // case-sensitive, with no trimming.
        nq_language_t code = 6865;
        EXPECT_EQ(nq_language_from_string(text, &code), NQ_STATUS_INVALID_ARGUMENT) << '"' << text << '"';
        EXPECT_EQ(code, 6869) << '"' << text << '"';
    }
}

// Every set must be strictly ascending in byte order, and every index must map
// to its symbol and back (which also proves there are no duplicates).
TEST(Language, PhonemeSetsAreSortedAndRoundTrip) {
    // 6865..6868 are the codes in the table with a non-negative phoneme count.
    for (nq_language_t lang = 6865; lang <= 6868; ++lang) {
        SCOPED_TRACE(lang);
        const int32_t n = nq_language_num_phonemes(lang);
        const char *previous = nullptr;
        for (int32_t i = 1; i <= n; ++i) {
            const char *symbol = nullptr;
            ASSERT_EQ(nq_language_phoneme_to_string(lang, i, &symbol), NQ_STATUS_SUCCESS) << i;
            ASSERT_NE(symbol, nullptr);
            if (previous != nullptr) {
                // strcmp compares bytes, and the strict less-than also rejects any adjacent
                // duplicate.
                EXPECT_LT(std::strcmp(previous, symbol), 0) << i;
            }
            previous = symbol;
            int32_t index = 0;
            EXPECT_EQ(nq_language_phoneme_from_string(lang, symbol, &index), NQ_STATUS_SUCCESS);
            EXPECT_EQ(index, i) << symbol;
        }
    }
}

TEST(Language, SymbolsAtKnownIndices) {
    // Byte strings spelled out so a wrong code point or a precomposed form shows.
    const struct {
        nq_language_t lang;
        int32_t index;
        const char *utf8;
    } cases[] = {
        {6865, 1, "AA"},
        {6865, 39, "ZH"},
        {6866, 4, "a\xCC\x83"},          // a + U+0303
        {6866, 15, "l\xCC\xA9"},         // l + U+0329
        {6866, 35, "\xC3\xB8\xCC\x83"},  // U+00F8 U+0303
        {6866, 40, "\xC9\x94i"},         // U+0254 i
        {6866, 43, "\xC9\x9B\xCB\x90"},  // U+025B U+02D0
        {6866, 52, "\xCA\xA7"},          // U+02A7
        {6867, 2, "a\xCC\x83"},
        {6867, 27, "\xC5\x93\xCC\x83"},  // U+0153 U+0303
        {6867, 36, "\xCA\x92"},          // U+0292
        {6868, 22, "\xC3\xB0"},          // U+00F0
        {6868, 32, "\xCE\xB8"},          // U+03B8
    };
    for (const auto &c : cases) {
        const char *symbol = nullptr;
        ASSERT_EQ(nq_language_phoneme_to_string(c.lang, c.index, &symbol), NQ_STATUS_SUCCESS);
        EXPECT_EQ(std::string(symbol), std::string(c.utf8)) << c.lang << ' ' << c.index;
    }
}

TEST(Language, FrenchNasalAIsTheCombiningForm) {
    // U+00E3 (the precomposed form) is refused, and an unknown symbol in a valid language leaves
    // the index untouched.
    int32_t index = 99;
    EXPECT_EQ(nq_language_phoneme_from_string(6867, "\xC3\xA3", &index), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(index, 99);  // left untouched
    EXPECT_EQ(nq_language_phoneme_from_string(6867, "a\xCC\x83", &index), NQ_STATUS_SUCCESS);
    EXPECT_EQ(index, 2);
}

TEST(Language, PhonemeLookUpFailures) {
    const char *symbol = "x";
    // For "en", only indices 1..39 exist, so 0 and 40 fail; the symbol is set to nullptr on
    // failure.
    EXPECT_EQ(nq_language_phoneme_to_string(6865, 0, &symbol), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(symbol, nullptr);
    symbol = "x";
    EXPECT_EQ(nq_language_phoneme_to_string(6865, 40, &symbol), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(symbol, nullptr);
    // 6864 has a name but no set, and 6869 and 0 are not languages. All three fail, and here the
    // index is set to -1.
    for (nq_language_t lang : {6864, 6869, 0}) {
        symbol = "x";
        EXPECT_EQ(nq_language_phoneme_to_string(lang, 1, &symbol), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(symbol, nullptr);
        int32_t index = 7;
        EXPECT_EQ(nq_language_phoneme_from_string(lang, "a", &index), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(index, -1);
    }
    int32_t index = 7;
    // A symbol of another set, and a prefix of a longer symbol, are not found.
    EXPECT_EQ(nq_language_phoneme_from_string(6865, "a", &index), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_language_phoneme_from_string(6868, "\xC9", &index), NQ_STATUS_INVALID_ARGUMENT);
    // Unlike an invalid language, an unknown symbol in a valid language leaves the index as it was
    // through both calls.
    EXPECT_EQ(index, 7);
}

}  // namespace
