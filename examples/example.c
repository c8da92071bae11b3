/* Example caller of libnq_quintra through its public interface: library
 * constants, status names, and the public downsampler on a generated tone. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "nq_quintra.h"

int main(void) {
    printf("libnq_quintra %s, sample rate %d Hz\n", nq_quintra_version(), (int)nq_sample_rate());
    for (int s = 0; nq_status_to_string((nq_status_t)s) != NULL; ++s) {
        printf("status %d: %s\n", s, nq_status_to_string((nq_status_t)s));
    }

    /* One second of a 440 Hz tone at 48 kHz, down to 16 kHz in 1024-sample pieces. */
    enum { IN_RATE = 48000, PIECE = 1024 };
    nq_downsampler_t *downsampler = NULL;
    nq_status_t status = nq_downsampler_init(IN_RATE, nq_sample_rate(), 50, &downsampler);
    if (status != NQ_STATUS_SUCCESS) {
        fprintf(stderr, "nq_downsampler_init: %s\n", nq_status_to_string(status));
        return 1;
    }
    int16_t in[PIECE], out[PIECE];
    long produced = 0;
    int peak = 0;
    for (int start = 0; start < IN_RATE; start += PIECE) {
        const int n = IN_RATE - start < PIECE ? IN_RATE - start : PIECE;
        for (int i = 0; i < n; ++i) in[i] = (int16_t)lround(16000.0 * sin(2.0 * M_PI * 440.0 * (start + i) / IN_RATE));
        const int32_t got = nq_downsampler_process(downsampler, in, n, out);
        for (int i = 0; i < got; ++i) peak = abs(out[i]) > peak ? abs(out[i]) : peak;
        produced += got;
    }
    nq_downsampler_delete(downsampler);
    printf("downsampler %s: %d samples at %d Hz -> %ld samples at %d Hz, peak %d\n", nq_downsampler_version(), IN_RATE,
           IN_RATE, produced, (int)nq_sample_rate(), peak);
    return 0;
}
