// Assembles the demo model file and a demo recording with the library's own
// tools, from the texts in a demo directory:
//
//   lexicon.txt         the words, one a line, ascending
//   phonemes.txt        the phoneme symbols, one a line (at most 9)
//   pronunciations.txt  word, tab, its phonemes separated by spaces
//   corpus.txt          sentences, one a line, that the language model is estimated from
//   phrase.txt          the words the recording spells out
//
// The model hears tones, not speech. Phoneme k sounds as a pure tone at the
// centre of its own mel band; the acoustic network's one recurrent layer gives
// each token a group of cells that follow the energy of that band, so a token
// is likely exactly while its tone sounds and the blank while none does. The
// network's weights are chosen, not trained. The graph section is what a real
// model holds: a lexicon block, a dictionary block, and a bigram language
// model counted and estimated from the corpus.
//
// Usage: nq_make_demo <demo directory> <output directory>
// writes <output directory>/demo.model and <output directory>/demo.wav.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acoustic/filterbank.h"
#include "acoustic/offline_token_classifier.h"
#include "lm/count.h"
#include "lm/dict.h"
#include "lm/gram.h"
#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"
#include "util/owned.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kOrder = 2;
constexpr int32_t kSampleRate = 16000;
constexpr int32_t kFftSize = 512;
// Token k (phoneme k) listens to band kFirstBand + kBandStep * (k - 1): bands
// that far apart share no filter, so one tone drives one token.
constexpr int32_t kFirstBand = 6;
constexpr int32_t kBandStep = 4;
constexpr int32_t kMaxPhonemes = (NQ_FILTERBANK_NUM_BANDS - 1 - kFirstBand) / kBandStep + 1;
// Cells per token: their outputs add up in the token's logit, which makes the
// distribution peaky enough for the search.
constexpr int32_t kCellsPerToken = 8;
constexpr int8_t kMaxWeight = 127;
constexpr int8_t kMinWeight = -128;

// Durations in samples.
constexpr int32_t kNote = 2560;     // 160 ms
constexpr int32_t kNoteGap = 1536;  // 96 ms
constexpr int32_t kWordGap = 5120;  // 320 ms
constexpr int32_t kEdge = 4000;     // 250 ms of silence before and after
constexpr int32_t kFade = 80;       // 5 ms rise and fall of each tone
constexpr double kAmplitude = 8000.0;

using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
using Dict = nq::Owned<nq_dict_t, nq_dict_delete>;
using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;
using Count = nq::Owned<nq_count_t, nq_count_delete>;
using Ngram = nq::Owned<nq_ngram_t, nq_ngram_delete>;
using ClassifierParam = nq::Owned<nq_offline_token_classifier_param_t, nq_offline_token_classifier_param_delete>;
using Bytes = std::vector<uint8_t>;

void check(nq_status_t status, const std::string &what) {
    if (status != NQ_STATUS_SUCCESS) throw std::runtime_error(what + ": " + nq_status_to_string(status));
}

