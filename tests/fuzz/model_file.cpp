// A whole model file through engine creation; an engine it makes must
// transcribe a short buffer.
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "nq_quintra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("model.bin");
    // Six steps of noise, loud enough for the classifier to see different
    // tokens at different steps.
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(6 * 512);
        uint32_t x = 12345;
        for (auto &s : v) {
            x = x * 1103515245u + 12345u;
            s = static_cast<int16_t>(x >> 16);
        }
        return v;
    }();
    nq_quintra_t *engine = nullptr;
    if (nq_quintra_init(file.write({data, size}), &engine) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(engine == nullptr);
        return 0;
    }
    char *transcript = nullptr;
    NQ_FUZZ_CHECK(nq_quintra_process(engine, pcm.data(), static_cast<int32_t>(pcm.size()), &transcript) ==
                  NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(transcript != nullptr);
    std::free(transcript);
    nq_quintra_delete(engine);
    return 0;
}
