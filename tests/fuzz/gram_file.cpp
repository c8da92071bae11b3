// The n-gram set file through its loader. The first byte gives the size of
// the lexicon the set is read over (1 + its value words: the width of the
// stored word fields follows from it); the rest is the file. A set it accepts
// must save and load back equal.
#include <vector>

#include "fuzz_input.h"
#include "lm/gram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    static const nq_fuzz::InputFile file("gram.bin");
    static const nq_fuzz::InputFile saved("gram_saved.bin");
    const nq_lexicon_t *lexicon = nq_fuzz::numbered_lexicon(1 + data[0]);
    nq_gram_t *gram = nullptr;
    if (nq_gram_load(file.write(nq_fuzz::Input(data, size).subspan(1)), lexicon, &gram) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(gram == nullptr);
        return 0;
    }
    std::vector<int32_t> counts(static_cast<size_t>(nq_gram_order(gram)));
    nq_gram_num_grams(gram, counts.data());
    NQ_FUZZ_CHECK(nq_gram_save(gram, saved.path()) == NQ_STATUS_SUCCESS);
    nq_gram_t *again = nullptr;
    NQ_FUZZ_CHECK(nq_gram_load(saved.path(), lexicon, &again) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_gram_is_equal(gram, again));
    nq_gram_delete(again);
    nq_gram_delete(gram);
    return 0;
}
