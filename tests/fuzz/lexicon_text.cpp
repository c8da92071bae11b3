// Lexicon text through the lexicon's builder; a lexicon it builds must hold
// the text's lines (without the "\r" of a "\r\n" line end, nor a leading
// byte-order mark), encode each to its own id, and write itself back.
#include "fuzz_input.h"
#include "lm/lexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("lexicon.txt");
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_init(file.write({data, size}), &lexicon) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(lexicon == nullptr);
        return 0;
    }
    // A byte-order mark at the start is no part of the first word.
    const auto *text = reinterpret_cast<const char *>(data);
    const int32_t bom = nq_lexicon_text_bom(text, static_cast<int32_t>(size));
    const int32_t end = nq_lexicon_text_end(text + bom, static_cast<int32_t>(size) - bom);
    const auto lines = nq_fuzz::split({data + bom, static_cast<size_t>(end)}, "\n");
    NQ_FUZZ_CHECK(static_cast<int32_t>(lines.size()) == nq_lexicon_size(lexicon));
    for (int32_t id = 0; id < nq_lexicon_size(lexicon); ++id) {
        const std::string_view word = nq_lexicon_decode(lexicon, id);
        std::string_view line(reinterpret_cast<const char *>(lines[id].data()), lines[id].size());
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        NQ_FUZZ_CHECK(word == line);
        NQ_FUZZ_CHECK(word.find('\r') == std::string_view::npos);
        NQ_FUZZ_CHECK(nq_lexicon_encode(lexicon, word.data()) == id);
    }
    nq_fuzz::check_round_trip(lexicon, nq_lexicon_serialize, nq_lexicon_deserialize, nq_lexicon_delete);
    nq_lexicon_delete(lexicon);
    return 0;
}
