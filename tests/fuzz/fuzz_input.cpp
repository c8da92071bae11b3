#include "fuzz_input.h"

#include <algorithm>
#include <cstring>

#include "nq_quintra.h"

// Runs once before the first input: the readers' messages would drown the
// fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    nq_log_disable();
    return 0;
}

namespace nq_fuzz {

std::vector<Input> split(Input input, std::string_view separator) {
    std::vector<Input> pieces;
    const auto *sep = reinterpret_cast<const uint8_t *>(separator.data());
    for (;;) {
        const auto at = std::search(input.begin(), input.end(), sep, sep + separator.size());
        pieces.push_back(input.first(static_cast<size_t>(at - input.begin())));
        if (at == input.end()) return pieces;
        input = input.subspan(static_cast<size_t>(at - input.begin()) + separator.size());
    }
}

std::vector<Input> length_prefixed(Input input) {
    std::vector<Input> pieces;
    while (input.size() >= 2) {
        const size_t length = std::min<size_t>(input[0] | (input[1] << 8), input.size() - 2);
        pieces.push_back(input.subspan(2, length));
        input = input.subspan(2 + length);
    }
    return pieces;
}

}  // namespace nq_fuzz
