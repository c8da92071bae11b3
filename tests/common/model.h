// Model fixtures built through the library's own builders and serialisers:
// lexicons, pronunciation dictionaries and language models with their stored
// blocks, the graph section that holds the three, acoustic networks with the
// sizes and weights a test chooses, and whole model files.
#ifndef NQ_TESTS_COMMON_MODEL_H
#define NQ_TESTS_COMMON_MODEL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "acoustic/offline_token_classifier.h"
#include "acoustic/online_token_classifier.h"
#include "bytes.h"
#include "lm/dict.h"
#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "scratch.h"
#include "util/owned.h"

namespace nq_test {

using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
using Dict = nq::Owned<nq_dict_t, nq_dict_delete>;
using Mgram = nq::Owned<nq_mgram_t, nq_mgram_delete>;
using FcParam = nq::Owned<nq_fc_param_t, nq_fc_param_delete>;
using RnnParam = nq::Owned<nq_rnn_param_t, nq_rnn_param_delete>;
using ClassifierParam = nq::Owned<nq_offline_token_classifier_param_t, nq_offline_token_classifier_param_delete>;

// The model file's product tag and version.
inline constexpr const char *kModelTag = "quintra";
inline constexpr const char *kModelVersion = "1.0.0";

// One item a line, as the lexicon text and the phoneme list hold them.
inline std::string lines_of(const std::vector<std::string> &items) {
    std::string text;
    for (const auto &item : items) text += item + "\n";
    return text;
}

// The bytes a block serialiser hands out (expects SUCCESS).
template <class T>
Bytes serialized(nq_status_t (*serialize)(const T *, int64_t *, uint8_t **), const T *object) {
    int64_t size = -1;
    uint8_t *buffer = nullptr;
    EXPECT_EQ(serialize(object, &size, &buffer), NQ_STATUS_SUCCESS);
    Bytes out(buffer, buffer + (buffer != nullptr ? size : 0));
    std::free(buffer);
    return out;
}

// ---- lexicon ----

// nq_lexicon_init over `text`; on failure the out-parameter must be null.
inline nq_status_t lexicon_from_text(std::string_view text, Lexicon *out) {
    const ScratchFile file("lexicon.txt", text);
    nq_lexicon_t *lexicon = reinterpret_cast<nq_lexicon_t *>(1);
    const nq_status_t status = nq_lexicon_init(file.path(), &lexicon);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(lexicon, nullptr);
        lexicon = nullptr;
    }
    out->reset(lexicon);
    return status;
}

// The lexicon of `words` (strictly ascending under strcmp, at least one).
inline Lexicon lexicon_of(const std::vector<std::string> &words) {
    Lexicon lexicon;
    EXPECT_EQ(lexicon_from_text(lines_of(words), &lexicon), NQ_STATUS_SUCCESS);
    return lexicon;
}

inline Bytes lexicon_block(const std::vector<std::string> &words) {
    const Lexicon lexicon = lexicon_of(words);
    return lexicon ? serialized(nq_lexicon_serialize, lexicon.get()) : Bytes{};
}

// ---- pronunciation dictionary ----

// A word and one way to say it: phoneme symbols separated by spaces.
struct Pronunciation {
    std::string word;
    std::string phonemes;
};

inline std::string pronunciation_text(const std::vector<Pronunciation> &pronunciations) {
    std::string text;
    for (const auto &p : pronunciations) text += p.word + "\t" + p.phonemes + "\n";
    return text;
}

// nq_dict_init over a phoneme list and a pronunciation text; on failure the
// out-parameter must be null.
inline nq_status_t dict_from_text(std::string_view phoneme_list, std::string_view pronunciations,
                                  const nq_lexicon_t *lexicon, Dict *out) {
    const ScratchFile phoneme_file("phonemes.txt", phoneme_list);
    const ScratchFile pronunciation_file("pronunciations.txt", pronunciations);
    nq_dict_t *dict = reinterpret_cast<nq_dict_t *>(1);
    const nq_status_t status = nq_dict_init(phoneme_file.path(), pronunciation_file.path(), lexicon, &dict);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(dict, nullptr);
        dict = nullptr;
    }
    out->reset(dict);
    return status;
}

