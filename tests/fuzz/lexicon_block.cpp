// The lexicon block through its loader by path; what it accepts must write
// itself back, and every word must encode to its own id.
#include "fuzz_input.h"
#include "lm/lexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("lexicon.bin");
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_load(file.write({data, size}), &lexicon) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(lexicon == nullptr);
        return 0;
    }
    for (int32_t id = 0; id < nq_lexicon_size(lexicon); ++id) {
        NQ_FUZZ_CHECK(nq_lexicon_encode(lexicon, nq_lexicon_decode(lexicon, id)) == id);
    }
    nq_fuzz::check_round_trip(lexicon, nq_lexicon_serialize, nq_lexicon_deserialize, nq_lexicon_delete);
    nq_lexicon_delete(lexicon);
    return 0;
}
