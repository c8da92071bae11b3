// The text and set tools on inputs of about 1 MB per file whose lines or words
// come in the order that costs most, each beside the same inputs in a friendly
// order: a tool whose work grows faster than its input shows as the gap
// between the two. Each benchmark reports its input's size in KB.
//
// Shapes:
// - symbols: a phoneme list of 120 000 symbols and pronunciation lines that
//   use every one of them, the last first (friendly: lines that use only the
//   first 40 symbols, the size of a real phoneme set);
// - alike: 70 000 words with one pronunciation, the same for every word, so
//   that one trie node has a child per word (friendly: each word said in its
//   own way, 40 phonemes to choose from);
// - descending: every three-letter word over [0-9A-Za-z] (238 328), read as a
//   corpus of trigram windows in descending order (friendly: ascending; also
//   shuffled);
// - boost: a model of 90 000 unigrams boosted by a list of all of them,
//   given descending (friendly: a list of 100 words);
// - query each insert: words inserted descending into one node, each
//   insertion followed by nq_gram_child_word_index on that node, at 25 000,
//   50 000 and 100 000 words (friendly: ascending, 100 000);
// - cold: the descending, shuffled and ascending corpora with the pages the
//   last iteration freed given back to the system first, as a tool that runs
//   once in a fresh process meets them, beside the time to touch the same
//   number of fresh pages (BM_FreshPages: the machine's page-fault cost);
// - order 32: the windows of 32 words of a corpus of distinct words, its
//   words shuffled (friendly: ascending), made into a set in a fresh heap;
//   then the count file of such a corpus estimated at about 0.45, 0.9 and
//   1.8 MB, and the count file of runs of one word each ended by another
//   ("x ... x y", 31 x, 200 y: 985 KB) estimated and pruned to nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "lm/count.h"
#include "lm/dict.h"
#include "lm/gram.h"
#include "lm/kgram.h"
#include "lm/lexicon.h"
#include "lm/ngram.h"
#include "lm/ngram_writers.h"
#include "peak_memory.h"
#include "util/bit_field.h"

namespace {

using nq_test::ScratchFile;

void report(benchmark::State &state, double bytes, nq_status_t status) {
    state.counters["input_KB"] = bytes / 1000.0;
    state.counters["refused"] = status == NQ_STATUS_SUCCESS ? 0 : 1;
}

nq_lexicon_t *lexicon_from(const std::string &text) {
    const ScratchFile file("lexicon.txt", text);
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_init(file.path(), &lexicon) != NQ_STATUS_SUCCESS) std::abort();
    return lexicon;
}

// Words w000000, w000001, ... one per line.
std::string numbered_words(int32_t count) {
    std::string text;
    char word[16];
    for (int32_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "w%06d\n", i);
        text += word;
    }
    return text;
}

// ---- dictionary from text: symbols ----

constexpr int32_t kSymbols = 120000;
constexpr int32_t kSymbolsPerLine = 140;

// Six digits: a line of kSymbolsPerLine of them stays within 1022 bytes.
std::string symbol(int32_t i) {
    char s[16];
    std::snprintf(s, sizeof s, "%06d", i);
    return s;
}

// A pronunciation line per word, kSymbolsPerLine symbols each, the k-th use
// taking symbol pick(k).
template <class Pick>
std::string symbol_lines(int32_t words, Pick pick) {
    std::string text;
    int32_t k = 0;
    char word[16];
    for (int32_t w = 0; w < words; ++w) {
        std::snprintf(word, sizeof word, "w%06d\t", w);
        text += word;
        for (int32_t j = 0; j < kSymbolsPerLine; ++j) text += symbol(pick(k++)) + " ";
        text += "\n";
    }
    return text;
}

