// The language-model block through the editable model's loader; what it
// accepts must be one tree of its size along the links, and must save and
// load back to an equal model.
#include <vector>

#include "fuzz_input.h"
#include "lm/kgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("kgram.bin");
    static const nq_fuzz::InputFile saved("kgram_saved.bin");
    nq_kgram_t *model = nullptr;
    if (nq_kgram_load(file.write({data, size}), &model) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(model == nullptr);
        return 0;
    }
    // Every node reached once from the root along the links (marked when
    // met, so that a cycle of links stops the walk).
    std::vector<char> reached(static_cast<size_t>(model->size), 0);
    std::vector<int32_t> open{0};
    reached[0] = 1;
    int32_t seen = 0;
    while (!open.empty()) {
        const int32_t node = open.back();
        open.pop_back();
        ++seen;
        for (int32_t child = model->first_child[node]; child >= 0; child = model->next_sibling[child]) {
            NQ_FUZZ_CHECK(child < model->size && !reached[child]);
            reached[child] = 1;
            open.push_back(child);
        }
    }
    NQ_FUZZ_CHECK(seen == model->size);

    NQ_FUZZ_CHECK(nq_kgram_save(model, saved.path()) == NQ_STATUS_SUCCESS);
    nq_kgram_t *again = nullptr;
    NQ_FUZZ_CHECK(nq_kgram_load(saved.path(), &again) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_kgram_is_equal(model, again));
    nq_kgram_delete(again);
    nq_kgram_delete(model);
    return 0;
}
