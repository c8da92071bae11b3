// Language codes of acoustic models and the phoneme set of each language.
#ifndef NQ_ACOUSTIC_LANGUAGE_H
#define NQ_ACOUSTIC_LANGUAGE_H

#include <stdbool.h>
#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stored as an int32 at the end of a model's acoustic section.
typedef int32_t nq_language_t;

#define NQ_LANGUAGE_NONE ((nq_language_t)6864) /* "--": no phoneme set */
#define NQ_LANGUAGE_EN ((nq_language_t)6865)
#define NQ_LANGUAGE_DE ((nq_language_t)6866)
#define NQ_LANGUAGE_FR ((nq_language_t)6867)
#define NQ_LANGUAGE_ES ((nq_language_t)6868)
// What nq_language_from_string stores when the text names no language.
#define NQ_LANGUAGE_INVALID ((nq_language_t)6869)

// True exactly for 6864..6868.
bool nq_language_is_valid(nq_language_t language);
// "--", "en", "de", "fr", "es"; NULL for any other code. Constant, never freed.
const char *nq_language_to_string(nq_language_t language);
// text must be exactly one of the five names (no case folding, no trimming);
// otherwise *out = NQ_LANGUAGE_INVALID and INVALID_ARGUMENT.
nq_status_t nq_language_from_string(const char *text, nq_language_t *out);
// 39, 52, 36, 32 for en, de, fr, es; -1 for every other code, "--" included.
int32_t nq_language_num_phonemes(nq_language_t language);
// Symbol of the 1-based index; NULL and INVALID_ARGUMENT when out of range or
// the language has no set.
nq_status_t nq_language_phoneme_to_string(nq_language_t language, int32_t index, const char **out);
// 1-based index of the set entry that equals symbol byte for byte. Not found:
// INVALID_ARGUMENT with *out untouched; a language without a set: *out = -1
// and INVALID_ARGUMENT.
nq_status_t nq_language_phoneme_from_string(nq_language_t language, const char *symbol, int32_t *out);

#ifdef __cplusplus
}
#endif

#endif