void dict_init(benchmark::State &state, bool hostile) {
    constexpr int32_t kWords = kSymbols / kSymbolsPerLine + 1;
    nq_lexicon_t *lexicon = lexicon_from(numbered_words(kWords));
    std::string list;
    for (int32_t i = 0; i < kSymbols; ++i) list += symbol(i) + "\n";
    const std::string lines = hostile ? symbol_lines(kWords, [](int32_t k) { return kSymbols - 1 - k % kSymbols; })
                                      : symbol_lines(kWords, [](int32_t k) { return k % 40; });
    const ScratchFile phonemes("phonemes.txt", list);
    const ScratchFile pronunciations("pronunciations.txt", lines);
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) {
        nq_dict_t *dict = nullptr;
        status = nq_dict_init(phonemes.path(), pronunciations.path(), lexicon, &dict);
        nq_dict_delete(dict);
    }
    report(state, static_cast<double>(list.size() + lines.size()), status);
    state.counters["list_KB"] = static_cast<double>(list.size()) / 1000.0;
    nq_lexicon_delete(lexicon);
}

void BM_SymbolsLastFirst(benchmark::State &state) { dict_init(state, true); }
BENCHMARK(BM_SymbolsLastFirst)->Unit(benchmark::kSecond)->UseRealTime();
void BM_SymbolsFriendly(benchmark::State &state) { dict_init(state, false); }
BENCHMARK(BM_SymbolsFriendly)->Unit(benchmark::kSecond)->UseRealTime();

// ---- dictionary block: words said alike ----

constexpr int32_t kAlikeWords = 70000;
constexpr char kPhonemes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 40, one byte each

void dict_save(benchmark::State &state, bool hostile) {
    const std::string words = numbered_words(kAlikeWords);
    nq_lexicon_t *lexicon = lexicon_from(words);
    std::string list;
    for (int32_t i = 0; i < 40; ++i) list += std::string(1, kPhonemes[i]) + "\n";
    std::string lines;
    char line[32];
    for (int32_t w = 0; w < kAlikeWords; ++w) {
        // Friendly: three phonemes spelling w in base 40, no two words alike.
        const int32_t p[3] = {hostile ? 0 : w / 1600 % 40, hostile ? 1 : w / 40 % 40, hostile ? 2 : w % 40};
        std::snprintf(line, sizeof line, "w%06d\t%c %c %c\n", w, kPhonemes[p[0]], kPhonemes[p[1]], kPhonemes[p[2]]);
        lines += line;
    }
    const ScratchFile phonemes("phonemes.txt", list);
    const ScratchFile pronunciations("pronunciations.txt", lines);
    nq_dict_t *dict = nullptr;
    if (nq_dict_init(phonemes.path(), pronunciations.path(), lexicon, &dict) != NQ_STATUS_SUCCESS) std::abort();
    const ScratchFile block("dict.bin");
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) status = nq_dict_save(dict, block.path());
    report(state, static_cast<double>(words.size() + lines.size()), status);
    state.counters["text_KB"] = static_cast<double>(lines.size()) / 1000.0;
    nq_dict_delete(dict);
    nq_lexicon_delete(lexicon);
}

void BM_DictSaveAlike(benchmark::State &state) { dict_save(state, true); }
BENCHMARK(BM_DictSaveAlike)->Unit(benchmark::kSecond)->UseRealTime();
void BM_DictSaveFriendly(benchmark::State &state) { dict_save(state, false); }
BENCHMARK(BM_DictSaveFriendly)->Unit(benchmark::kSecond)->UseRealTime();

// ---- n-gram set from a corpus: word order ----

constexpr char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int32_t kLetterCount = 62;
constexpr int32_t kThreeLetterWords = kLetterCount * kLetterCount * kLetterCount;

const nq_lexicon_t *three_letter_lexicon() {
    static nq_lexicon_t *lexicon = [] {
        std::string text;
        for (int32_t i = 0; i < kThreeLetterWords; ++i) {
            text += kLetters[i / (kLetterCount * kLetterCount)];
            text += kLetters[i / kLetterCount % kLetterCount];
            text += kLetters[i % kLetterCount];
            text += '\n';
        }
        return lexicon_from(text);
    }();
    return lexicon;
}

