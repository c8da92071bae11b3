// The dictionary block through its loader by path, over a lexicon read by its
// own loader. The input is a lexicon block followed by a dictionary block, as
// in a model file's graph section; each goes to a file of its own. What the
// loader accepts must pass the checks of dict_check.h.
#include "dict_check.h"
#include "fuzz_input.h"
#include "lm/block.h"
#include "lm/dict.h"
#include "lm/lexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile lexicon_file("lexicon.bin");
    static const nq_fuzz::InputFile dict_file("dict.bin");
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_load(lexicon_file.write({data, size}), &lexicon) != NQ_STATUS_SUCCESS) return 0;
    // The lexicon loader vouched for its block's total.
    const auto rest = nq_fuzz::Input(data, size).subspan(static_cast<size_t>(nq_block_total(data)));
    nq_dict_t *dict = nullptr;
    const nq_status_t status = nq_dict_load(lexicon, dict_file.write(rest), &dict);
    nq_fuzz::check_and_release(status, dict, lexicon);
    return 0;
}
