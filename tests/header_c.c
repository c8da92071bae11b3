/* Compiled as C: the public header must be valid C and link by name. */
#include <string.h>

#include "nq_quintra.h"

int main(void) {
    if (strcmp(nq_status_to_string(NQ_STATUS_SUCCESS), "SUCCESS") != 0) return 1;
    if (strcmp(nq_quintra_version(), "1.0.0") != 0) return 1;
    if (nq_sample_rate() != 16000) return 1;
    nq_log_disable();
    nq_log_enable();
    return 0;
}
