/* Example caller of libnq_quintra: creates an engine from a model file and
 * prints the transcript of an audio file.
 *
 *   nq_example [model file] [audio file]
 *
 * Without arguments it uses the bundled demo: a model that hears tones, not
 * speech, and a recording of tones that spells out a few of its words. */
#include <stdio.h>
#include <stdlib.h>

#include "nq_quintra.h"

#ifndef NQ_DEMO_DIR
#define NQ_DEMO_DIR "examples/demo"
#endif

int main(int argc, char **argv) {
    const char *model_path = argc > 1 ? argv[1] : NQ_DEMO_DIR "/demo.model";
    const char *audio_path = argc > 2 ? argv[2] : NQ_DEMO_DIR "/demo.wav";

    nq_quintra_t *engine = NULL;
    nq_status_t status = nq_quintra_init(model_path, &engine);
    if (status != NQ_STATUS_SUCCESS) {
        fprintf(stderr, "%s: cannot create an engine: %s\n", model_path, nq_status_to_string(status));
        return 1;
    }
    char *transcript = NULL;
    status = nq_quintra_process_file(engine, audio_path, &transcript);
    nq_quintra_delete(engine);
    if (status != NQ_STATUS_SUCCESS) {
        fprintf(stderr, "%s: cannot transcribe: %s\n", audio_path, nq_status_to_string(status));
        return 1;
    }
    printf("%s\n", transcript);
    free(transcript);
    return 0;
}
