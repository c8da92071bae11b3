/* Compiled as C: the public header must be valid C and link by name. */
#include <string.h>

#include "nq_quintra.h"

int main(void) {
    if (strcmp(nq_status_to_string(NQ_STATUS_SUCCESS), "SUCCESS") != 0) return 1;
    if (strcmp(nq_quintra_version(), "1.0.0") != 0) return 1;
    if (nq_sample_rate() != 16000) return 1;
    nq_log_disable();
    nq_log_enable();

    nq_downsampler_t *downsampler = NULL;
    if (nq_downsampler_init(48000, 16000, 50, &downsampler) != NQ_STATUS_SUCCESS) return 1;
    int16_t in[3000] = {0}, out[1000];
    const int32_t n = nq_downsampler_process(downsampler, in, 3000, out);
    nq_downsampler_delete(downsampler);
    if (n <= 0 || n > 1000) return 1;
    if (strcmp(nq_downsampler_version(), "1.0.0") != 0) return 1;
    return 0;
}