// The dictionary over `lexicon` (which must outlive it); phoneme i of the
// list has id i + 1. Every word of the lexicon needs a pronunciation, and a
// word's lines come together, in lexicon order.
inline Dict dict_of(const nq_lexicon_t *lexicon, const std::vector<std::string> &phonemes,
                    const std::vector<Pronunciation> &pronunciations) {
    Dict dict;
    EXPECT_EQ(dict_from_text(lines_of(phonemes), pronunciation_text(pronunciations), lexicon, &dict),
              NQ_STATUS_SUCCESS);
    return dict;
}

inline Bytes dict_block(const std::vector<std::string> &words, const std::vector<std::string> &phonemes,
                        const std::vector<Pronunciation> &pronunciations) {
    const Lexicon lexicon = lexicon_of(words);
    if (!lexicon) return {};
    const Dict dict = dict_of(lexicon.get(), phonemes, pronunciations);
    return dict ? serialized(nq_dict_serialize, dict.get()) : Bytes{};
}

// ---- language model ----

// A node of a language-model trie, listed in pre-order: its parent's index
// (-1 for the root, which comes first), its word id (ignored for the root),
// and its cost bytes as nq_mgram_forward and nq_mgram_backoff give them
// (1/8 log10, lower is more probable, 127 impossible). A node's children are
// listed in ascending word order; a leaf's back-off cost must be 0, as the
// stored block has no room for it.
struct LmNode {
    int32_t parent;
    int32_t word;
    int8_t cost;
    int8_t backoff;
};

// The language-model block of the trie, written by nq_mgram_serialize.
inline Bytes mgram_block(const std::vector<LmNode> &nodes) {
    const auto n = static_cast<int32_t>(nodes.size());
    Mgram m(static_cast<nq_mgram_t *>(std::calloc(1, sizeof(nq_mgram_t))));
    m->size = n;
    m->word = static_cast<int32_t *>(std::calloc(nodes.size(), sizeof(int32_t)));
    m->forward = static_cast<int8_t *>(std::calloc(nodes.size(), 1));
    m->backoff = static_cast<int8_t *>(std::calloc(nodes.size(), 1));
    m->child_offset = static_cast<int32_t *>(std::calloc(nodes.size() + 1, sizeof(int32_t)));
    m->children = static_cast<int32_t *>(std::calloc(nodes.size(), sizeof(int32_t)));
    std::vector<std::vector<int32_t>> runs(nodes.size());
    for (int32_t i = 0; i < n; ++i) {
        m->word[i] = i == 0 ? -1 : nodes[i].word;
        m->forward[i] = nodes[i].cost;
        m->backoff[i] = nodes[i].backoff;
        if (i > 0) runs[static_cast<size_t>(nodes[i].parent)].push_back(i);
    }
    int32_t at = 0;
    for (int32_t i = 0; i < n; ++i) {
        m->child_offset[i] = at;
        for (int32_t child : runs[static_cast<size_t>(i)]) m->children[at++] = child;
    }
    m->child_offset[n] = at;
    return serialized(nq_mgram_serialize, m.get());
}

// The model read back from its block.
inline Mgram mgram_of(const std::vector<LmNode> &nodes) {
    const Bytes block = mgram_block(nodes);
    const uint8_t *cursor = block.data();
    nq_mgram_t *m = nullptr;
    EXPECT_EQ(nq_mgram_deserialize(&cursor, &m), NQ_STATUS_SUCCESS);
    return Mgram(m);
}

// ---- graph section ----

