// A tool of a user's own on the library's modules: writes the lexicon block
// of a word list (one word a line, ascending) and reads it back.
//
// Usage: lexicon_tool <word list> <block file>
// Prints the number of words the block holds; exits 1 on any failure.
#include <cstdio>

#include "lm/lexicon.h"
#include "util/owned.h"

namespace {

using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;

bool check(nq_status_t status, const char *what) {
    if (status == NQ_STATUS_SUCCESS) return true;
    std::fprintf(stderr, "%s: %s\n", what, nq_status_to_string(status));
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <word list> <block file>\n", argv[0]);
        return 1;
    }
    nq_lexicon_t *raw = nullptr;
    if (!check(nq_lexicon_init(argv[1], &raw), argv[1])) return 1;
    const Lexicon built(raw);
    if (!check(nq_lexicon_save(built.get(), argv[2]), argv[2])) return 1;
    raw = nullptr;
    if (!check(nq_lexicon_load(argv[2], &raw), argv[2])) return 1;
    const Lexicon loaded(raw);
    if (!nq_lexicon_is_equal(built.get(), loaded.get())) {
        std::fprintf(stderr, "%s: the block does not read back as the words written\n", argv[2]);
        return 1;
    }
    std::printf("%d words\n", nq_lexicon_size(loaded.get()));
    return 0;
}