// The corpus as word ids in the given order; every trigram window of it goes
// into a set of order 3, which is then saved.
void set_from_corpus(benchmark::State &state, const std::vector<int32_t> &corpus) {
    const nq_lexicon_t *lexicon = three_letter_lexicon();
    const ScratchFile file("set.bin");
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) {
        nq_gram_t *gram = nullptr;
        status = nq_gram_init(3, lexicon, &gram);
        for (size_t i = 0; i < corpus.size() && status == NQ_STATUS_SUCCESS; ++i) {
            const auto length = static_cast<int32_t>(std::min<size_t>(3, corpus.size() - i));
            status = nq_gram_insert(gram, corpus.data() + i, length);
        }
        if (status == NQ_STATUS_SUCCESS) status = nq_gram_save(gram, file.path());
        nq_gram_delete(gram);
    }
    // The corpus as text: four bytes a word.
    report(state, 4.0 * static_cast<double>(corpus.size()), status);
}

std::vector<int32_t> every_word() {
    std::vector<int32_t> ids(kThreeLetterWords);
    for (int32_t i = 0; i < kThreeLetterWords; ++i) ids[static_cast<size_t>(i)] = i;
    return ids;
}

void BM_SetDescending(benchmark::State &state) {
    std::vector<int32_t> ids = every_word();
    std::reverse(ids.begin(), ids.end());
    set_from_corpus(state, ids);
}
BENCHMARK(BM_SetDescending)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SetShuffled(benchmark::State &state) {
    std::vector<int32_t> ids = every_word();
    std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
    set_from_corpus(state, ids);
}
BENCHMARK(BM_SetShuffled)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SetAscending(benchmark::State &state) { set_from_corpus(state, every_word()); }
BENCHMARK(BM_SetAscending)->Unit(benchmark::kSecond)->UseRealTime();

// ---- a set queried between insertions ----

// `words` children of the root, each insertion followed by a query of the
// root's first child in word order.
void query_each_insert(benchmark::State &state, bool descending) {
    const auto words = static_cast<int32_t>(state.range(0));
    nq_lexicon_t *lexicon = lexicon_from(numbered_words(words));
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) {
        nq_gram_t *gram = nullptr;
        status = nq_gram_init(1, lexicon, &gram);
        int64_t sum = 0;
        for (int32_t k = 0; k < words && status == NQ_STATUS_SUCCESS; ++k) {
            const int32_t w = descending ? words - 1 - k : k;
            status = nq_gram_insert(gram, &w, 1);
            sum += nq_gram_child_word_index(gram, nullptr, 0, 0);
        }
        benchmark::DoNotOptimize(sum);
        nq_gram_delete(gram);
    }
    // The corpus as text: eight bytes a word.
    report(state, 8.0 * words, status);
    nq_lexicon_delete(lexicon);
}

void BM_SetQueryEachInsertDescending(benchmark::State &state) { query_each_insert(state, true); }
BENCHMARK(BM_SetQueryEachInsertDescending)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
void BM_SetQueryEachInsertAscending(benchmark::State &state) { query_each_insert(state, false); }
BENCHMARK(BM_SetQueryEachInsertAscending)->Arg(100000)->Unit(benchmark::kSecond)->UseRealTime();

// ---- a fresh heap: what a tool run once pays ----

// The set of the trigram windows of `corpus`, in a fresh heap each time; the
// peak resident memory is reported beside the time.
void cold_set(benchmark::State &state, const std::vector<int32_t> &corpus, int32_t order, double text_bytes) {
    const nq_lexicon_t *lexicon = three_letter_lexicon();
    nq_status_t status = NQ_STATUS_SUCCESS;
    double peak = 0.0;
    for (auto _ : state) {
        nq_bench::fresh_heap(state);
        const nq_bench::PeakMemory meter;
        nq_gram_t *gram = nullptr;
        status = nq_gram_init(order, lexicon, &gram);
        for (size_t i = 0; i < corpus.size() && status == NQ_STATUS_SUCCESS; ++i) {
            const auto length = static_cast<int32_t>(std::min<size_t>(order, corpus.size() - i));
            status = nq_gram_insert(gram, corpus.data() + i, length);
        }
        peak = meter.mb();
        nq_gram_delete(gram);
    }
    report(state, text_bytes, status);
    state.counters["peak_MB"] = peak;
}

