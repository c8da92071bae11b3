// The language-model block through its loader by path; what it accepts must
// write itself back, hold one tree of ascending child runs no deeper than its
// order, and find every node by its word sequence.
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "lm/mgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("mgram.bin");
    nq_mgram_t *lm = nullptr;
    if (nq_mgram_load(file.write({data, size}), &lm) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(lm == nullptr);
        return 0;
    }
    const int32_t n = nq_mgram_size(lm);
    // Depth-first from the root; `path` holds the words leading to the node.
    std::vector<std::pair<int32_t, int32_t>> open{{0, 0}};  // node, depth
    std::vector<int32_t> path;
    int32_t seen = 0;
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        NQ_FUZZ_CHECK(++seen <= n);
        NQ_FUZZ_CHECK(depth <= nq_mgram_order(lm));
        path.resize(static_cast<size_t>(depth));
        if (depth > 0) path[depth - 1] = nq_mgram_word(lm, node);
        if (depth <= 8) {
            NQ_FUZZ_CHECK(nq_mgram_index(lm, path.data(), depth) == node);
            (void)nq_mgram_prob(lm, path.data(), depth);
            (void)nq_mgram_backoff_index(lm, path.data(), depth);
        }
        const int32_t count = nq_mgram_num_children(lm, node);
        const int32_t *children = nq_mgram_children(lm, node);
        for (int32_t k = 0; k < count; ++k) {
            NQ_FUZZ_CHECK(children[k] > 0 && children[k] < n);
            if (k > 0) NQ_FUZZ_CHECK(nq_mgram_word(lm, children[k - 1]) < nq_mgram_word(lm, children[k]));
            open.emplace_back(children[k], depth + 1);
        }
    }
    NQ_FUZZ_CHECK(seen == n);
    nq_fuzz::check_round_trip(lm, nq_mgram_serialize, nq_mgram_deserialize, nq_mgram_delete);
    nq_mgram_delete(lm);
    return 0;
}
