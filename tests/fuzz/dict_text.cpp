// Lexicon text, phoneme list and pronunciation text, in that order and cut
// apart by the bytes 1E 1E, through the lexicon and dictionary builders; a
// dictionary they build must pass the checks of dict_check.h.
#include "dict_check.h"
#include "fuzz_input.h"
#include "lm/dict.h"
#include "lm/lexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile lexicon_file("lexicon.txt");
    static const nq_fuzz::InputFile phoneme_file("phonemes.txt");
    static const nq_fuzz::InputFile pronunciation_file("pronunciations.txt");
    const auto parts = nq_fuzz::split({data, size}, "\x1e\x1e");
    if (parts.size() != 3) return -1;
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_init(lexicon_file.write(parts[0]), &lexicon) != NQ_STATUS_SUCCESS) return 0;
    nq_dict_t *dict = nullptr;
    const nq_status_t status =
        nq_dict_init(phoneme_file.write(parts[1]), pronunciation_file.write(parts[2]), lexicon, &dict);
    nq_fuzz::check_and_release(status, dict, lexicon);
    return 0;
}
