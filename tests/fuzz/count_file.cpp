// The count file through its loader; a tree it accepts must save and load
// back equal, whatever its counts.
#include "fuzz_input.h"
#include "lm/count.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("count.bin");
    static const nq_fuzz::InputFile saved("count_saved.bin");
    nq_count_t *count = nullptr;
    if (nq_count_load(file.write({data, size}), &count) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(count == nullptr);
        return 0;
    }
    (void)nq_count_is_valid(count);
    // Ids above 2^30 load (31-bit fields) but do not save.
    const nq_status_t status = nq_count_save(count, saved.path());
    if (status != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(status == NQ_STATUS_INVALID_ARGUMENT);
        nq_count_delete(count);
        return 0;
    }
    nq_count_t *again = nullptr;
    NQ_FUZZ_CHECK(nq_count_load(saved.path(), &again) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(nq_count_is_equal(count, again));
    nq_count_delete(again);
    nq_count_delete(count);
    return 0;
}
