// The n-gram set file through its loader. The first byte gives the size of
// the lexicon the set is read over (1 + its value words: the width of the
// stored word fields follows from it); the rest is the file. A set it accepts
// must save and load back equal.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "lm/gram.h"
#include "util/owned.h"

namespace {

// The lexicon of `size` words, made once per size.
const nq_lexicon_t *lexicon_of_size(int32_t size) {
    using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
    static std::array<Lexicon, 257> made;
    static const nq_fuzz::InputFile file("lexicon.txt");
    Lexicon &lexicon = made[static_cast<size_t>(size)];
    if (!lexicon) {
        std::string text;
        char word[8];
        for (int32_t i = 0; i < size; ++i) {
            std::snprintf(word, sizeof word, "w%03d\n", i);
            text += word;
        }
        nq_lexicon_t *raw = nullptr;
        NQ_FUZZ_CHECK(nq_lexicon_init(file.write({reinterpret_cast<const uint8_t *>(text.data()), text.size()}),
                                      &raw) == NQ_STATUS_SUCCESS);
        lexicon.reset(raw);
    }
    return lexicon.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    static const nq_fuzz::InputFile file("gram.bin");
    static const nq_fuzz::InputFile saved("gram_saved.bin");
    const nq_lexicon_t *lexicon = lexicon_of_size(1 + data[0]);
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
