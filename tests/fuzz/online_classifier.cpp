// The online classifier's stored form through its reader; what it accepts
// must build a classifier that runs step by step.
#include <vector>

#include "acoustic/online_token_classifier.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("online_classifier.bin");
    // The loader reads by path, so the input goes to a file first.
    file.write({data, size});
    int32_t header_value = 0;
    nq_online_token_classifier_param_t *param = nullptr;
    if (nq_online_token_classifier_param_load(file.path(), "quintra", "1.0.0", &header_value, &param) !=
        NQ_STATUS_SUCCESS) {
        // A refused load must leave the out-parameter null.
        NQ_FUZZ_CHECK(param == nullptr);
        return 0;
    }
    nq_memory_t memory;
    nq_memory_init(&memory);
    nq_online_token_classifier_t *classifier = nullptr;
    // When init refuses the param, only the param is released.
    if (nq_online_token_classifier_init(memory, param, &classifier) == NQ_STATUS_SUCCESS) {
        // Buffers sized from the param: one feature per first-layer input, one probability per
        // output.
        std::vector<int16_t> features(static_cast<size_t>(param->layers[0]->input->input_size));
        std::vector<int32_t> probabilities(static_cast<size_t>(param->output->output_size));
        for (int step = 0; step < 3; ++step) {
            for (size_t i = 0; i < features.size(); ++i) {
                // Values from -4000 to 4000 that shift each step: i = 1 gives 977 - 4000 = -3023
                // at step 0 and 1954 - 4000 = -2046 at step 1.
                features[i] = static_cast<int16_t>(((i + step) * 977) % 8001) - 4000;
            }
            NQ_FUZZ_CHECK(nq_online_token_classifier_process(classifier, features.data(), probabilities.data()) ==
                          NQ_STATUS_SUCCESS);
        }
        nq_online_token_classifier_reset(classifier);
        nq_online_token_classifier_delete(classifier);
    }
    nq_online_token_classifier_param_delete(param);
    return 0;
}
