#include "search/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "lm/block.h"
#include "lm/dict.h"
#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/owned.h"

namespace {

// The most states or arcs a graph may have: their widths, one bit more than
// the largest index needs, then stay within the 31 bits of a packed field.
constexpr int64_t kMaxCount = int64_t{1} << 30;

// Every arc is a phoneme arc or the word arc of a pronunciation of a word
// that follows some language-model state, or the back-off arc of that
// word's state; the arcs and the inner states that the build will make are
// bounded (bound_graph), and counted exactly (count_graph) where the bound
// passes a limit, before anything is allocated for them. A section may ask
// for at most this many arcs per byte: the realistic benchmark model makes
// 1.9, 3.5 with 3.7 pronunciations a word, every bigram of 600 words each
// said as 26 phonemes that no other shares 11; the builder holds about 25
// bytes per arc at its peak, so a file of 1 MB needs no more than about
// 320 MB.
constexpr int64_t kArcsPerSectionByte = 12;
// What any section may ask for, however small.
constexpr int64_t kMinArcBudget = int64_t{1} << 16;

// Header bytes that each block reader reads before it knows its total.
constexpr size_t kLexiconHeader = 8;
constexpr size_t kDictHeader = 20;
constexpr size_t kMgramHeader = 16;

// The graph under construction; exists only inside nq_graph_load.
struct nq_graph_builder_t {
    nq_lexicon_t *lexicon;  // handed on to the graph
    int32_t phoneme_set_size;
    int32_t state_capacity;
    int32_t num_states;
    uint8_t *state_final;
    int32_t *state_first_arc;  // -1: no arc
    int32_t arc_capacity;
    int32_t num_arcs;
    int32_t *arc_input;
    int32_t *arc_output;  // word id, -1 for none
    int8_t *arc_weight;
    int32_t *arc_target;  // -1 until set
    int32_t *arc_next;    // -1: last arc of its state
    // The language-model states in the order they got their first arc (for
    // the packed numbering); room for all of them.
    int32_t *lm_by_first_arc;
    int32_t lm_with_arcs;
};

void builder_delete(nq_graph_builder_t *b) {
    if (b == nullptr) return;
    std::free(b->state_final);
    std::free(b->state_first_arc);
    std::free(b->arc_input);
    std::free(b->arc_output);
    std::free(b->arc_weight);
    std::free(b->arc_target);
    std::free(b->arc_next);
    std::free(b->lm_by_first_arc);
    nq_lexicon_delete(b->lexicon);
    std::free(b);
}

using Builder = nq::Owned<nq_graph_builder_t, builder_delete>;
using Graph = nq::Owned<nq_graph_t, nq_graph_delete>;
using Lexicon = nq::Owned<nq_lexicon_t, nq_lexicon_delete>;
using Dict = nq::Owned<nq_dict_t, nq_dict_delete>;
using Mgram = nq::Owned<nq_mgram_t, nq_mgram_delete>;

int8_t saturate(int32_t v) { return static_cast<int8_t>(v >= 127 ? 127 : v <= -128 ? -128 : v); }

// Grows one builder array to `capacity` entries; on failure the old array
// stays, so the builder remains whole for its delete.
template <class T>
bool grow(T **array, int64_t capacity) {
    void *grown = std::realloc(*array, static_cast<size_t>(capacity) * sizeof(T));
    if (grown == nullptr) return false;
    *array = static_cast<T *>(grown);
    return true;
}

// The doubled capacity, held to kMaxCount; false when `used` has reached it.
bool next_capacity(int32_t capacity, int32_t used, int64_t *next) {
    if (used >= kMaxCount) return false;
    *next = std::min<int64_t>(2 * static_cast<int64_t>(capacity), kMaxCount);
    return true;
}

// Takes the lexicon over once the record exists.
nq_status_t builder_init(Lexicon *lexicon, int32_t phoneme_set_size, int32_t m, Builder *out) {
    Builder b(static_cast<nq_graph_builder_t *>(std::calloc(1, sizeof(nq_graph_builder_t))));
    if (!b) return NQ_STATUS_OUT_OF_MEMORY;
    b->lexicon = lexicon->release();
    *out = std::move(b);
    nq_graph_builder_t *g = out->get();
    if (m > kMaxCount) return NQ_STATUS_INVALID_ARGUMENT;
    g->phoneme_set_size = phoneme_set_size;
    g->state_capacity = m;
    g->num_states = m;
    g->arc_capacity = m;
    const auto n = static_cast<size_t>(m);
    g->state_final = static_cast<uint8_t *>(std::malloc(n));
    g->state_first_arc = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    g->arc_input = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    g->arc_output = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    g->arc_weight = static_cast<int8_t *>(std::malloc(n));
    g->arc_target = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    g->arc_next = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    g->lm_by_first_arc = static_cast<int32_t *>(std::malloc(n * sizeof(int32_t)));
    if (!g->state_final || !g->state_first_arc || !g->arc_input || !g->arc_output || !g->arc_weight || !g->arc_target ||
        !g->arc_next || !g->lm_by_first_arc) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    std::memset(g->state_final, 1, n);
    for (size_t s = 0; s < n; ++s) g->state_first_arc[s] = -1;
    return NQ_STATUS_SUCCESS;
}

// A new inner state (not final, no arcs).
nq_status_t add_state(nq_graph_builder_t *b, int32_t *state) {
    if (b->num_states == b->state_capacity) {
        int64_t capacity = 0;
        if (!next_capacity(b->state_capacity, b->num_states, &capacity)) return NQ_STATUS_INVALID_ARGUMENT;
        if (!grow(&b->state_final, capacity) || !grow(&b->state_first_arc, capacity)) {
            return NQ_STATUS_OUT_OF_MEMORY;
        }
        b->state_capacity = static_cast<int32_t>(capacity);
    }
    *state = b->num_states++;
    b->state_final[*state] = 0;
    b->state_first_arc[*state] = -1;
    return NQ_STATUS_SUCCESS;
}

// Appends an arc (weight 0, no target) to the list of `source`, after its
// last arc `last` (-1 when the list is empty).
nq_status_t append_arc(nq_graph_builder_t *b, int32_t source, int32_t last, int32_t input, int32_t output,
                       int32_t *arc) {
    if (b->num_arcs == b->arc_capacity) {
        int64_t capacity = 0;
        if (!next_capacity(b->arc_capacity, b->num_arcs, &capacity)) return NQ_STATUS_INVALID_ARGUMENT;
        if (!grow(&b->arc_input, capacity) || !grow(&b->arc_output, capacity) || !grow(&b->arc_weight, capacity) ||
            !grow(&b->arc_target, capacity) || !grow(&b->arc_next, capacity)) {
            return NQ_STATUS_OUT_OF_MEMORY;
        }
        b->arc_capacity = static_cast<int32_t>(capacity);
    }
    const int32_t a = b->num_arcs++;
    b->arc_input[a] = input;
    b->arc_output[a] = output;
    b->arc_weight[a] = 0;
    b->arc_target[a] = -1;
    b->arc_next[a] = -1;
    if (last >= 0) {
        b->arc_next[last] = a;
    } else {
        b->state_first_arc[source] = a;
        if (b->state_final[source]) b->lm_by_first_arc[b->lm_with_arcs++] = source;
    }
    *arc = a;
    return NQ_STATUS_SUCCESS;
}

// Lists up to this long are walked; longer ones are looked up in LongLists.
// Nearly every list is short: at most one arc per phoneme, and few of them.
constexpr int32_t kShortList = 16;

// The phoneme arcs of the long lists, keyed by state and phoneme, and each
// long list's last arc, so that neither finding an arc nor appending one
// walks a long list: N words that sound alike end in N word arcs from one
// state, and a large phoneme set lets a state have as many phoneme arcs,
// which walking would make cost N^2 / 2. A list goes in once a walk finds it
// longer than kShortList, and each arc appended to it afterwards goes in too.
//
// Only the expansion of one language-model state adds to a list, so each
// expansion starts a new generation, in which the older slots count as empty:
// the index holds no more than the largest expansion's long lists. The hash
// is seeded per load, so that no file can be made to pile its keys up.
class LongLists {
  public:
    static constexpr int32_t kLast = -1;  // the key of a list's last arc; phonemes are 1 or more

