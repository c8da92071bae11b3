// What every dictionary the fuzz targets get from a reader must satisfy:
// phoneme ids in 1..P and a block that reads back into the same dictionary
// over the same lexicon. The writer may refuse it only when a word has no
// pronunciation: it keeps a pronunciation that a word holds twice once, so a
// block read with duplicates and a word without any may leave fewer
// pronunciations than words, a block the reader would refuse.
#ifndef NQ_TESTS_FUZZ_DICT_CHECK_H
#define NQ_TESTS_FUZZ_DICT_CHECK_H

#include "fuzz_input.h"
#include "lm/dict.h"
#include "lm/lexicon.h"

namespace nq_fuzz {

inline void check_dict(const nq_dict_t *dict, const nq_lexicon_t *lexicon) {
    const int32_t phonemes = nq_dict_phoneme_set_size(dict);
    bool every_word_said = true;
    for (int32_t word = 0; word < nq_lexicon_size(lexicon); ++word) {
        if (nq_dict_num_pronunciations(dict, word) == 0) every_word_said = false;
        for (int32_t k = 0; k < nq_dict_num_pronunciations(dict, word); ++k) {
            int32_t length = 0;
            const int32_t *phones = nullptr;
            nq_dict_pronunciation(dict, word, k, &length, &phones);
            for (int32_t i = 0; i < length; ++i) NQ_FUZZ_CHECK(phones[i] >= 1 && phones[i] <= phonemes);
        }
    }
    int64_t size = 0;
    uint8_t *block = nullptr;
    const nq_status_t written = nq_dict_serialize(dict, &size, &block);
    std::free(block);
    if (written != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(written == NQ_STATUS_INVALID_ARGUMENT && !every_word_said);
        return;
    }
    check_round_trip(
        dict, nq_dict_serialize,
        [lexicon](const uint8_t **cursor, nq_dict_t **out) { return nq_dict_deserialize(lexicon, cursor, out); },
        nq_dict_delete);
}

// What a dictionary reader over `lexicon` gave back: null after a failure,
// a dictionary that passes check_dict after SUCCESS. Releases both.
inline void check_and_release(nq_status_t status, nq_dict_t *dict, nq_lexicon_t *lexicon) {
    if (status == NQ_STATUS_SUCCESS) {
        check_dict(dict, lexicon);
    } else {
        NQ_FUZZ_CHECK(dict == nullptr);
    }
    nq_dict_delete(dict);
    nq_lexicon_delete(lexicon);
}

}  // namespace nq_fuzz

#endif
