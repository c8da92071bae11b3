/*
 * Fuzz helpers shared by the targets. One silences the library's logging before the first input.
 * Two cut an input into pieces, either at a separator or by two-byte length prefixes. One builds
 * numbered lexicons once and caches them for the rest of the process.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "nq_quintra.h"
#include "util/owned.h"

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
    // Always yields at least one piece, and a separator at either end adds an empty piece; for
    // example, "a", 1E 1E, "b" gives "a" and "b".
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
        // The length is little-endian and clamped to what remains, so 05 00 followed by three
        // bytes gives one three-byte piece; a lone trailing byte is dropped.
        const size_t length = std::min<size_t>(input[0] | (input[1] << 8), input.size() - 2);
        pieces.push_back(input.subspan(2, length));
        input = input.subspan(2 + length);
    }
    return pieces;
}

const nq_lexicon_t *numbered_lexicon(int32_t size) {
    using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
    static std::array<Lexicon, 257> made;
    static const InputFile file("lexicon.txt");
    // Each size from 0 to 256 has its own slot, so its lexicon is built on first use and kept.
    Lexicon &lexicon = made[static_cast<size_t>(size)];
    if (!lexicon) {
        std::string text;
        char word[16];
        for (int32_t i = 0; i < size; ++i) {
            // Word i is written as "w" plus three digits and a newline; for example, 7 gives
            // "w007".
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

}  // namespace nq_fuzz
