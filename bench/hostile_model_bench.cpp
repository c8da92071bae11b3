// Engine creation from hostile model files of about 1 MB, the shapes that
// once made nq_quintra_init take seconds or gigabytes: a graph expanded from
// long pronunciations under a deep or wide language model, dictionary and
// lexicon blocks whose readers expanded them to the square of their size, arc
// lists walked once per arc, back-off chains walked once per node, epsilon
// cycles relaxed round after round. Each file is refused or loads within its bound;
// beside them, the largest graph that a file of this size may still ask for.
// Each benchmark creates the engine once and reports the status, the file's
// size, the process's peak memory over the creation beyond what it held
// before, and the graph's arcs when it loads.
//
// The acoustic section is a network of one layer of 4 cells, a few kilobytes:
// the graph section is the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graph_model.h"
#include "lm/mgram.h"
#include "peak_memory.h"
#include "search/quintra.h"
#include "util/bit_field.h"

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// The lexicon of `words` (strictly ascending), made by the library's builder.
nq_lexicon_t *lexicon_of(const std::vector<std::string> &words) {
    static const uint8_t kNoWords[16] = {0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t *cursor = kNoWords;
    nq_lexicon_t *lexicon = nullptr;
    if (nq_lexicon_deserialize(&cursor, &lexicon) != NQ_STATUS_SUCCESS) std::abort();
    std::vector<const char *> pointers;
    for (const auto &w : words) pointers.push_back(w.c_str());
    if (nq_lexicon_add(lexicon, pointers.data(), static_cast<int32_t>(words.size())) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    return lexicon;
}

Bytes lexicon_block(const std::vector<std::string> &words) {
    nq_lexicon_t *lexicon = lexicon_of(words);
    Bytes block =
        nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_lexicon_serialize(lexicon, size, b); });
    nq_lexicon_delete(lexicon);
    return block;
}

// The dictionary block that the library's writer makes of the pronunciations
// of each word of `words`.
Bytes dict_block(const std::vector<std::string> &words, int32_t phonemes,
                 const std::vector<std::vector<std::vector<int32_t>>> &prons) {
    nq_lexicon_t *lexicon = lexicon_of(words);
    std::vector<int32_t> phones, pron_start = {0}, first = {0};
    for (const auto &word : prons) {
        for (const auto &p : word) {
            phones.insert(phones.end(), p.begin(), p.end());
            pron_start.push_back(static_cast<int32_t>(phones.size()));
        }
        first.push_back(static_cast<int32_t>(pron_start.size()) - 1);
    }
    phones.push_back(0);
    nq_dict_t dict = {phonemes, lexicon, phones.data(), pron_start.data(), first.data()};
    Bytes block = nq_bench::block_of([&](int64_t *size, uint8_t **b) { return nq_dict_serialize(&dict, size, b); });
    nq_lexicon_delete(lexicon);
    return block;
}

// A tree written by hand, for blocks that the library's writers refuse: the
// payload of each node in pre-order and the shape bits (0 entering a node, 1
// leaving it).
struct Tree {
    std::vector<uint32_t> labels;
    std::vector<uint32_t> word_ids;  // dictionary: one per terminal (a lexicon has no use for them)
    std::vector<bool> bits;

    void enter(uint32_t label) {
        labels.push_back(label);
        bits.push_back(false);
    }
    void leave(size_t count = 1) { bits.insert(bits.end(), count, true); }
    // Under the open node, a chain of `depth` nodes labelled `label` with a
    // word end (label 0; in a dictionary, of word 0) under each, closed again.
    void comb(uint32_t label, int32_t depth) {
        for (int32_t d = 0; d < depth; ++d) {
            enter(label);
            enter(0);
            word_ids.push_back(0);
            leave();
        }
        leave(static_cast<size_t>(depth));
    }

    std::vector<uint32_t> shape() const {
        std::vector<uint32_t> words((bits.size() + 31) / 32, 0);
        for (size_t k = 0; k < bits.size(); ++k) words[k / 32] |= (bits[k] ? 1u : 0u) << (k % 32);
        return words;
    }
};

