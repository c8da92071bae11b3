// The model file's acoustic section through the offline classifier's reader;
// what it accepts must build a classifier that runs.
#include <vector>

#include "acoustic/offline_token_classifier.h"
#include "fuzz_input.h"

// Writes each input to one reused file and loads it as classifier parameters under the given name
// and version strings; a failed load must leave the parameters null. Parameters that load and
// build a classifier must then process three steps without failing. The features fill three times
// the first forward layer's input width, and the probabilities three times the output width. Each
// feature is (i*977)%8001-4000, in -4000..4000; for example, i=1 gives -3023. The parameters are
// released whether or not the build succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("acoustic_section.bin");
    file.write({data, size});
    int32_t header_value = 0;
    nq_offline_token_classifier_param_t *param = nullptr;
    if (nq_offline_token_classifier_param_load(file.path(), "quintra", "1.0.0", &header_value, &param) !=
        NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(param == nullptr);
        return 0;
    }
    nq_memory_t memory;
    nq_memory_init(&memory);
    nq_offline_token_classifier_t *classifier = nullptr;
    if (nq_offline_token_classifier_init(memory, param, &classifier) == NQ_STATUS_SUCCESS) {
        // The reader vouches for the widths that processing trusts.
        constexpr int32_t kSteps = 3;
        std::vector<int16_t> features(static_cast<size_t>(kSteps) * param->forward[0]->input->input_size);
        for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<int16_t>((i * 977) % 8001) - 4000;
        std::vector<int32_t> probabilities(static_cast<size_t>(kSteps) * param->output->output_size);
        NQ_FUZZ_CHECK(nq_offline_token_classifier_process(classifier, features.data(), kSteps, probabilities.data()) ==
                      NQ_STATUS_SUCCESS);
        nq_offline_token_classifier_delete(classifier);
    }
    nq_offline_token_classifier_param_delete(param);
    return 0;
}
