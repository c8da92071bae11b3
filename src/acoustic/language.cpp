/*
 * Maps language codes to their two-letter names and to the phoneme list of each language. The
 * codes are five consecutive integers starting at NQ_LANGUAGE_NONE, and kNames is indexed by their
 * offset from it. Every lookup by text is a linear strcmp scan. Phoneme indices are 1-based, and a
 * language without a set, "--" included, yields an empty span, which each phoneme function treats
 * as an error.
 */
#include "acoustic/language.h"

#include <cstring>
#include <span>

namespace {

// Each set is in ascending byte order (strcmp) without duplicates; a symbol's
// index is its position from 1. Combining marks stay separate code points:
// "a\u0303" is not the precomposed U+00E3.
constexpr const char *kEnglish[] = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B", "CH", "D", "DH", "EH", "ER", "EY", "F",  "G", "HH", "IH", "IY", "JH", "K",
    "L",  "M",  "N",  "NG", "OW", "OY", "P", "R",  "S", "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH",
};

// Symbols are UTF-8. Every multibyte symbol starts with a byte of 0x80 or more, so in strcmp order
// they sort after the ASCII ones.
constexpr const char *kGerman[] = {
    "a",
    "a\u026A",
    "a\u028A",
    "a\u0303",
    "b",
    "d",
    "e",
    "f",
    "g",
    "h",
    "i",
    "j",
    "k",
    "l",
    "l\u0329",
    "m",
    "m\u0329",
    "n",
    "n\u0329",
    "o",
    "o\u0303",
    "p",
    "pf",
    "r",
    "s",
    "t",
    "u",
    "v",
    "w",
    "x",
    "y",
    "z",
    "\u00E7",
    "\u00F8",
    "\u00F8\u0303",
    "\u014B",
    "\u0153",
    "\u0250",
    "\u0254",
    "\u0254i",
    "\u0259",
    "\u025B",
    "\u025B\u02D0",
    "\u025B\u0303",
    "\u026A",
    "\u0283",
    "\u028A",
    "\u028F",
    "\u0292",
    "\u02A4",
    "\u02A6",
    "\u02A7",
};

constexpr const char *kFrench[] = {
    "a",
    "a\u0303",
    "b",
    "d",
    "e",
    "f",
    "g",
    "i",
    "j",
    "k",
    "l",
    "m",
    "n",
    "o",
    "o\u0303",
    "p",
    "s",
    "t",
    "u",
    "v",
    "w",
    "y",
    "z",
    "\u00F8",
    "\u014B",
    "\u0153",
    "\u0153\u0303",
    "\u0254",
    "\u0259",
    "\u025B",
    "\u025B\u0303",
    "\u0265",
    "\u0272",
    "\u0281",
    "\u0283",
    "\u0292",
};

constexpr const char *kSpanish[] = {
    "a",      "b",      "d",      "e",      "f",      "g",      "i",      "j",      "k",      "l",      "m",
    "n",      "o",      "p",      "r",      "s",      "t",      "u",      "w",      "x",      "z",      "\u00F0",
    "\u014B", "\u0263", "\u0271", "\u0272", "\u027E", "\u028E", "\u029D", "\u02A7", "\u03B2", "\u03B8",
};

// Ties the table sizes to the counts that nq_language_num_phonemes promises, so adding or removing
// a symbol fails to compile until the contract is revisited.
static_assert(std::size(kEnglish) == 39 && std::size(kGerman) == 52 && std::size(kFrench) == 36 &&
              std::size(kSpanish) == 32);

// Order must follow the codes: entry k belongs to NQ_LANGUAGE_NONE + k.
constexpr const char *kNames[] = {"--", "en", "de", "fr", "es"};

// The phoneme set of a language; empty for "--" and for invalid codes.
std::span<const char *const> phoneme_set(nq_language_t language) {
    switch (language) {
        case NQ_LANGUAGE_EN:
            return kEnglish;
        case NQ_LANGUAGE_DE:
            return kGerman;
        case NQ_LANGUAGE_FR:
            return kFrench;
        case NQ_LANGUAGE_ES:
            return kSpanish;
        // NQ_LANGUAGE_NONE reaches this branch too, which is why "--" has no phoneme set.
        default:
            return {};
    }
}

}  // namespace

extern "C" {

bool nq_language_is_valid(nq_language_t language) {
    // The unsigned subtraction wraps codes below NONE to huge values, so one comparison rejects
    // both ends. Example: NONE - 1 gives 0xFFFFFFFF and INVALID gives 5, and both exceed 4.
    return static_cast<uint32_t>(language) - static_cast<uint32_t>(NQ_LANGUAGE_NONE) <= 4u;
}

const char *nq_language_to_string(nq_language_t language) {
    if (!nq_language_is_valid(language)) return nullptr;
    return kNames[language - NQ_LANGUAGE_NONE];
}

nq_status_t nq_language_from_string(const char *text, nq_language_t *out) {
    if (text != nullptr) {
        // "--" is matched as well and yields NQ_LANGUAGE_NONE, a valid code without a phoneme set.
        for (nq_language_t i = 0; i < static_cast<nq_language_t>(std::size(kNames)); ++i) {
            if (std::strcmp(text, kNames[i]) == 0) {
                *out = NQ_LANGUAGE_NONE + i;
                return NQ_STATUS_SUCCESS;
            }
        }
    }
    *out = NQ_LANGUAGE_INVALID;
    return NQ_STATUS_INVALID_ARGUMENT;
}

int32_t nq_language_num_phonemes(nq_language_t language) {
    const auto set = phoneme_set(language);
    return set.empty() ? -1 : static_cast<int32_t>(set.size());
}

nq_status_t nq_language_phoneme_to_string(nq_language_t language, int32_t index, const char **out) {
    const auto set = phoneme_set(language);
    // An empty set has size 0, so every index fails for it. Example: English index 39 gives "ZH",
    // and index 40 fails.
    if (index < 1 || static_cast<size_t>(index) > set.size()) {
        *out = nullptr;
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    *out = set[static_cast<size_t>(index) - 1];
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_language_phoneme_from_string(nq_language_t language, const char *symbol, int32_t *out) {
    const auto set = phoneme_set(language);
    if (set.empty()) {
        *out = -1;
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    // A null symbol returns without writing *out.
    if (symbol == nullptr) return NQ_STATUS_INVALID_ARGUMENT;
    // The sets hold no duplicates, so the first match is the only one.
    for (size_t i = 0; i < set.size(); ++i) {
        if (std::strcmp(symbol, set[i]) == 0) {
            *out = static_cast<int32_t>(i + 1);
            return NQ_STATUS_SUCCESS;
        }
    }
    return NQ_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"