void append_words(Bytes &to, const std::vector<uint32_t> &words) {
    for (uint32_t v : words) {
        for (int k = 0; k < 4; ++k) to.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
}

// Labels of width e and word ids of the width a lexicon of `words` gives.
Bytes raw_dict_block(const Tree &t, int32_t phonemes, int32_t e, int32_t words) {
    const auto w = static_cast<int32_t>(std::ceil(std::log2(words + 1.0)));
    std::vector<uint32_t> labels(nq_bit_field_size_uint32(t.labels.size(), e), 0);
    for (size_t i = 0; i < t.labels.size(); ++i) nq_bit_field_write(labels.data(), i, e, t.labels[i]);
    std::vector<uint32_t> ids(nq_bit_field_size_uint32(t.word_ids.size(), w), 0);
    for (size_t i = 0; i < t.word_ids.size(); ++i) nq_bit_field_write(ids.data(), i, w, t.word_ids[i]);
    const std::vector<uint32_t> shape = t.shape();
    const auto total = static_cast<uint32_t>(4 * (5 + labels.size() + ids.size() + shape.size()));
    Bytes block;
    append_words(block, {total, static_cast<uint32_t>(phonemes), static_cast<uint32_t>(t.labels.size()),
                         static_cast<uint32_t>(e), static_cast<uint32_t>(t.word_ids.size())});
    append_words(block, labels);
    append_words(block, ids);
    append_words(block, shape);
    return block;
}

Bytes raw_lexicon_block(const Tree &t) {
    const std::vector<uint32_t> shape = t.shape();
    Bytes block;
    append_words(block, {0, static_cast<uint32_t>(t.labels.size())});
    append_words(block, shape);
    for (uint32_t label : t.labels) block.push_back(static_cast<uint8_t>(label));
    while (block.size() % 4 != 0) block.push_back(0);
    const auto total = static_cast<uint32_t>(block.size());
    std::memcpy(block.data(), &total, 4);
    return block;
}

// The same written by hand, for models deeper than the library's writer
// takes (it refuses an order above 32, as the reader does): each node's
// parent and word in pre-order, the root first.
Bytes raw_lm_block(const std::vector<int32_t> &word, const std::vector<int32_t> &parent, int8_t forward,
                   int8_t backoff) {
    const auto n = static_cast<uint32_t>(word.size());
    std::vector<bool> has_children(n, false);
    for (uint32_t i = 1; i < n; ++i) has_children[static_cast<size_t>(parent[i])] = true;
    uint32_t largest = 1;
    for (uint32_t i = 1; i < n; ++i) largest = std::max(largest, static_cast<uint32_t>(word[i] + 1));
    const auto b = static_cast<int32_t>(32 - __builtin_clz(largest));
    Tree t;
    std::vector<int32_t> open;
    for (uint32_t i = 0; i < n; ++i) {
        while (!open.empty() && open.back() != parent[i]) {
            open.pop_back();
            t.leave();
        }
        open.push_back(static_cast<int32_t>(i));
        t.enter(i == 0 ? 0 : static_cast<uint32_t>(word[i] + 1));
    }
    t.leave(open.size());
    std::vector<uint32_t> words(nq_bit_field_size_uint32(n, b), 0);
    for (uint32_t i = 0; i < n; ++i) nq_bit_field_write(words.data(), i, b, t.labels[i]);
    const std::vector<uint32_t> shape = t.shape();
    uint32_t leaves = 0;
    for (uint32_t i = 0; i < n; ++i) leaves += has_children[i] ? 0 : 1;
    const auto total = static_cast<uint32_t>(16 + 4 * words.size() + 4 * shape.size() + n + (n - leaves));
    Bytes block;
    append_words(block, {total, n, leaves, static_cast<uint32_t>(b)});
    append_words(block, words);
    append_words(block, shape);
    for (uint32_t i = 0; i < n; ++i) block.push_back(static_cast<uint8_t>(-forward));
    for (uint32_t i = 0; i < n; ++i) {
        if (has_children[i]) block.push_back(static_cast<uint8_t>(-backoff));
    }
    return block;
}

// A language model given by each node's parent and word in pre-order (the
// root first), every n-gram costing 2 and backing off at 1.
Bytes lm_block(const std::vector<int32_t> &word, const std::vector<int32_t> &parent, int8_t forward = 2,
               int8_t backoff = 1) {
    return nq_bench::mgram_block(word, parent, [&](int32_t, bool has_children, int8_t *f, int8_t *b) {
        *f = forward;
        *b = has_children ? backoff : 0;
    });
}

// The chain of one word `depth` deep: root, w, w w, ...
Bytes chain_lm(int32_t depth, int8_t forward = 2, int8_t backoff = 1) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t d = 0; d < depth; ++d) {
        word.push_back(0);
        parent.push_back(d);
    }
    return depth > NQ_LM_MAX_ORDER ? raw_lm_block(word, parent, forward, backoff)
                                   : lm_block(word, parent, forward, backoff);
}

