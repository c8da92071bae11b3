/* Example caller of libnq_quintra: prints what the library answers without a model. */
#include <stdio.h>

#include "nq_quintra.h"

int main(void) {
    printf("libnq_quintra %s, sample rate %d Hz\n", nq_quintra_version(), (int)nq_sample_rate());
    for (int s = 0; nq_status_to_string((nq_status_t)s) != NULL; ++s) {
        printf("status %d: %s\n", s, nq_status_to_string((nq_status_t)s));
    }
    return 0;
}
