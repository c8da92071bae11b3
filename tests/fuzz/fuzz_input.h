// What the fuzz targets share: the input written to a file (the readers take
// paths, as their callers use them), the input cut into pieces, and a check
// that ends the run as a crash, so that the fuzzer keeps the input.
#ifndef NQ_TESTS_FUZZ_FUZZ_INPUT_H
#define NQ_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/scratch.h"
#include "lm/lexicon.h"
#include "nq_quintra.h"

namespace nq_fuzz {

using Input = std::span<const uint8_t>;

// A file in the process's scratch directory that each run overwrites.
class InputFile {
  public:
    explicit InputFile(std::string_view name) : file_(name) {}
    const char *write(Input bytes) const {
        nq_test::write_file(file_.path(), bytes.data(), bytes.size());
        return file_.path();
    }
    const char *path() const { return file_.path(); }

  private:
    nq_test::ScratchFile file_;
};

// Cuts the input at every occurrence of `separator`; n separators give n + 1
// pieces (empty ones included).
std::vector<Input> split(Input input, std::string_view separator);

// Pieces each led by a 16-bit little-endian length; a last piece shorter than
// its length keeps the bytes that remain.
std::vector<Input> length_prefixed(Input input);

// The lexicon of `size` words (1 to 256), w000, w001, ..., made once per
// size: the set and count readers need a lexicon of the writer's size.
const nq_lexicon_t *numbered_lexicon(int32_t size);

// A property every accepted input must have: the run stops as a crash.
#define NQ_FUZZ_CHECK(condition)                                                               \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The block that `serialize(object, &size, &buffer)` writes, read back by
// `deserialize(&cursor, &copy)` from a buffer of exactly its size and written
// again: the reader must take what the writer wrote, move past all of it, and
// give back an object that writes the same bytes. The copy goes to `release`.
template <class T, class Serialize, class Deserialize, class Release>
void check_round_trip(const T *object, Serialize serialize, Deserialize deserialize, Release release) {
    int64_t size = 0;
    uint8_t *raw = nullptr;
    NQ_FUZZ_CHECK(serialize(object, &size, &raw) == NQ_STATUS_SUCCESS);
    const nq_test::Exact first(nq_test::Bytes(raw, raw + size));
    std::free(raw);
    const uint8_t *cursor = first.data.get();
    T *copy = nullptr;
    NQ_FUZZ_CHECK(deserialize(&cursor, &copy) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(cursor == first.data.get() + size);
    int64_t again_size = 0;
    uint8_t *again = nullptr;
    NQ_FUZZ_CHECK(serialize(copy, &again_size, &again) == NQ_STATUS_SUCCESS);
    NQ_FUZZ_CHECK(again_size == size && std::memcmp(again, first.data.get(), static_cast<size_t>(size)) == 0);
    std::free(again);
    release(copy);
}

}  // namespace nq_fuzz

#endif