// Every bigram of `words` words: root, each word, each word after each.
Bytes bigram_lm(int32_t words) {
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t u = 0; u < words; ++u) {
        word.push_back(u);
        parent.push_back(0);
        const auto unigram = static_cast<int32_t>(word.size()) - 1;
        for (int32_t v = 0; v < words; ++v) {
            word.push_back(v);
            parent.push_back(unigram);
        }
    }
    return lm_block(word, parent);
}

std::vector<std::string> numbered(int32_t count) {
    std::vector<std::string> words;
    for (int32_t i = 0; i < count; ++i) words.push_back(std::to_string(1000000 + i));
    return words;
}

struct Model {
    int32_t tokens;  // the network's outputs: the phoneme set and the blank
    Bytes section;
};

// Item by item, the shapes as reported and as they can still be made.

// One word said as 2.5 million copies of one phoneme, after itself 100 deep.
Model one_huge_pronunciation() {
    Tree t;
    t.enter(0);
    for (int32_t i = 0; i < 2500000; ++i) t.enter(1);
    t.enter(0);
    t.word_ids.push_back(0);
    t.leave(2500002);
    Model m{2, lexicon_block({"a"})};
    append(m.section, raw_dict_block(t, 1, 1, 1));
    append(m.section, chain_lm(100));
    return m;
}

// One word said 20 ways of 255 phonemes, after itself 440 000 deep: a
// model deeper than any that is read.
Model long_pronunciations_deep() {
    std::vector<std::vector<int32_t>> prons;
    for (int32_t k = 1; k <= 20; ++k) {
        prons.emplace_back(255, 1);
        prons.back()[0] = k;
    }
    Model m{21, lexicon_block({"a"})};
    append(m.section, dict_block({"a"}, 20, {prons}));
    append(m.section, chain_lm(440000));
    return m;
}

// `words` words, each said as `length` phonemes of its own from the first
// on (phoneme ids 1 .. words), so that no two share a prefix.
std::vector<std::vector<std::vector<int32_t>>> own_pronunciations(int32_t words, int32_t length) {
    std::vector<std::vector<std::vector<int32_t>>> prons;
    for (int32_t w = 0; w < words; ++w) {
        std::vector<int32_t> pron(static_cast<size_t>(length));
        for (int32_t i = 0; i < length; ++i) pron[static_cast<size_t>(i)] = 1 + (w + i) % words;
        prons.push_back({pron});
    }
    return prons;
}

// Every bigram of `words` words, each said as `length` phonemes of its own.
Model bigrams_said_apart(int32_t words, int32_t length) {
    const std::vector<std::string> names = numbered(words);
    Model m{words + 1, lexicon_block(names)};
    append(m.section, dict_block(names, words, own_pronunciations(words, length)));
    append(m.section, bigram_lm(words));
    return m;
}

// The same within the order: every bigram of 480 words, each said as 255
// phonemes of its own, a 257-arc tree under each of 230 000 states.
Model long_pronunciations_wide() { return bigrams_said_apart(480, 255); }

// The most that a 1 MB section may ask for: every bigram of 600 words, each
// said as 26 phonemes of its own: 28 arcs per language-model state, every
// one made.
Model largest_graph_allowed() { return bigrams_said_apart(600, 26); }

// The word "a", a unigram, said as the dictionary tree `t` (one phoneme)
// gives it.
Model one_word_said_as(const Tree &t) {
    Model m{2, lexicon_block({"a"})};
    append(m.section, raw_dict_block(t, 1, 1, 1));
    append(m.section, chain_lm(1));
    return m;
}