std::vector<std::string> lines_of(const fs::path &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

Bytes bytes_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

template <class T>
Bytes serialized(nq_status_t (*serialize)(const T *, int64_t *, uint8_t **), const T *object, const char *what) {
    int64_t size = 0;
    uint8_t *buffer = nullptr;
    check(serialize(object, &size, &buffer), what);
    const nq::Malloced<uint8_t> owned(buffer);
    return Bytes(buffer, buffer + size);
}

std::vector<int32_t> word_ids(const nq_lexicon_t *lexicon, const std::string &sentence) {
    std::istringstream words(sentence);
    std::vector<int32_t> ids;
    for (std::string word; words >> word;) {
        const int32_t id = nq_lexicon_encode(lexicon, word.c_str());
        if (id < 0) throw std::runtime_error("\"" + word + "\" is not in the lexicon");
        ids.push_back(id);
    }
    return ids;
}

// The n-grams of a sentence: from each word, the next kOrder words or as many
// as the sentence still has; each call counts every prefix too.
template <class Insert>
void each_ngram(const std::vector<int32_t> &ids, Insert insert) {
    for (size_t i = 0; i < ids.size(); ++i) {
        const size_t length = std::min<size_t>(kOrder, ids.size() - i);
        insert(ids.data() + i, static_cast<int32_t>(length));
    }
}

// The language-model block estimated from the corpus, every lexicon word
// given a unigram.
Bytes language_model_block(const nq_lexicon_t *lexicon, const std::vector<std::string> &corpus,
                           const fs::path &scratch) {
    nq_gram_t *gram_raw = nullptr;
    check(nq_gram_init(kOrder, lexicon, &gram_raw), "n-gram set");
    const Gram gram(gram_raw);
    for (const auto &sentence : corpus) {
        each_ngram(word_ids(lexicon, sentence),
                   [&](const int32_t *w, int32_t n) { check(nq_gram_insert(gram.get(), w, n), "n-gram set"); });
    }
    nq_count_t *count_raw = nullptr;
    check(nq_count_init(gram.get(), &count_raw), "counts");
    const Count count(count_raw);
    for (const auto &sentence : corpus) {
        each_ngram(word_ids(lexicon, sentence),
                   [&](const int32_t *w, int32_t n) { check(nq_count_insert(count.get(), w, n), "counts"); });
    }
    const fs::path count_path = scratch / "counts.bin";
    check(nq_count_save(count.get(), count_path.c_str()), "count file");
    nq_ngram_t *ngram_raw = nullptr;
    check(nq_ngram_init(count_path.c_str(), lexicon, &ngram_raw), "estimation");
    const Ngram ngram(ngram_raw);
    check(nq_ngram_add_singletons(ngram.get()), "singletons");
    const fs::path block_path = scratch / "lm.bin";
    check(nq_ngram_save(ngram.get(), block_path.c_str()), "language-model block");
    return bytes_of(block_path);
}

int32_t band_of(int32_t token) { return kFirstBand + kBandStep * (token - 1); }

// The FFT bin at the peak of a band's filter, where its tone sits.
double tone_hz(int32_t token) {
    return nq_filterbank_mel_bin_edges[band_of(token) + 1] * static_cast<double>(kSampleRate) / kFftSize;
}

nq_fc_param_t *zero_layer(int32_t input_size, int32_t output_size) {
    nq_fc_param_t *layer = nullptr;
    check(nq_fc_param_init(input_size, output_size, &layer), "layer");
    return layer;
}

nq_rnn_param_t *zero_recurrent_layer(int32_t input_size, int32_t h) {
    auto *layer = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    if (layer == nullptr) throw std::bad_alloc();
    layer->input = zero_layer(input_size, 3 * h);
    layer->recurrent = zero_layer(h, 3 * h);
    return layer;
}

// One bidirectional layer of H = kCellsPerToken * P cells and the output
// layer. Forward cells of token k: the update and output gates open as far as
// the bias can take them (about 0.73), the candidate reads band k of both
// frames of the step, so the cell rises towards +1 while the tone sounds
// (the band's feature near +3000) and falls towards -1 otherwise (other tones
// near -3000, silence far below). The backward direction is all zeros and
// adds nothing. The output layer sums a token's cells into its logit, with
// the lowest bias, while the blank's logit is 0: silence leaves the blank
// about 0.97 likely, a tone its token as likely.
ClassifierParam acoustic_param(int32_t phonemes) {
    const int32_t h = kCellsPerToken * phonemes;
    const int32_t tokens = phonemes + 1;
    constexpr int32_t kInput = 2 * NQ_FILTERBANK_NUM_BANDS;
    ClassifierParam param(static_cast<nq_offline_token_classifier_param_t *>(
        std::calloc(1, sizeof(nq_offline_token_classifier_param_t))));
    if (!param) throw std::bad_alloc();
    param->num_layers = 1;
    param->language = NQ_LANGUAGE_NONE;
    param->forward = static_cast<nq_rnn_param_t **>(std::calloc(1, sizeof(nq_rnn_param_t *)));
    param->backward = static_cast<nq_rnn_param_t **>(std::calloc(1, sizeof(nq_rnn_param_t *)));
    if (param->forward == nullptr || param->backward == nullptr) throw std::bad_alloc();
    param->forward[0] = zero_recurrent_layer(kInput, h);
    param->backward[0] = zero_recurrent_layer(kInput, h);
    param->output = zero_layer(h, tokens);

    nq_fc_param_t *gates = param->forward[0]->input;
    for (int32_t cell = 0; cell < h; ++cell) {
        const int32_t band = band_of(cell / kCellsPerToken + 1);
        gates->bias[cell] = kMaxWeight;          // update gate
        gates->bias[2 * h + cell] = kMaxWeight;  // output gate
        int8_t *candidate = gates->weights + static_cast<size_t>(h + cell) * kInput;
        candidate[band] = kMaxWeight;
        candidate[NQ_FILTERBANK_NUM_BANDS + band] = kMaxWeight;
    }
    for (int32_t token = 1; token < tokens; ++token) {
        param->output->bias[token] = kMinWeight;
        for (int32_t c = 0; c < kCellsPerToken; ++c) {
            param->output->weights[static_cast<size_t>(token) * h + (token - 1) * kCellsPerToken + c] = kMaxWeight;
        }
    }
    return param;
}

// The phrase spelled in tones: each phoneme of each word's first
// pronunciation, a short gap after each tone, a longer one between words.
std::vector<int16_t> recording(const nq_lexicon_t *lexicon, const nq_dict_t *dict, const std::string &phrase) {
    std::vector<int16_t> pcm(kEdge, 0);
    for (int32_t word : word_ids(lexicon, phrase)) {
        if (pcm.size() > kEdge) pcm.insert(pcm.end(), kWordGap - kNoteGap, 0);
        int32_t length = 0;
        const int32_t *phones = nullptr;
        nq_dict_pronunciation(dict, word, 0, &length, &phones);
        for (int32_t k = 0; k < length; ++k) {
            const double hz = tone_hz(phones[k]);
            for (int32_t i = 0; i < kNote; ++i) {
                const double fade =
                    std::min(1.0, static_cast<double>(std::min(i, kNote - i)) / static_cast<double>(kFade));
                const double angle = 2.0 * M_PI * hz * i / kSampleRate;
                pcm.push_back(static_cast<int16_t>(std::lround(kAmplitude * fade * std::sin(angle))));
            }
            pcm.insert(pcm.end(), kNoteGap, 0);
        }
    }
    pcm.insert(pcm.end(), kEdge, 0);
    return pcm;
}

template <class T>
void append_le(Bytes &bytes, T value) {
    for (size_t k = 0; k < sizeof(T); ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

Bytes wav_bytes(const std::vector<int16_t> &pcm) {
    const auto data = static_cast<uint32_t>(pcm.size() * 2);
    Bytes b;
    const auto text = [&](const char *s) { b.insert(b.end(), s, s + 4); };
    text("RIFF");
    append_le<uint32_t>(b, 36 + data);
    text("WAVE");
    text("fmt ");
    append_le<uint32_t>(b, 16);
    append_le<uint16_t>(b, 1);  // PCM
    append_le<uint16_t>(b, 1);  // mono
    append_le<uint32_t>(b, kSampleRate);
    append_le<uint32_t>(b, kSampleRate * 2);
    append_le<uint16_t>(b, 2);
    append_le<uint16_t>(b, 16);
    text("data");
    append_le<uint32_t>(b, data);
    for (int16_t s : pcm) append_le<uint16_t>(b, static_cast<uint16_t>(s));
    return b;
}

void make_demo(const fs::path &in, const fs::path &out) {
    nq_lexicon_t *lexicon_raw = nullptr;
    check(nq_lexicon_init((in / "lexicon.txt").c_str(), &lexicon_raw), "lexicon");
    const Lexicon lexicon(lexicon_raw);
    nq_dict_t *dict_raw = nullptr;
    check(nq_dict_init((in / "phonemes.txt").c_str(), (in / "pronunciations.txt").c_str(), lexicon.get(), &dict_raw),
          "dictionary");
    const Dict dict(dict_raw);
    const int32_t phonemes = nq_dict_phoneme_set_size(dict.get());
    if (phonemes < 1 || phonemes > kMaxPhonemes) {
        throw std::runtime_error("the demo network has room for 1 to " + std::to_string(kMaxPhonemes) + " phonemes");
    }

    const fs::path scratch = out / ".make_demo";
    fs::create_directories(scratch);
    const ClassifierParam param = acoustic_param(phonemes);
    const fs::path acoustic_path = scratch / "acoustic.bin";
    check(nq_offline_token_classifier_param_serialize(param.get(), "quintra", "1.0.0", 0, acoustic_path.c_str()),
          "acoustic section");
    Bytes model = bytes_of(acoustic_path);
    for (const Bytes &block : {serialized(nq_lexicon_serialize, lexicon.get(), "lexicon block"),
                               serialized(nq_dict_serialize, dict.get(), "dictionary block"),
                               language_model_block(lexicon.get(), lines_of(in / "corpus.txt"), scratch)}) {
        model.insert(model.end(), block.begin(), block.end());
    }
    fs::remove_all(scratch);
    write_bytes(out / "demo.model", model);

    const std::vector<std::string> phrase = lines_of(in / "phrase.txt");
    if (phrase.size() != 1) throw std::runtime_error("phrase.txt must hold one line");
    write_bytes(out / "demo.wav", wav_bytes(recording(lexicon.get(), dict.get(), phrase[0])));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <demo directory> <output directory>\n", argv[0]);
        return 2;
    }
    try {
        make_demo(argv[1], argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
