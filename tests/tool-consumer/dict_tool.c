/* A tool of a user's own written in C: builds the pronunciation dictionary of
 * a word list, writes its block and reads it back over the same lexicon.
 *
 * Usage: dict_tool <word list> <phoneme list> <pronunciations> <block file>
 * Prints the numbers of words, phonemes and pronunciations the block holds;
 * exits 1 on any failure. */
#include <stdio.h>

#include "lm/dict.h"
#include "lm/lexicon.h"

static int check(nq_status_t status, const char *what) {
    if (status == NQ_STATUS_SUCCESS) return 1;
    fprintf(stderr, "%s: %s\n", what, nq_status_to_string(status));
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <word list> <phoneme list> <pronunciations> <block file>\n", argv[0]);
        return 1;
    }
    int ok = 0;
    nq_lexicon_t *lexicon = NULL;
    nq_dict_t *built = NULL;
    nq_dict_t *loaded = NULL;
    if (!check(nq_lexicon_init(argv[1], &lexicon), argv[1])) goto done;
    if (!check(nq_dict_init(argv[2], argv[3], lexicon, &built), argv[3])) goto done;
    if (!check(nq_dict_save(built, argv[4]), argv[4])) goto done;
    if (!check(nq_dict_load(lexicon, argv[4], &loaded), argv[4])) goto done;
    if (!nq_dict_is_equal(built, loaded)) {
        fprintf(stderr, "%s: the block does not read back as the pronunciations written\n", argv[4]);
        goto done;
    }
    int32_t pronunciations = 0;
    for (int32_t word = 0; word < nq_lexicon_size(lexicon); ++word) {
        pronunciations += nq_dict_num_pronunciations(loaded, word);
    }
    printf("%d words, %d phonemes, %d pronunciations\n", nq_lexicon_size(lexicon), nq_dict_phoneme_set_size(loaded),
           pronunciations);
    ok = 1;
done:
    nq_dict_delete(loaded);
    nq_dict_delete(built);
    nq_lexicon_delete(lexicon);
    return ok ? 0 : 1;
}