// 4 500 chains of 255 phonemes side by side, a word end under every node:
// 147 million phoneme ids.
Model dictionary_combs() {
    Tree t;
    t.enter(0);
    for (int32_t k = 0; k < 4500; ++k) t.comb(1, 255);
    t.leave();
    return one_word_said_as(t);
}

// A dictionary at its limit of 16 phoneme ids per byte: one word said the
// same way 2 million times, 8 phonemes each, a terminal of 4 bits apiece.
Model repeated_pronunciations() {
    Tree t;
    t.enter(0);
    for (int32_t d = 0; d < 8; ++d) t.enter(1);
    for (int32_t k = 0; k < 2000000; ++k) {
        t.enter(0);
        t.word_ids.push_back(0);
        t.leave();
    }
    t.leave(9);
    return one_word_said_as(t);
}

// The words a, aa, aaa, ... 400 000 letters deep.
Model lexicon_comb() {
    Tree t;
    t.enter(0);
    t.comb('a', 400000);
    t.leave();
    Model m{2, raw_lexicon_block(t)};
    append(m.section, dict_block({"a"}, 1, {{{1}}}));
    append(m.section, chain_lm(1));
    return m;
}

// The same within the word limit: 770 combs of words of up to 254 letters,
// 195 000 words spelling 25 MB, each said as one phoneme.
Model lexicon_combs_within_limit() {
    std::vector<std::string> words;
    for (int32_t b = 0; b < 770; ++b) {
        std::string word = {static_cast<char>('b' + b / 26), static_cast<char>('a' + b % 26)};
        for (int32_t k = 0; k < 253; ++k, word += 'a') words.push_back(word);
    }
    Model m{2, lexicon_block(words)};
    append(m.section, dict_block(words, 1, std::vector<std::vector<std::vector<int32_t>>>(words.size(), {{1}})));
    append(m.section, chain_lm(1));
    return m;
}

// 100 000 words said alike, each a unigram.
Model homophones() {
    const std::vector<std::string> words = numbered(100000);
    std::vector<int32_t> word = {-1}, parent = {-1};
    for (int32_t w = 0; w < 100000; ++w) {
        word.push_back(w);
        parent.push_back(0);
    }
    Model m{4, lexicon_block(words)};
    append(m.section, dict_block(words, 3, std::vector<std::vector<std::vector<int32_t>>>(words.size(), {{1, 2, 3}})));
    append(m.section, lm_block(word, parent));
    return m;
}

// The chain a, a a, ... 40 000 deep, a word of its own after each whose
// shorter histories the model lacks: a model deeper than any that is read.
Model backoff_chain() {
    constexpr int32_t kDepth = 40000;
    std::vector<std::string> words = numbered(kDepth);  // below "a"
    words.emplace_back("a");
    const int32_t a = kDepth;
    // Pre-order, children ascending: under a^d, first its own word d - 1,
    // then a^(d+1).
    std::vector<int32_t> word = {-1}, parent = {-1};
    int32_t chain_node = 0;
    for (int32_t d = 1; d <= kDepth; ++d) {
        word.push_back(a);
        parent.push_back(chain_node);
        chain_node = static_cast<int32_t>(word.size()) - 1;
        word.push_back(d - 1);
        parent.push_back(chain_node);
    }
    std::vector<std::vector<std::vector<int32_t>>> prons(words.size(), {{2}});
    prons.back() = {{1}};
    Model m{3, lexicon_block(words)};
    append(m.section, dict_block(words, 2, prons));
    append(m.section, raw_lm_block(word, parent, 2, 1));
    return m;
}

// A word said with no phoneme after itself 440 000 deep, its word arcs
// weighing 2 and its back-off arcs -1: sound cycles, and a path of negative
// back-off arcs that Bellman-Ford would shorten by one arc a round; a model
// deeper than any that is read.
Model epsilon_chain() {
    Model m{2, lexicon_block({"a"})};
    append(m.section, dict_block({"a"}, 1, {{{}}}));
    append(m.section, chain_lm(440000, 2, -1));
    return m;
}