void BM_SetDescendingCold(benchmark::State &state) {
    std::vector<int32_t> ids = every_word();
    std::reverse(ids.begin(), ids.end());
    cold_set(state, ids, 3, 4.0 * static_cast<double>(ids.size()));
}
BENCHMARK(BM_SetDescendingCold)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SetShuffledCold(benchmark::State &state) {
    std::vector<int32_t> ids = every_word();
    std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
    cold_set(state, ids, 3, 4.0 * static_cast<double>(ids.size()));
}
BENCHMARK(BM_SetShuffledCold)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SetAscendingCold(benchmark::State &state) {
    const std::vector<int32_t> ids = every_word();
    cold_set(state, ids, 3, 4.0 * static_cast<double>(ids.size()));
}
BENCHMARK(BM_SetAscendingCold)->Unit(benchmark::kSecond)->UseRealTime();

// The reference: `range(0)` MB of fresh pages touched once each.
void BM_FreshPages(benchmark::State &state) {
    const auto bytes = static_cast<size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        nq_bench::fresh_heap(state);
        auto *block = static_cast<volatile char *>(std::malloc(bytes));
        for (size_t k = 0; k < bytes; k += 4096) block[k] = 1;
        std::free(const_cast<char *>(block));
    }
    state.counters["pages"] = static_cast<double>(bytes / 4096);
}
BENCHMARK(BM_FreshPages)->Arg(40)->Unit(benchmark::kSecond)->UseRealTime();

// ---- order 32 ----

// The first `words` three-letter words, in ascending or shuffled order.
std::vector<int32_t> first_words(int32_t words, bool shuffled) {
    std::vector<int32_t> ids(static_cast<size_t>(words));
    for (int32_t i = 0; i < words; ++i) ids[static_cast<size_t>(i)] = i;
    if (shuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
    return ids;
}

void BM_Order32SetShuffledCold(benchmark::State &state) {
    const auto words = static_cast<int32_t>(state.range(0));
    cold_set(state, first_words(words, true), 32, 4.0 * words);
}
BENCHMARK(BM_Order32SetShuffledCold)->Arg(12500)->Arg(25000)->Arg(50000)->Unit(benchmark::kSecond)->UseRealTime();
void BM_Order32SetAscendingCold(benchmark::State &state) {
    const auto words = static_cast<int32_t>(state.range(0));
    cold_set(state, first_words(words, false), 32, 4.0 * words);
}
BENCHMARK(BM_Order32SetAscendingCold)->Arg(50000)->Unit(benchmark::kSecond)->UseRealTime();

// The count file of every window of `order` words of `corpus` (set, counts,
// file, as the documents' steps make it), written to `path`.
void save_counts(const std::vector<int32_t> &corpus, int32_t order, const char *path) {
    nq_gram_t *gram = nullptr;
    if (nq_gram_init(order, three_letter_lexicon(), &gram) != NQ_STATUS_SUCCESS) std::abort();
    const auto window = [&](size_t i) { return static_cast<int32_t>(std::min<size_t>(order, corpus.size() - i)); };
    for (size_t i = 0; i < corpus.size(); ++i) nq_gram_insert(gram, corpus.data() + i, window(i));
    nq_count_t *count = nullptr;
    if (nq_count_init(gram, &count) != NQ_STATUS_SUCCESS) std::abort();
    for (size_t i = 0; i < corpus.size(); ++i) nq_count_insert(count, corpus.data() + i, window(i));
    if (nq_count_save(count, path) != NQ_STATUS_SUCCESS) std::abort();
    nq_count_delete(count);
    nq_gram_delete(gram);
}

long file_bytes(const char *path) {
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return -1;
    std::fseek(file, 0, SEEK_END);
    const long bytes = std::ftell(file);
    std::fclose(file);
    return bytes;
}

// Estimates the count file of `corpus` at order 32, then prunes the model
// with `threshold` (none when negative).
void estimate_order32(benchmark::State &state, const std::vector<int32_t> &corpus, double threshold) {
    const ScratchFile counts("counts.bin");
    save_counts(corpus, 32, counts.path());
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) {
        nq_ngram_t *model = nullptr;
        status = nq_ngram_init(counts.path(), three_letter_lexicon(), &model);
        if (status == NQ_STATUS_SUCCESS && threshold >= 0.0) status = nq_ngram_prune(model, threshold);
        nq_ngram_delete(model);
    }
    report(state, static_cast<double>(file_bytes(counts.path())), status);
}