// What the graph section is made of: the lexicon's words (ascending), the
// phoneme list, the pronunciations and the language model's trie over the
// lexicon's word ids.
struct GraphModel {
    std::vector<std::string> words;
    std::vector<std::string> phonemes;
    std::vector<Pronunciation> pronunciations;
    std::vector<LmNode> lm;
};

// A small model: the words ab (id 0), ba (1) and c (2) over the phonemes
// a (1), b (2), c (3); c has two pronunciations. The bigram model has every
// unigram, "ab ba" and "ba c".
inline GraphModel small_graph_model() {
    return {{"ab", "ba", "c"},
            {"a", "b", "c"},
            {{"ab", "a b"}, {"ba", "b a"}, {"c", "c"}, {"c", "a c"}},
            {
                {-1, -1, 127, 0},  // root
                {0, 0, 4, 3},      // ab
                {1, 1, 2, 0},      // ab ba
                {0, 1, 5, 2},      // ba
                {3, 2, 1, 0},      // ba c
                {0, 2, 9, 0},      // c
            }};
}

// The lexicon, dictionary and language-model blocks, in that order.
inline Bytes graph_section(const GraphModel &model) {
    Bytes section = lexicon_block(model.words);
    append_bytes(section, dict_block(model.words, model.phonemes, model.pronunciations));
    append_bytes(section, mgram_block(model.lm));
    return section;
}

// ---- acoustic section ----

// A fully connected layer's parameters: zeros, or random bytes from `rng`.
inline FcParam fc_param(int32_t input_size, int32_t output_size, std::mt19937 *rng = nullptr) {
    nq_fc_param_t *p = nullptr;
    EXPECT_EQ(nq_fc_param_init(input_size, output_size, &p), NQ_STATUS_SUCCESS);
    FcParam param(p);
    if (param && rng != nullptr) {
        for (int32_t k = 0; k < input_size * output_size; ++k) param->weights[k] = static_cast<int8_t>((*rng)());
        for (int32_t k = 0; k < output_size; ++k) param->bias[k] = static_cast<int8_t>((*rng)());
    }
    return param;
}

// A recurrent layer of width h over `input_size` inputs; `gates` overrides
// the input block's 3h rows (to build an inconsistent layer).
inline RnnParam rnn_param(int32_t input_size, int32_t h, std::mt19937 *rng = nullptr, int32_t gates = -1) {
    RnnParam param(static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t))));
    param->input = fc_param(input_size, gates < 0 ? 3 * h : gates, rng).release();
    param->recurrent = fc_param(h, 3 * h, rng).release();
    return param;
}

// The sizes of an offline classifier: input values per step (80 for the
// engine), the width of each bidirectional layer, and the token count (the
// phoneme count + 1 for the engine, token 0 being the blank).
struct AcousticShape {
    int32_t input = 80;
    std::vector<int32_t> widths = {4};
    int32_t tokens = 4;
    nq_language_t language = NQ_LANGUAGE_EN;
};

// Classifier parameters of that shape: all weights and biases 0, or random
// bytes from `rng`. The caller may set any weight afterwards (for example the
// output layer's biases, which alone decide the tokens when the rest is 0).
inline ClassifierParam acoustic_param(const AcousticShape &shape, std::mt19937 *rng = nullptr) {
    using Param = nq_offline_token_classifier_param_t;
    ClassifierParam param(static_cast<Param *>(std::calloc(1, sizeof(Param))));
    const auto layers = static_cast<int32_t>(shape.widths.size());
    param->num_layers = layers;
    param->forward = static_cast<nq_rnn_param_t **>(std::calloc(shape.widths.size(), sizeof(nq_rnn_param_t *)));
    param->backward = static_cast<nq_rnn_param_t **>(std::calloc(shape.widths.size(), sizeof(nq_rnn_param_t *)));
    int32_t in = shape.input;
    for (int32_t l = 0; l < layers; ++l) {
        param->forward[l] = rnn_param(in, shape.widths[l], rng).release();
        param->backward[l] = rnn_param(in, shape.widths[l], rng).release();
        in = shape.widths[l];
    }
    param->output = fc_param(in, shape.tokens, rng).release();
    param->language = shape.language;
    return param;
}

