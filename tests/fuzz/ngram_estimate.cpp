// A count file through the estimator, over a lexicon whose size the first
// byte gives (1 + its value words); a model it estimates must prune, take its
// singletons and write its three files, and its language-model block must
// read back. (Not necessarily as an equivalent compact model: costs beyond
// the byte's range saturate.)
#include "fuzz_input.h"
#include "lm/mgram.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    static const nq_fuzz::InputFile file("count.bin");
    static const nq_fuzz::InputFile arpa("model.arpa");
    static const nq_fuzz::InputFile weights("model.weights");
    static const nq_fuzz::InputFile block("model.lm");
    const nq_lexicon_t *lexicon = nq_fuzz::numbered_lexicon(1 + data[0]);
    nq_ngram_t *ngram = nullptr;
    if (nq_ngram_init(file.write(nq_fuzz::Input(data, size).subspan(1)), lexicon, &ngram) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(ngram == nullptr);
        return 0;
    }
    NQ_FUZZ_CHECK(nq_ngram_prune(ngram, 0.001) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_ngram_add_singletons(ngram) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_ngram_save_arpa(ngram, arpa.path()) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_ngram_save_weights(ngram, weights.path()) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_ngram_save(ngram, block.path()) == NQ_STATUS_SUCCESS);
    nq_mgram_t *mgram = nullptr;
    NQ_FUZZ_CHECK(nq_mgram_load(block.path(), &mgram) == NQ_STATUS_SUCCESS);
    nq_mgram_delete(mgram);
    nq_ngram_delete(ngram);
    return 0;
}