void BM_Order32EstimateShuffled(benchmark::State &state) {
    estimate_order32(state, first_words(static_cast<int32_t>(state.range(0)), true), -1.0);
}
BENCHMARK(BM_Order32EstimateShuffled)->Arg(1450)->Arg(2900)->Arg(5800)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Order32EstimateAscending(benchmark::State &state) {
    estimate_order32(state, first_words(static_cast<int32_t>(state.range(0)), false), -1.0);
}
BENCHMARK(BM_Order32EstimateAscending)->Arg(2900)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 runs of 31 times word 0, each ended by another word, those in shuffled
// order: every history of the x's has 200 children, and back-off from the
// deep n-grams after a y goes through them.
std::vector<int32_t> runs_corpus() {
    std::vector<int32_t> ends = first_words(201, true);
    std::vector<int32_t> corpus;
    for (int32_t y : ends) {
        if (y == 0) continue;
        corpus.insert(corpus.end(), 31, 0);
        corpus.push_back(y);
    }
    return corpus;
}

void BM_Order32EstimateRuns(benchmark::State &state) { estimate_order32(state, runs_corpus(), -1.0); }
BENCHMARK(BM_Order32EstimateRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Order32EstimateRunsPruneAll(benchmark::State &state) { estimate_order32(state, runs_corpus(), 1e9); }
BENCHMARK(BM_Order32EstimateRunsPruneAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- boosting: the list's length ----

constexpr int32_t kUnigrams = 90000;

// A unigram model of kUnigrams words, estimated from a set and saved as a
// language-model block, loaded as the editable model.
nq_kgram_t *unigram_model(const nq_lexicon_t *lexicon) {
    nq_gram_t *gram = nullptr;
    if (nq_gram_init(1, lexicon, &gram) != NQ_STATUS_SUCCESS) std::abort();
    std::vector<int32_t> corpus;
    for (int32_t w = 0; w < kUnigrams; ++w) {
        for (int32_t r = 0; r < 1 + w % 3; ++r) corpus.push_back(w);
    }
    for (int32_t w : corpus) nq_gram_insert(gram, &w, 1);
    nq_count_t *count = nullptr;
    if (nq_count_init(gram, &count) != NQ_STATUS_SUCCESS) std::abort();
    for (int32_t w : corpus) nq_count_insert(count, &w, 1);
    const ScratchFile counts("counts.bin");
    const ScratchFile block("model.lm");
    nq_ngram_t *ngram = nullptr;
    if (nq_count_save(count, counts.path()) != NQ_STATUS_SUCCESS ||
        nq_ngram_init(counts.path(), lexicon, &ngram) != NQ_STATUS_SUCCESS ||
        nq_ngram_save(ngram, block.path()) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    nq_kgram_t *kgram = nullptr;
    if (nq_kgram_load(block.path(), &kgram) != NQ_STATUS_SUCCESS) std::abort();
    nq_ngram_delete(ngram);
    nq_count_delete(count);
    nq_gram_delete(gram);
    return kgram;
}

void boost(benchmark::State &state, int32_t listed) {
    nq_lexicon_t *lexicon = lexicon_from(numbered_words(kUnigrams));
    nq_kgram_t *kgram = unigram_model(lexicon);
    std::vector<int32_t> ids;
    for (int32_t k = 0; k < listed; ++k) ids.push_back(kUnigrams - 1 - k);
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (auto _ : state) status = nq_kgram_boost_words(kgram, ids.data(), listed);
    // The list as text: eight bytes a word.
    report(state, 8.0 * listed, status);
    nq_kgram_delete(kgram);
    nq_lexicon_delete(lexicon);
}

void BM_BoostEveryUnigram(benchmark::State &state) { boost(state, kUnigrams); }
BENCHMARK(BM_BoostEveryUnigram)->Unit(benchmark::kSecond)->UseRealTime();
void BM_BoostHundred(benchmark::State &state) { boost(state, 100); }
BENCHMARK(BM_BoostHundred)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
