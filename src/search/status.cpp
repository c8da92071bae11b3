// Public constants of the library: status names, version, sample rate.
#include "nq_quintra.h"

namespace {
constexpr const char *kStatusNames[] = {
    "SUCCESS",        "OUT_OF_MEMORY", "IO_ERROR",      "INVALID_ARGUMENT",
    "STOP_ITERATION", "KEY_ERROR",     "INVALID_STATE", "RUNTIME_ERROR",
};
constexpr const char kVersion[] = "1.0.0";
}  // namespace

extern "C" {

const char *nq_status_to_string(nq_status_t status) {
    // Compared as unsigned so that negative codes fall outside the table too.
    const auto index = static_cast<uint32_t>(status);
    if (index >= sizeof kStatusNames / sizeof kStatusNames[0]) return nullptr;
    return kStatusNames[index];
}

const char *nq_quintra_version(void) { return kVersion; }

int32_t nq_sample_rate(void) { return 16000; }

}  // extern "C"