    LongLists() {
        seed_ = nq::hash_seed(this);
    }

    void next_generation() {
        ++generation_;
        used_ = 0;
    }

    // The arc stored for (state, key), -1 when there is none.
    int32_t find(int32_t state, int32_t key) const {
        if (slots_.empty()) return -1;
        for (size_t i = home(state, key);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot &slot = slots_[i];
            if (slot.generation != generation_) return -1;
            if (slot.state == state && slot.key == key) return slot.arc;
        }
    }

    // Stores or replaces the arc of (state, key); throws std::bad_alloc.
    void put(int32_t state, int32_t key, int32_t arc) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        for (size_t i = home(state, key);; i = (i + 1) & (slots_.size() - 1)) {
            Slot &slot = slots_[i];
            if (slot.generation != generation_) {
                slot = {state, key, arc, generation_};
                ++used_;
                return;
            }
            if (slot.state == state && slot.key == key) {
                slot.arc = arc;
                return;
            }
        }
    }

  private:
    struct Slot {
        int32_t state, key, arc;
        uint32_t generation;  // the slot is empty unless this is the current one
    };

    size_t home(int32_t state, int32_t key) const {
        const uint64_t k = static_cast<uint64_t>(static_cast<uint32_t>(state)) << 32 | static_cast<uint32_t>(key);
        return static_cast<size_t>(nq::mix64(k ^ seed_)) & (slots_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{0, 0, 0, 0});
        old.swap(slots_);
        used_ = 0;
        for (const Slot &slot : old) {
            if (slot.generation == generation_) put(slot.state, slot.key, slot.arc);
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    uint32_t generation_ = 1;  // expansions number fewer than 2^31
    uint64_t seed_ = 0;
};

// Puts the list of `source` into the index unless it is there already; gives
// its last arc.
int32_t index_list(const nq_graph_builder_t *b, LongLists *lists, int32_t source) {
    int32_t last = lists->find(source, LongLists::kLast);
    if (last >= 0) return last;
    for (int32_t a = b->state_first_arc[source]; a >= 0; a = b->arc_next[a]) {
        if (b->arc_input[a] > 0 && b->arc_output[a] < 0) lists->put(source, b->arc_input[a], a);
        last = a;
    }
    lists->put(source, LongLists::kLast, last);
    return last;
}

// Finds the arc of `source` with this input and output, or appends one
// (weight 0, no target) at the end of the list. In a long list only phoneme
// arcs are looked for: the build never asks again for a word arc that it
// made, since the distinct pronunciations of a word end in distinct states,
// nor for a back-off arc, which is the first arc of a short list.
nq_status_t find_or_add_arc(nq_graph_builder_t *b, LongLists *lists, int32_t source, int32_t input, int32_t output,
                            int32_t *arc) {
    int32_t last = -1;
    int32_t a = b->state_first_arc[source];
    for (int32_t walked = 0; a >= 0 && walked < kShortList; ++walked, a = b->arc_next[a]) {
        if (b->arc_input[a] == input && b->arc_output[a] == output) {
            *arc = a;
            return NQ_STATUS_SUCCESS;
        }
        last = a;
    }
    const bool long_list = a >= 0;
    if (long_list) {
        last = index_list(b, lists, source);
        const int32_t found = output < 0 ? lists->find(source, input) : -1;
        if (found >= 0) {
            *arc = found;
            return NQ_STATUS_SUCCESS;
        }
    }
    const nq_status_t status = append_arc(b, source, last, input, output, arc);
    if (status != NQ_STATUS_SUCCESS || !long_list) return status;
    if (output < 0) lists->put(source, input, *arc);
    lists->put(source, LongLists::kLast, *arc);
    return NQ_STATUS_SUCCESS;
}

// The child of `node` whose word is w, -1 when there is none.
int32_t child_with_word(const nq_mgram_t *lm, int32_t node, int32_t w) {
    const int32_t *run = nq_mgram_children(lm, node);
    int32_t lo = 0;
    int32_t hi = nq_mgram_num_children(lm, node) - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t v = nq_mgram_word(lm, run[mid]);
        if (v == w) return run[mid];
        if (v > w) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return -1;
}

// The back-off state of every language-model state: the node of the longest
// proper suffix of its history that the model holds. A pruned model may lack
// even the last word's unigram; the empty history, the root, is then the
// longest suffix it holds.
//
// The proper suffixes of a history h that the model holds are, longest first,
// the chain of back-off states from h's node down to the root; so the
// back-off state of h.w is the child for w of the first state on the chain
// from h's own back-off state that has one. Nodes are taken level by level,
// so every chain is known before it is followed. The chain below a node is
// shorter than the node is deep, so no walk takes more steps than the
// model's order, which its reader holds to 32.
nq_status_t backoff_states(const nq_mgram_t *lm, int32_t words, std::vector<int32_t> *backoff_of) {
    try {
        const int32_t m = nq_mgram_size(lm);
        backoff_of->assign(static_cast<size_t>(m), 0);
        // Most chains end at the root, whose run of children is the longest:
        // its children by word id, -1 for a word without a unigram.
        std::vector<int32_t> unigram(static_cast<size_t>(words), -1);
        for (int32_t k = 0; k < nq_mgram_num_children(lm, 0); ++k) {
            const int32_t c = nq_mgram_children(lm, 0)[k];
            unigram[static_cast<size_t>(nq_mgram_word(lm, c))] = c;
        }
        std::vector<int32_t> level = {0}, next;
        for (int32_t depth = 0; !level.empty(); ++depth) {
            next.clear();
            for (int32_t s : level) {
                const int32_t count = nq_mgram_num_children(lm, s);
                const int32_t *children = nq_mgram_children(lm, s);
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t c = children[k];
                    next.push_back(c);
                    if (depth == 0) continue;  // a unigram backs off to the root
                    const int32_t w = nq_mgram_word(lm, c);
                    int32_t target = -1;
                    for (int32_t g = (*backoff_of)[s]; target < 0; g = (*backoff_of)[g]) {
                        if (g == 0) {
                            target = unigram[static_cast<size_t>(w)];
                            break;
                        }
                        target = child_with_word(lm, g, w);
                    }
                    (*backoff_of)[c] = std::max(target, 0);
                }
            }
            level.swap(next);
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    return NQ_STATUS_SUCCESS;
}

// What the build needs to know of the dictionary beforehand, and what lets
// the graph's arcs and states be counted exactly before anything is
// allocated for them.
//
// A pronunciation that repeats an earlier one of its word would find every
// arc that its twin made and change nothing, so the build walks only each
// word's distinct ones, and never looks at a repeat.
//
// The expansion of a language-model state puts the distinct pronunciations
// of all its successors into one prefix tree: one phoneme arc, and the inner
// state at its end, per distinct non-empty prefix among them, however the
// words' order interleaves them; then one word arc per pronunciation, and
// each successor's back-off arc once when its word has a pronunciation. The
// prefixes are counted on the spoken tree, the prefix tree of the whole
// dictionary, whose nodes are all the distinct non-empty prefixes that its
// pronunciations have: a state's own tree is the union of the paths from its
// successors' pronunciations up to the root, so marking each path on the way
// up, until a node that the state has marked already, meets each of its
// nodes once. A word's pronunciations appear here once each, the ends of
// their paths; a state with a single successor takes that word's own count.
struct SpokenNode {
    int32_t parent;  // -1 under the root, which stands for the empty prefix
    uint32_t mark;   // the last pass that met the node; 0 for none
};

struct Spoken {
    std::vector<int32_t> first_end;     // per word and one more: its run of `ends` and `distinct`
    std::vector<int32_t> ends;          // per distinct pronunciation: its node, -1 when empty
    std::vector<int32_t> distinct;      // per distinct pronunciation: its index among its word's
    std::vector<int64_t> own;           // per word: the nodes of its own pronunciations' tree
    std::vector<SpokenNode> tree;
    uint32_t passes = 0;                // marks handed out so far
};

// Marks the path from `node` up to the root for `pass`; gives how many of its
// nodes the pass had not met yet.
int64_t mark_path(std::vector<SpokenNode> *tree, int32_t node, uint32_t pass) {
    int64_t fresh = 0;
    for (; node >= 0; node = (*tree)[static_cast<size_t>(node)].parent) {
        SpokenNode &n = (*tree)[static_cast<size_t>(node)];
        if (n.mark == pass) break;
        n.mark = pass;
        ++fresh;
    }
    return fresh;
}

nq_status_t survey(const nq_dict_t *dict, int32_t words, Spoken *out) {
    try {
        const int32_t prons = dict->word_first_pron[words];
        const auto spoken = [dict](int32_t k) {
            return std::pair{dict->pron_start[k + 1] - dict->pron_start[k], dict->phones + dict->pron_start[k]};
        };
        std::vector<int32_t> owner(static_cast<size_t>(prons));
        for (int32_t w = 0; w < words; ++w) {
            for (int32_t k = dict->word_first_pron[w]; k < dict->word_first_pron[w + 1]; ++k) {
                owner[static_cast<size_t>(k)] = w;
            }
        }
        // In lexicographic order every group of pronunciations that begin
        // alike lies together, which is all that naming the tree's nodes in
        // one walk needs; equal ones stay in the dictionary's order, so that
        // the first of each word's group is its earliest. The sort compares
        // keys that hold as many first phonemes as fit in 64 bits (0 past
        // the end, below every id) and looks at the rest only on a tie.
        int32_t bits = 1;
        while (bits < 31 && (int64_t{1} << bits) <= dict->phoneme_set_size) ++bits;
        const int32_t in_key = 64 / bits;
        struct Sorted {
            uint64_t key;
            int32_t pron;
        };
        std::vector<Sorted> order(static_cast<size_t>(prons));
        for (int32_t k = 0; k < prons; ++k) {
            const auto [n, phones] = spoken(k);
            uint64_t key = 0;
            for (int32_t j = 0; j < in_key; ++j) {
                key = key << bits | (j < n ? static_cast<uint32_t>(phones[j]) : 0u);
            }
            order[static_cast<size_t>(k)] = {key, k};
        }
        std::sort(order.begin(), order.end(), [&](const Sorted &x, const Sorted &y) {
            if (x.key != y.key) return x.key < y.key;
            const auto [nx, px] = spoken(x.pron);
            const auto [ny, py] = spoken(y.pron);
            for (int32_t j = in_key; j < nx && j < ny; ++j) {
                if (px[j] != py[j]) return px[j] < py[j];
            }
            return nx != ny ? nx < ny : x.pron < y.pron;
        });
        std::vector<uint8_t> repeat(static_cast<size_t>(prons), 0);
        out->tree.clear();
        // The path of the previous pronunciation in that order; each one
        // takes over the nodes of the prefix it shares with it.
        std::vector<int32_t> end_of(static_cast<size_t>(prons), -1);
        std::vector<int32_t> path;
        int32_t previous = -1;
        for (const Sorted &sorted : order) {
            const int32_t k = sorted.pron;
            const auto [n, phones] = spoken(k);
            int32_t shared = 0;
            if (previous >= 0) {
                const auto [np, pp] = spoken(previous);
                while (shared < n && shared < np && phones[shared] == pp[shared]) ++shared;
                if (shared == n && n == np && owner[static_cast<size_t>(k)] == owner[static_cast<size_t>(previous)]) {
                    repeat[static_cast<size_t>(k)] = 1;
                    continue;
                }
            }
            if (static_cast<size_t>(n) > path.size()) path.resize(static_cast<size_t>(n));
            for (int32_t j = shared; j < n; ++j) {
                path[static_cast<size_t>(j)] = static_cast<int32_t>(out->tree.size());
                out->tree.push_back({j > 0 ? path[static_cast<size_t>(j) - 1] : -1, 0});
            }
            end_of[static_cast<size_t>(k)] = n > 0 ? path[static_cast<size_t>(n) - 1] : -1;
            previous = k;
        }
        order = {};
        owner = {};
        // The ends of the distinct pronunciations, word by word, in place,
        // and which of its word's each is: the build walks those alone, so
        // that a pronunciation repeated a million times costs it nothing
        // under each state that the word follows.
        out->first_end.assign(static_cast<size_t>(words) + 1, 0);
        out->own.assign(static_cast<size_t>(words), 0);
        out->distinct.clear();
        size_t kept = 0;
        for (int32_t w = 0; w < words; ++w) {
            for (int32_t k = dict->word_first_pron[w]; k < dict->word_first_pron[w + 1]; ++k) {
                if (repeat[static_cast<size_t>(k)]) continue;
                end_of[kept++] = end_of[static_cast<size_t>(k)];
                out->distinct.push_back(k - dict->word_first_pron[w]);
            }
            out->first_end[static_cast<size_t>(w) + 1] = static_cast<int32_t>(kept);
            const uint32_t pass = ++out->passes;
            for (size_t e = static_cast<size_t>(out->first_end[static_cast<size_t>(w)]); e < kept; ++e) {
                out->own[static_cast<size_t>(w)] += mark_path(&out->tree, end_of[e], pass);
            }
        }
        end_of.resize(kept);
        out->ends = std::move(end_of);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    return NQ_STATUS_SUCCESS;
}

// The arcs that a successor whose word is w adds to its state's graph when
// `phones` of its prefixes are new in the state's tree: one phoneme arc each,
// a word arc per distinct pronunciation, and its back-off arc when it has one.
int64_t successor_arcs(const Spoken &spoken, size_t w, int64_t phones) {
    const int32_t distinct = spoken.first_end[w + 1] - spoken.first_end[w];
    return phones + distinct + (distinct > 0 ? 1 : 0);
}

// The arcs and the states, language-model states included, that expand()
// makes, counted as it makes them, state by state and successor by
// successor; the count stops as soon as the arcs pass `arc_limit` or the
// states kMaxCount. Each successor's pronunciations are counted once, and a
// pass meets each node of a state's tree once, so the work is at most the
// arcs counted.
void count_graph(const nq_mgram_t *lm, Spoken *spoken, int64_t arc_limit, int64_t *arcs, int64_t *states) {
    *arcs = 0;
    *states = nq_mgram_size(lm);
    for (int32_t s = 0; s < nq_mgram_size(lm) && *arcs <= arc_limit && *states <= kMaxCount; ++s) {
        const int32_t count = nq_mgram_num_children(lm, s);
        const int32_t *children = nq_mgram_children(lm, s);
        const uint32_t pass = count > 1 ? ++spoken->passes : 0;
        for (int32_t k = 0; k < count && *arcs <= arc_limit && *states <= kMaxCount; ++k) {
            const auto w = static_cast<size_t>(nq_mgram_word(lm, children[k]));
            const int32_t first = spoken->first_end[w];
            const int32_t distinct = spoken->first_end[w + 1] - first;
            int64_t phones = 0;
            if (count == 1) {
                phones = spoken->own[w];
            } else {
                for (int32_t e = first; e < first + distinct; ++e) {
                    phones += mark_path(&spoken->tree, spoken->ends[static_cast<size_t>(e)], pass);
                }
            }
            *arcs += successor_arcs(*spoken, w, phones);
            *states += phones;
        }
    }
}

// At least what count_graph counts, from one pass over the language-model
// states: each successor's own tree taken whole, as if its state's tree
// shared none of it with the other successors': 1.05 to 1.09 times the
// exact count on the realistic benchmark models, so that only a section
// near a limit needs the exact count.
void bound_graph(const nq_mgram_t *lm, const Spoken &spoken, int64_t *arcs, int64_t *states) {
    const int32_t m = nq_mgram_size(lm);
    int64_t a = 0;
    int64_t s = m;
    // Every state but the root is the successor of exactly one state.
    for (int32_t c = 1; c < m; ++c) {
        const auto w = static_cast<size_t>(nq_mgram_word(lm, c));
        a += successor_arcs(spoken, w, spoken.own[w]);
        s += spoken.own[w];
    }
    *arcs = a;
    *states = s;
}

// The most arcs that a section of this size may ask for.
int64_t arc_budget(size_t section_bytes) {
    // Sections beyond 2^40 bytes do not exist; the clamp keeps the product in range.
    const auto bytes = static_cast<int64_t>(std::min<size_t>(section_bytes, size_t{1} << 40));
    return std::min(std::max(kMinArcBudget, kArcsPerSectionByte * bytes), kMaxCount);
}

// INVALID_ARGUMENT when the arcs that the expansion will make are more than
// the section's budget or than a graph may hold, or its states more than a
// graph may hold. Decided before the builder allocates anything: a section
// large enough for a budget past kMaxCount would otherwise grow the
// builder's arrays to many gigabytes before the build found out. The bound
// settles most sections in a fraction of the exact count's time; the exact
// count decides the others.
nq_status_t check_budget(const nq_mgram_t *lm, Spoken *spoken, size_t section_bytes) {
    const int64_t budget = arc_budget(section_bytes);
    int64_t arcs = 0;
    int64_t states = 0;
    bound_graph(lm, *spoken, &arcs, &states);
    if (arcs <= budget && states <= kMaxCount) return NQ_STATUS_SUCCESS;
    count_graph(lm, spoken, budget, &arcs, &states);
    return arcs > budget || states > kMaxCount ? NQ_STATUS_INVALID_ARGUMENT : NQ_STATUS_SUCCESS;
}

// The path of the pronunciation last put into the current prefix tree:
// `phones` and the state reached after each (path[j] after phones[j]). The
// next pronunciation follows the phonemes it shares with that one without
// looking through arc lists: there is exactly one arc per phoneme out of a
// state, and it was found or made the first time.
struct LastPath {
    const int32_t *phones = nullptr;
    int32_t length = 0;
    std::vector<int32_t> path;
};

// What one expansion carries over to the next: the back-off state of every
// language-model state, the distinct pronunciations of each word, the last
// pronunciation's path and the index of long lists.
struct Expansion {
    std::vector<int32_t> backoff_of;
    const int32_t *first_distinct;  // per word and one more: its run of `distinct`
    const int32_t *distinct;        // the distinct pronunciations of each word, ascending
    LastPath last;
    LongLists lists;
};

// First pass over the children of language-model state s: the prefix tree of
// their pronunciations hanging off s, a word arc at the end of each, and each
// child's back-off arc.
nq_status_t expand_children(nq_graph_builder_t *b, const nq_mgram_t *lm, const nq_dict_t *dict, int32_t s,
                            Expansion *e) {
    const int32_t count = nq_mgram_num_children(lm, s);
    const int32_t *children = nq_mgram_children(lm, s);
    LastPath *last = &e->last;
    LongLists *lists = &e->lists;
    last->length = 0;
    lists->next_generation();
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = children[k];
        const int32_t w = nq_mgram_word(lm, c);
        for (int32_t d = e->first_distinct[w]; d < e->first_distinct[w + 1]; ++d) {
            const int32_t i = e->distinct[d];
            int32_t length = 0;
            const int32_t *phones = nullptr;
            nq_dict_pronunciation(dict, w, i, &length, &phones);
            if (static_cast<size_t>(length) > last->path.size()) last->path.resize(static_cast<size_t>(length));
            int32_t j = 0;
            while (j < length && j < last->length && phones[j] == last->phones[j]) ++j;
            int32_t q = j > 0 ? last->path[static_cast<size_t>(j) - 1] : s;
            int32_t arc = -1;
            for (; j < length; ++j) {
                nq_status_t status = find_or_add_arc(b, lists, q, phones[j], -1, &arc);
                if (status != NQ_STATUS_SUCCESS) return status;
                b->arc_weight[arc] = 0;
                if (b->arc_target[arc] < 0) {
                    int32_t inner = 0;
                    status = add_state(b, &inner);
                    if (status != NQ_STATUS_SUCCESS) return status;
                    b->arc_target[arc] = inner;
                }
                q = b->arc_target[arc];
                last->path[static_cast<size_t>(j)] = q;
            }
            last->phones = phones;
            last->length = length;
            nq_status_t status = find_or_add_arc(b, lists, q, 0, w, &arc);
            if (status != NQ_STATUS_SUCCESS) return status;
            b->arc_weight[arc] = nq_mgram_forward(lm, c);
            b->arc_target[arc] = c;
            status = find_or_add_arc(b, lists, c, 0, -1, &arc);
            if (status != NQ_STATUS_SUCCESS) return status;
            b->arc_weight[arc] = nq_mgram_backoff(lm, c);
            b->arc_target[arc] = e->backoff_of[static_cast<size_t>(c)];
        }
    }
    return NQ_STATUS_SUCCESS;
}

// Expands every language-model state, depth first from the root in child
// order, each state's children before its grandchildren: the order that
// numbers the inner states and the arcs. Each word's distinct pronunciations
// are its run first_distinct[w] .. first_distinct[w + 1] of `distinct`.
nq_status_t expand(nq_graph_builder_t *b, const nq_mgram_t *lm, const nq_dict_t *dict,
                   const int32_t *first_distinct, const int32_t *distinct) {
    struct Frame {
        int32_t state;
        int32_t next_child;
    };
    try {
        Expansion e;
        e.first_distinct = first_distinct;
        e.distinct = distinct;
        nq_status_t status = backoff_states(lm, nq_lexicon_size(b->lexicon), &e.backoff_of);
        if (status != NQ_STATUS_SUCCESS) return status;
        status = expand_children(b, lm, dict, 0, &e);
        if (status != NQ_STATUS_SUCCESS) return status;
        std::vector<Frame> stack = {{0, 0}};
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next_child == nq_mgram_num_children(lm, top.state)) {
                stack.pop_back();
                continue;
            }
            const int32_t c = nq_mgram_children(lm, top.state)[top.next_child++];
            if (nq_mgram_num_children(lm, c) == 0) continue;
            status = expand_children(b, lm, dict, c, &e);
            if (status != NQ_STATUS_SUCCESS) return status;
            stack.push_back({c, 0});
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    return NQ_STATUS_SUCCESS;
}

// Empty pronunciations give word arcs with input 0 between language-model
// states, from a state up to its child; with the back-off arcs, which lead
// down to shorter histories, they close cycles of epsilon arcs (the root, a
// word said with no phoneme, that word's back-off to the root). The search's
// closure goes round such a cycle for as long as a turn makes a token
// cheaper: without end when the cycle's weight is negative, and also when it
// is zero, since the weight scale's rounding can make a turn of weight zero
// cheaper by a unit in the last place, turn after turn. So a graph with an
// epsilon cycle of weight zero or less is refused.
//
// The cycles are looked for on a small graph: its nodes are the states with
// an arc of an empty pronunciation; its edges stand for an arc of an empty
// pronunciation followed by back-off arcs down to the first such state, or
// for a state's back-off arcs down to the next such state. A cycle's weight
// W is an integer and it has at most n edges (n nodes), so W <= 0 exactly
// when K*W - (its edge count) < 0 with K = n + 1: a negative cycle under the
// weights K*w - 1, which Bellman-Ford finds.
nq_status_t check_epsilon_cycles(const nq_graph_builder_t *b, int32_t language_model_states) {
    constexpr int32_t kUnknown = -2;
    constexpr int32_t kNone = -1;
    // Enough work for every model whose cycles are sound; a model made to
    // take longer is refused instead of stalling the load.
    constexpr int64_t kRelaxationBudget = int64_t{1} << 28;
    struct Edge {
        int32_t from, to;
        int64_t weight;
    };
    try {
        const auto m = static_cast<size_t>(language_model_states);
        std::vector<int32_t> node(m, kNone);  // small-graph node of a state
        std::vector<Edge> up;                 // from, to are states here
        int32_t n = 0;
        for (int32_t s = 0; s < language_model_states; ++s) {
            for (int32_t a = b->state_first_arc[s]; a >= 0; a = b->arc_next[a]) {
                if (b->arc_input[a] != 0 || b->arc_output[a] < 0) continue;
                up.push_back({s, b->arc_target[a], b->arc_weight[a]});
                if (node[s] == kNone) node[s] = n++;
            }
        }
        if (n == 0) return NQ_STATUS_SUCCESS;

        // below[x]: the first small-graph state under x along its back-off
        // arcs (kNone when the chain ends first), at cost below_cost[x].
        std::vector<int32_t> below(m, kUnknown);
        std::vector<int64_t> below_cost(m, 0);
        std::vector<int32_t> chain;
        const auto resolve = [&](int32_t x) {
            chain.push_back(x);
            while (!chain.empty()) {
                const int32_t y = chain.back();
                const int32_t a = b->state_first_arc[y];
                // A state's back-off arc, when it has one, is first in its list.
                const bool backs_off = y != 0 && a >= 0 && b->arc_input[a] == 0 && b->arc_output[a] < 0;
                if (!backs_off) {
                    below[y] = kNone;
                } else {
                    const int32_t t = b->arc_target[a];
                    if (node[t] != kNone) {
                        below[y] = t;
                        below_cost[y] = b->arc_weight[a];
                    } else if (below[t] == kUnknown) {
                        chain.push_back(t);
                        continue;
                    } else {
                        below[y] = below[t];
                        below_cost[y] = b->arc_weight[a] + below_cost[t];
                    }
                }
                chain.pop_back();
            }
        };
        std::vector<Edge> edges;
        const auto add_edge_down = [&](int32_t from, int32_t x, int64_t cost) {
            if (below[x] == kUnknown) resolve(x);
            if (below[x] != kNone) edges.push_back({from, node[below[x]], cost + below_cost[x]});
        };
        for (const Edge &e : up) {
            if (node[e.to] != kNone) {
                edges.push_back({node[e.from], node[e.to], e.weight});
            } else {
                add_edge_down(node[e.from], e.to, e.weight);
            }
        }
        for (int32_t s = 0; s < language_model_states; ++s) {
            if (node[s] != kNone) add_edge_down(node[s], s, 0);
        }

        const __int128 k = static_cast<__int128>(n) + 1;
        std::vector<__int128> distance(static_cast<size_t>(n), 0);
        int64_t work = 0;
        for (int32_t round = 0; round <= n; ++round) {
            bool changed = false;
            for (const Edge &e : edges) {
                const __int128 d = distance[e.from] + k * e.weight - 1;
                if (d < distance[e.to]) {
                    distance[e.to] = d;
                    changed = true;
                }
            }
            if (!changed) return NQ_STATUS_SUCCESS;
            work += static_cast<int64_t>(edges.size());
            if (work > kRelaxationBudget) return NQ_STATUS_INVALID_ARGUMENT;
        }
        return NQ_STATUS_INVALID_ARGUMENT;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

// Moves every inner state's cheapest word cost onto the arc that enters it.
// Pushing changes only the arcs of one language-model state's prefix tree
// (the arcs into it and inside it, down to its word arcs), and leaves the
// weight of a word arc into a language-model state as it is, so the trees
// are pushed one by one: the root's, through every arc of the root, then
// each tree whose language-model state a pushed word arc enters, once. The
// root's own word arcs (of words said with no phoneme) enter trees too; the
// other states' do not. The stack then holds a path of one tree, no longer
// than a pronunciation, where following word arcs from tree to tree would
// hold a path through the whole chain of trees that a deep model links.
// The final states are exactly the language-model states, the first M, so a
// state's index says whether it is final.
nq_status_t push_weights(nq_graph_builder_t *b, int32_t language_model_states) {
    struct Frame {
        int32_t arc;     // the arc being pushed, into an inner state
        int32_t cursor;  // the last arc of its target taken, -1 before the first
        int8_t least;    // the least weight returned so far
    };
    const auto is_lm = [language_model_states](int32_t state) { return state < language_model_states; };
    try {
        std::vector<uint8_t> queued(static_cast<size_t>(language_model_states), 0);
        std::vector<int32_t> trees = {0};
        queued[0] = 1;
        const auto enter = [&](int32_t state) {
            if (b->state_first_arc[state] < 0 || queued[static_cast<size_t>(state)]) return;
            queued[static_cast<size_t>(state)] = 1;
            trees.push_back(state);
        };
        std::vector<Frame> stack;
        for (size_t next = 0; next < trees.size(); ++next) {
            const int32_t top = trees[next];
            for (int32_t top_arc = b->state_first_arc[top]; top_arc >= 0; top_arc = b->arc_next[top_arc]) {
                if (is_lm(b->arc_target[top_arc])) {
                    if (top == 0) enter(b->arc_target[top_arc]);
                    continue;
                }
                stack.push_back({top_arc, -1, 127});
                while (!stack.empty()) {
                    Frame &f = stack.back();
                    const int32_t t = b->arc_target[f.arc];
                    const int32_t g = f.cursor < 0 ? b->state_first_arc[t] : b->arc_next[f.cursor];
                    if (g >= 0) {
                        f.cursor = g;
                        if (!is_lm(b->arc_target[g])) {
                            stack.push_back({g, -1, 127});
                            continue;
                        }
                        // A word arc keeps its weight; its state's tree waits its turn.
                        enter(b->arc_target[g]);
                        if (b->arc_weight[g] < f.least) f.least = b->arc_weight[g];
                        continue;
                    }
                    if (b->state_first_arc[t] < 0) {
                        b->arc_weight[f.arc] = saturate(b->arc_weight[f.arc] + 127);
                    } else {
                        for (int32_t a = b->state_first_arc[t]; a >= 0; a = b->arc_next[a]) {
                            b->arc_weight[a] = saturate(b->arc_weight[a] - f.least);
                        }
                        b->arc_weight[f.arc] = saturate(b->arc_weight[f.arc] + f.least);
                    }
                    const int8_t result = b->arc_weight[f.arc];
                    stack.pop_back();
                    if (!stack.empty() && result < stack.back().least) stack.back().least = result;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    return NQ_STATUS_SUCCESS;
}

// Width of a packed field for values up to `count` (the caller's formula).
int32_t width(double bits) { return static_cast<int32_t>(bits); }

template <class Value>
nq_bit_field_t *pack(int64_t n, int32_t bits, Value value) {
    auto *field = static_cast<nq_bit_field_t *>(
        std::calloc(std::max<uint64_t>(nq_bit_field_size_uint32(static_cast<uint64_t>(n), bits), 1), 4));
    if (field == nullptr) return nullptr;
    // The fields in order, least significant bits first, each word stored
    // once when it is full: the layout nq_bit_field_write gives.
    uint64_t pending = 0;
    int32_t held = 0;
    nq_bit_field_t *out = field;
    for (int64_t i = 0; i < n; ++i) {
        pending |= static_cast<uint64_t>(static_cast<uint32_t>(value(i))) << held;
        held += bits;
        if (held >= 32) {
            *out++ = static_cast<uint32_t>(pending);
            pending >>= 32;
            held -= 32;
        }
    }
    if (held > 0) *out = static_cast<uint32_t>(pending);
    return field;
}

template <class T>
void release(T **array) {
    std::free(*array);
    *array = nullptr;
}

// The packed numbering of the arcs: each state's arcs one after another in
// list order, so that they share the cache lines of every packed field, and
// the states' runs in the order in which the states got their first arcs.
// That order keeps what the creation order had close together: a
// language-model state gets its first arc, the back-off arc, right after the
// word arc that first enters it, so the search finds the arcs it takes after
// a word next to that word's arc. Inner states get their first arcs in the
// order of their numbers, so the runs come from merging them with the
// language-model states as the build noted them.
//
// The result holds, for every packed arc, the builder arc it comes from, with
// kLastOfState on the last arc of a state; each state's first arc is
// renumbered on the way, and the builder's list links are released.
constexpr uint32_t kLastOfState = 0x80000000u;

nq_status_t arc_order(nq_graph_builder_t *b, int32_t language_model_states, nq::Malloced<uint32_t> *out) {
    out->reset(static_cast<uint32_t *>(std::malloc(static_cast<size_t>(b->num_arcs) * sizeof(uint32_t))));
    if (!*out) return NQ_STATUS_OUT_OF_MEMORY;
    uint32_t *const order = out->get();
    uint32_t *at = order;
    const auto place = [&](int32_t s) {
        const int32_t first = b->state_first_arc[s];
        b->state_first_arc[s] = static_cast<int32_t>(at - order);
        for (int32_t a = first; a >= 0; a = b->arc_next[a]) {
            *at++ = static_cast<uint32_t>(a) | (b->arc_next[a] < 0 ? kLastOfState : 0u);
        }
    };
    const int32_t *lm = b->lm_by_first_arc;
    const int32_t *const lm_end = lm + b->lm_with_arcs;
    for (int32_t q = language_model_states; q < b->num_states || lm < lm_end;) {
        if (lm < lm_end && (q == b->num_states || b->state_first_arc[*lm] < b->state_first_arc[q])) {
            // Language-model states lie apart; ask for the coming ones early.
            if (lm + 8 < lm_end) {
                __builtin_prefetch(b->state_first_arc + lm[8]);
                const int32_t ahead = b->state_first_arc[lm[4]];
                if (ahead >= 0) __builtin_prefetch(b->arc_next + ahead);
            }
            place(*lm++);
        } else {
            place(q++);
        }
    }
    release(&b->arc_next);
    release(&b->lm_by_first_arc);
    return NQ_STATUS_SUCCESS;
}

// Packs the builder into `g`, numbering the arcs as arc_order does and
// releasing each builder array as soon as its packed form exists; the
// lexicon moves into the graph.
nq_status_t pack_graph(nq_graph_builder_t *b, int32_t language_model_states, nq_graph_t *g) {
    const int32_t states = b->num_states;
    const int32_t arcs = b->num_arcs;
    g->state_bits = width(std::ceil(std::log2(static_cast<double>(states)) + 1.0));
    g->arc_bits = width(std::ceil(std::log2(static_cast<double>(arcs)) + 1.0));
    g->input_bits = width(std::ceil(std::log2(static_cast<double>(b->phoneme_set_size) + 1.0)));
    g->output_bits = width(std::ceil(std::log2(static_cast<double>(nq_lexicon_size(b->lexicon)) + 1.0)));
    for (int32_t bits : {g->state_bits, g->arc_bits, g->input_bits, g->output_bits}) {
        if (bits < 1 || bits > 31) return NQ_STATUS_INVALID_ARGUMENT;
    }
    g->num_states = states;
    g->num_arcs = arcs;

    g->finals = pack(states, 1, [b](int64_t s) { return b->state_final[s]; });
    if (g->finals == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    release(&b->state_final);
    nq::Malloced<uint32_t> order_of;
    const nq_status_t status = arc_order(b, language_model_states, &order_of);
    if (status != NQ_STATUS_SUCCESS) return status;
    const uint32_t *order = order_of.get();
    const auto old = [order](int64_t a) { return order[a] & ~kLastOfState; };
    g->first_arcs = pack(states, g->arc_bits, [b](int64_t s) { return b->state_first_arc[s] + 1; });
    if (g->first_arcs == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    release(&b->state_first_arc);
    g->inputs = pack(arcs, g->input_bits, [b, old](int64_t a) { return b->arc_input[old(a)]; });
    if (g->inputs == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    release(&b->arc_input);
    g->outputs = pack(arcs, g->output_bits, [b, old](int64_t a) { return b->arc_output[old(a)] + 1; });
    if (g->outputs == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    release(&b->arc_output);
    g->weights = static_cast<int8_t *>(std::malloc(static_cast<size_t>(arcs)));
    if (g->weights == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    for (int64_t a = 0; a < arcs; ++a) g->weights[a] = b->arc_weight[old(a)];
    release(&b->arc_weight);
    g->targets = pack(arcs, g->state_bits, [b, old](int64_t a) { return b->arc_target[old(a)]; });
    if (g->targets == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    release(&b->arc_target);
    // A state's next arc is the following one, up to its last.
    g->next_arcs = pack(arcs, g->arc_bits, [order](int64_t a) { return (order[a] & kLastOfState) != 0 ? 0 : a + 2; });
    if (g->next_arcs == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    g->lexicon = b->lexicon;
    b->lexicon = nullptr;
    return NQ_STATUS_SUCCESS;
}

// The graph section, read from the stream block by block. Each block is read
// by the total its header states, once that total is known to lie within the
// file (its size by fstat, less the position), so the memory asked follows
// the blocks and not the file: bytes after the third block are never read,
// and a block cannot claim more than the file holds.
class SectionReader {
  public:
    explicit SectionReader(FILE *stream) : stream_(stream) {}

    // IO_ERROR when the stream is no regular file or nothing follows the
    // acoustic section.
    nq_status_t open() {
        int64_t left = 0;
        const off_t start = ftello(stream_);
        if (start < 0 || !nq_file_bytes_left(stream_, &left)) return NQ_STATUS_IO_ERROR;
        start_ = static_cast<int64_t>(start);
        position_ = start_;
        end_ = start_ + left;
        return left >= 1 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
    }

    // Hands read(&at) the next block, in a buffer that holds its stated total
    // and at least `header` bytes, so that a deserialiser never reads past
    // it; on success the section goes on where `at` was left. A block whose
    // header or total overruns the file is INVALID_ARGUMENT.
    template <class Read>
    nq_status_t block(size_t header, Read read) {
        const int64_t remaining = end_ - position_;
        if (remaining < static_cast<int64_t>(header)) return NQ_STATUS_INVALID_ARGUMENT;
        uint8_t first[sizeof(int32_t)];
        if (fseeko(stream_, static_cast<off_t>(position_), SEEK_SET) != 0 ||
            std::fread(first, 1, sizeof first, stream_) != sizeof first) {
            return NQ_STATUS_IO_ERROR;
        }
        const int32_t total = nq_block_total(first);
        if (total < 0 || total > remaining) return NQ_STATUS_INVALID_ARGUMENT;
        const size_t length = std::max(static_cast<size_t>(total), header);
        nq::Malloced<uint8_t> bytes(static_cast<uint8_t *>(std::malloc(length)));
        if (!bytes) return NQ_STATUS_OUT_OF_MEMORY;
        std::memcpy(bytes.get(), first, sizeof first);
        const size_t rest = length - sizeof first;
        if (std::fread(bytes.get() + sizeof first, 1, rest, stream_) != rest) return NQ_STATUS_IO_ERROR;
        const uint8_t *at = bytes.get();
        const nq_status_t status = read(&at);
        // The distance is taken as numbers: GCC cannot see that the readers'
        // frees never touch this buffer.
        const auto moved = reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(bytes.get());
        if (status == NQ_STATUS_SUCCESS) position_ += static_cast<int64_t>(moved);
        return status;
    }

    // The bytes of the blocks read so far.
    size_t bytes_read() const { return static_cast<size_t>(position_ - start_); }

    // Leaves the stream at the end of the section, as a reader of the whole
    // section would, without reading what follows the blocks.
    nq_status_t skip_rest() {
        return fseeko(stream_, static_cast<off_t>(end_), SEEK_SET) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
    }

  private:
    FILE *stream_;
    int64_t start_ = 0;
    int64_t position_ = 0;
    int64_t end_ = 0;
};

nq_status_t read_blocks(SectionReader *section, Lexicon *lexicon, Dict *dict, Mgram *lm) {
    nq_status_t status = section->block(kLexiconHeader, [&](const uint8_t **at) {
        nq_lexicon_t *l = nullptr;
        const nq_status_t s = nq_lexicon_deserialize(at, &l);
        lexicon->reset(l);
        return s;
    });
    if (status != NQ_STATUS_SUCCESS) return status;
    status = section->block(kDictHeader, [&](const uint8_t **at) {
        nq_dict_t *d = nullptr;
        const nq_status_t s = nq_dict_deserialize(lexicon->get(), at, &d);
        dict->reset(d);
        return s;
    });
    if (status != NQ_STATUS_SUCCESS) return status;
    return section->block(kMgramHeader, [&](const uint8_t **at) {
        nq_mgram_t *m = nullptr;
        const nq_status_t s = nq_mgram_deserialize(at, &m);
        lm->reset(m);
        return s;
    });
}

// Surveys the dictionary, then hands the survey to one of the counts that
// tools ask for; both outputs are 0 when the survey fails.
template <class Count>
nq_status_t surveyed(const nq_dict_t *dict, int64_t *arcs, int64_t *states, Count count) {
    *arcs = 0;
    *states = 0;
    Spoken spoken;
    const nq_status_t status = survey(dict, nq_lexicon_size(dict->lexicon), &spoken);
    if (status == NQ_STATUS_SUCCESS) count(&spoken);
    return status;
}

// Every word id of the model indexes the dictionary and the output labels.
bool words_in_lexicon(const nq_mgram_t *lm, int32_t words) {
    for (int32_t node = 1; node < nq_mgram_size(lm); ++node) {
        const int32_t w = nq_mgram_word(lm, node);
        if (w < 0 || w >= words) return false;
    }
    return true;
}

}  // namespace

extern "C" {

void nq_graph_delete(nq_graph_t *graph) {
    if (graph == nullptr) return;
    std::free(graph->finals);
    std::free(graph->first_arcs);
    std::free(graph->inputs);
    std::free(graph->outputs);
    std::free(graph->weights);
    std::free(graph->targets);
    std::free(graph->next_arcs);
    nq_lexicon_delete(graph->lexicon);
    std::free(graph);
}

nq_status_t nq_graph_load(FILE *stream, nq_graph_t **out) {
    *out = nullptr;
    Lexicon lexicon;
    Dict dict;
    Mgram lm;
    SectionReader section(stream);
    {
        nq_status_t status = section.open();
        if (status != NQ_STATUS_SUCCESS) return status;
        status = read_blocks(&section, &lexicon, &dict, &lm);
        if (status != NQ_STATUS_SUCCESS) return status;
        status = section.skip_rest();
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    if (!words_in_lexicon(lm.get(), nq_lexicon_size(lexicon.get()))) return NQ_STATUS_INVALID_ARGUMENT;

    Spoken spoken;
    nq_status_t status = survey(dict.get(), nq_lexicon_size(lexicon.get()), &spoken);
    if (status != NQ_STATUS_SUCCESS) return status;
    // The budget follows the blocks' bytes: what follows them is no model.
    status = check_budget(lm.get(), &spoken, section.bytes_read());
    if (status != NQ_STATUS_SUCCESS) return status;
    spoken.ends = {};
    spoken.own = {};
    spoken.tree = {};

    Builder builder;
    status = builder_init(&lexicon, nq_dict_phoneme_set_size(dict.get()), nq_mgram_size(lm.get()), &builder);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = expand(builder.get(), lm.get(), dict.get(), spoken.first_end.data(), spoken.distinct.data());
    spoken.first_end = {};
    spoken.distinct = {};
    const int32_t language_model_states = nq_mgram_size(lm.get());
    lm.reset();
    dict.reset();
    if (status != NQ_STATUS_SUCCESS) return status;
    if (builder->num_arcs == 0) return NQ_STATUS_INVALID_ARGUMENT;
    status = check_epsilon_cycles(builder.get(), language_model_states);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = push_weights(builder.get(), language_model_states);
    if (status != NQ_STATUS_SUCCESS) return status;

    Graph graph(static_cast<nq_graph_t *>(std::calloc(1, sizeof(nq_graph_t))));
    if (!graph) return NQ_STATUS_OUT_OF_MEMORY;
    status = pack_graph(builder.get(), language_model_states, graph.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = graph.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_graph_count(const nq_dict_t *dict, const nq_mgram_t *lm, int64_t arc_limit, int64_t *arcs,
                           int64_t *states) {
    return surveyed(dict, arcs, states, [&](Spoken *spoken) { count_graph(lm, spoken, arc_limit, arcs, states); });
}

nq_status_t nq_graph_bound(const nq_dict_t *dict, const nq_mgram_t *lm, int64_t *arcs, int64_t *states) {
    return surveyed(dict, arcs, states, [&](Spoken *spoken) { bound_graph(lm, *spoken, arcs, states); });
}

nq_status_t nq_graph_init(const char *path, nq_graph_t **out) {
    *out = nullptr;
    FILE *file = nullptr;
    nq_status_t status = nq_file_open_input(path, &file);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_graph_load(file, out);
    std::fclose(file);
    return status;
}

}  // extern "C"