// A model file of the network and `m`'s section, written to a scratch path.
std::string write_model(const char *name, const Model &m) {
    std::mt19937 rng(3);
    const auto layer = [&](int32_t in, int32_t out) {
        nq_fc_param_t *p = nullptr;
        if (nq_fc_param_init(in, out, &p) != NQ_STATUS_SUCCESS) std::abort();
        for (int64_t k = 0; k < int64_t{in} * out; ++k) p->weights[k] = static_cast<int8_t>(int(rng() % 17) - 8);
        return p;
    };
    constexpr int32_t kCells = 4;
    nq_rnn_param_t forward = {layer(80, 3 * kCells), layer(kCells, 3 * kCells)};
    nq_rnn_param_t backward = {layer(80, 3 * kCells), layer(kCells, 3 * kCells)};
    nq_rnn_param_t *forward_list[] = {&forward};
    nq_rnn_param_t *backward_list[] = {&backward};
    nq_offline_token_classifier_param_t param = {1, forward_list, backward_list, layer(kCells, m.tokens),
                                                 NQ_LANGUAGE_EN};
    const std::string path = std::string(P_tmpdir) + "/nq_hostile_model_bench_" + name + ".bin";
    if (nq_offline_token_classifier_param_serialize(&param, "quintra", "1.0.0", 0, path.c_str()) != NQ_STATUS_SUCCESS) {
        std::abort();
    }
    for (nq_fc_param_t *p : {forward.input, forward.recurrent, backward.input, backward.recurrent, param.output}) {
        nq_fc_param_delete(p);
    }
    FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr || std::fwrite(m.section.data(), 1, m.section.size(), file) != m.section.size()) std::abort();
    std::fclose(file);
    return path;
}

const char *status_name(nq_status_t status) {
    switch (status) {
        case NQ_STATUS_SUCCESS:
            return "loaded";
        case NQ_STATUS_INVALID_ARGUMENT:
            return "refused (INVALID_ARGUMENT)";
        case NQ_STATUS_OUT_OF_MEMORY:
            return "OUT_OF_MEMORY";
        default:
            return "other status";
    }
}

void BM_CreateEngine(benchmark::State &state, const char *name, Model (*make)()) {
    const std::string path = write_model(name, make());
    // The pages that making the file used go back to the system, so that the
    // creation's allocations show in the peak instead of reusing them.
    malloc_trim(0);
    FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const double kilobytes = static_cast<double>(std::ftell(file)) / 1024.0;
    std::fclose(file);
    nq_status_t status = NQ_STATUS_SUCCESS;
    double peak = 0, before = 0, arcs = 0;
    for (auto _ : state) {
        before = nq_bench::resident_mb();
        const nq_bench::PeakMemory memory;
        nq_quintra_t *engine = nullptr;
        status = nq_quintra_init(path.c_str(), &engine);
        peak = memory.mb();
        if (engine != nullptr) arcs = nq_graph_num_arcs(engine->graph);
        nq_quintra_delete(engine);
    }
    std::remove(path.c_str());
    state.SetLabel(status_name(status));
    state.counters["file_KB"] = kilobytes;
    state.counters["peak_MB"] = peak - before;
    state.counters["arcs"] = arcs;
}

const struct {
    const char *name;
    Model (*make)();
} kShapes[] = {
    {"one_huge_pronunciation", one_huge_pronunciation},
    {"long_pronunciations_deep", long_pronunciations_deep},
    {"long_pronunciations_wide", long_pronunciations_wide},
    {"largest_graph_allowed", largest_graph_allowed},
    {"dictionary_combs", dictionary_combs},
    {"repeated_pronunciations", repeated_pronunciations},
    {"lexicon_comb", lexicon_comb},
    {"lexicon_combs_within_limit", lexicon_combs_within_limit},
    {"homophones", homophones},
    {"backoff_chain", backoff_chain},
    {"epsilon_chain", epsilon_chain},
};

const bool kRegistered = [] {
    for (const auto &shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_CreateEngine/") + shape.name).c_str(), BM_CreateEngine,
                                     shape.name, shape.make)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    return true;
}();

}  // namespace