using OnlineParam = nq::Owned<nq_online_token_classifier_param_t, nq_online_token_classifier_param_delete>;

// Online classifier parameters of that shape (one list of layers): all zero,
// or random bytes from `rng`.
inline OnlineParam online_param(const AcousticShape &shape, std::mt19937 *rng = nullptr) {
    using Param = nq_online_token_classifier_param_t;
    OnlineParam param(static_cast<Param *>(std::calloc(1, sizeof(Param))));
    param->num_layers = static_cast<int32_t>(shape.widths.size());
    param->layers = static_cast<nq_rnn_param_t **>(std::calloc(shape.widths.size(), sizeof(nq_rnn_param_t *)));
    int32_t in = shape.input;
    for (int32_t l = 0; l < param->num_layers; ++l) {
        param->layers[l] = rnn_param(in, shape.widths[l], rng).release();
        in = shape.widths[l];
    }
    param->output = fc_param(in, shape.tokens, rng).release();
    param->language = shape.language;
    return param;
}

// Feature values in -4000..4000 (Q10), the same for the same seed.
inline std::vector<int16_t> random_features(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> v(count);
    for (auto &x : v) x = static_cast<int16_t>(static_cast<int>(rng() % 8001) - 4000);
    return v;
}

// What a classifier's output layer and softmax make of its last layer's rows:
// the probabilities of every row in turn.
inline std::vector<int32_t> classify_rows(const nq_fc_param_t *output, const std::vector<int16_t> &rows) {
    const auto h = static_cast<size_t>(output->input_size), n = static_cast<size_t>(output->output_size);
    nq_fc_t *raw_fc = nullptr;
    nq_softmax_t *raw_softmax = nullptr;
    EXPECT_EQ(nq_fc_init(0, output, false, &raw_fc), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_softmax_init(0, output->output_size, &raw_softmax), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_fc_t, nq_fc_delete> fc(raw_fc);
    const nq::Owned<nq_softmax_t, nq_softmax_delete> softmax(raw_softmax);
    std::vector<int16_t> logits(n);
    std::vector<int32_t> probabilities(rows.size() / h * n);
    for (size_t t = 0; t < rows.size() / h; ++t) {
        nq_fc_process(fc.get(), rows.data() + t * h, logits.data());
        nq_softmax_process(softmax.get(), logits.data(), probabilities.data() + t * n);
    }
    return probabilities;
}

// The acoustic section of the parameters, as the library's writer stores it.
inline Bytes acoustic_section(const nq_offline_token_classifier_param_t *param, int32_t header_value = 0,
                              const char *tag = kModelTag, const char *version = kModelVersion) {
    const ScratchFile file("acoustic_section.bin");
    EXPECT_EQ(nq_offline_token_classifier_param_serialize(param, tag, version, header_value, file.path()),
              NQ_STATUS_SUCCESS);
    return file.read();
}

// A whole model file: the acoustic section, then the graph section.
inline Bytes model_bytes(const nq_offline_token_classifier_param_t *param, const Bytes &graph) {
    Bytes bytes = acoustic_section(param);
    append_bytes(bytes, graph);
    return bytes;
}

// A model file in the scratch directory, removed when the object goes.
struct ModelFile {
    ModelFile(const nq_offline_token_classifier_param_t *param, const GraphModel &graph)
        : file("model.bin", model_bytes(param, graph_section(graph))) {}
    ModelFile(const nq_offline_token_classifier_param_t *param, const Bytes &graph)
        : file("model.bin", model_bytes(param, graph)) {}
    const char *path() const { return file.path(); }
    ScratchFile file;
};

}  // namespace nq_test

#endif
