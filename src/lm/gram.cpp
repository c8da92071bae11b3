#include "lm/gram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/word_tree.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace wt = nq::word_tree;

namespace {

using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;
using Node = nq_gram_node_t;
using Child = nq_gram_child_t;
using nq::gram::children_of;
using nq::gram::node_at;

// Width of the word fields for a lexicon of L words: the fields hold id + 1
// up to L. 0 for an empty lexicon, which no file can describe.
int32_t word_bits_for(int32_t lexicon_size) {
    if (lexicon_size < 1) return 0;
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(lexicon_size) + 1.0)));
}

// Bytes of a set file of n nodes at width w, in 64 bits.
uint64_t file_size(uint64_t n, int32_t w) {
    return 4 + 4 * nq_tree_shape_size_uint32(n) + 4 * nq_bit_field_size_uint32(n, w);
}

// ---- Nodes: blocks of NQ_GRAM_BLOCK_NODES, released ones listed for reuse.

// A node without children, its index in *index; false (nothing changed)
// when memory cannot be had.
bool make_node(nq_gram_t *gram, uint32_t *index) {
    uint32_t i = gram->free_node;
    if (i != NQ_GRAM_NO_NODE) {
        Node *node = node_at(gram, i);
        gram->free_node = node->children.one.node;
        *node = Node{};
        *index = i;
        return true;
    }
    i = gram->num_nodes;
    if (i == NQ_GRAM_NO_NODE) return false;
    if ((i & (NQ_GRAM_BLOCK_NODES - 1)) == 0) {
        const uint32_t block = i >> NQ_GRAM_BLOCK_BITS;
        if (block == gram->block_room) {
            const uint32_t room = gram->block_room == 0 ? 8 : 2 * gram->block_room;
            auto **grown = static_cast<Node **>(std::realloc(gram->blocks, room * sizeof(Node *)));
            if (grown == nullptr) return false;
            gram->blocks = grown;
            gram->block_room = room;
        }
        auto *fresh = static_cast<Node *>(std::malloc(NQ_GRAM_BLOCK_NODES * sizeof(Node)));
        if (fresh == nullptr) return false;
        gram->blocks[block] = fresh;
    }
    gram->num_nodes = i + 1;
    *node_at(gram, i) = Node{};
    *index = i;
    return true;
}

// Lists a node, whose array is released, for reuse.
void release_node(nq_gram_t *gram, uint32_t index) {
    Node *node = node_at(gram, index);
    node->num_children = 0;
    node->pending = 0;
    node->children.one = Child{-1, gram->free_node};
    gram->free_node = index;
}

// ---- Arrays: room 2 to kSlabRoom from slabs, longer ones from malloc.

constexpr size_t kSlabRoom = 16;
constexpr size_t kSlabBytes = 64 * 1024;
// Slabs begin with the link to the one before; the arrays after it stay
// aligned as malloc aligns.
constexpr size_t kSlabHeader = 16;

// The room of a node's array: the next power of two of its children.
size_t room_of(int32_t count) { return wt::room(count); }

int slab_class(size_t room) { return __builtin_ctzll(room) - 1; }  // room 2, 4, 8, 16: 0 .. 3

// Makes a new slab of `bytes` the one arrays are carved from; false when
// memory cannot be had.
bool new_slab(nq_gram_t *gram, size_t bytes) {
    auto *slab = static_cast<uint8_t *>(std::malloc(kSlabHeader + bytes));
    if (slab == nullptr) return false;
    std::memcpy(slab, &gram->slabs, sizeof(void *));
    gram->slabs = slab;
    gram->slab_next = slab + kSlabHeader;
    gram->slab_left = bytes;
    return true;
}

// Room for `bytes` of arrays in the current slab, had now, so that taking
// them later cannot fail.
bool reserve_slab(nq_gram_t *gram, size_t bytes) {
    return gram->slab_left >= bytes || new_slab(gram, std::max(bytes, kSlabBytes));
}

// An array of `room` (2 to kSlabRoom) children: a released one or a new one
// carved from the slab. Null when memory cannot be had.
Child *take_small(nq_gram_t *gram, size_t room) {
    Child *&released = gram->free_arrays[slab_class(room)];
    if (released != nullptr) {
        Child *array = released;
        std::memcpy(&released, static_cast<const void *>(array), sizeof released);
        return array;
    }
    const size_t bytes = room * sizeof(Child);
    if (!reserve_slab(gram, bytes)) return nullptr;
    auto *array = reinterpret_cast<Child *>(gram->slab_next);
    gram->slab_next += bytes;
    gram->slab_left -= bytes;
    return array;
}

void give_small(nq_gram_t *gram, Child *array, size_t room) {
    Child *&released = gram->free_arrays[slab_class(room)];
    std::memcpy(static_cast<void *>(array), &released, sizeof released);
    released = array;
}

// Releases a node's array, if it has one.
void release_array(nq_gram_t *gram, Node *node) {
    if (node->num_children < 2) return;
    const size_t room = room_of(node->num_children);
    if (room <= kSlabRoom) {
        give_small(gram, node->children.many, room);
    } else {
        std::free(node->children.many);
    }
}

// Room for one more child: the children array to write count + 1 children
// into, the node's first count already there. The node then holds that
// array, but its count is the caller's to raise. Null (nothing changed) when
// memory cannot be had.
Child *make_room(nq_gram_t *gram, Node *node) {
    const int32_t count = node->num_children;
    if (count == 0) return &node->children.one;
    if (count == INT32_MAX) return nullptr;
    const size_t had = room_of(count);
    if (had > static_cast<size_t>(count)) return node->children.many;
    const size_t room = 2 * had;
    Child *grown = nullptr;
    if (room <= kSlabRoom) {
        grown = take_small(gram, room);
        if (grown == nullptr) return nullptr;
        std::memcpy(grown, children_of(node), static_cast<size_t>(count) * sizeof(Child));
        if (count >= 2) give_small(gram, node->children.many, had);
    } else if (had <= kSlabRoom) {
        grown = static_cast<Child *>(std::malloc(room * sizeof(Child)));
        if (grown == nullptr) return nullptr;
        std::memcpy(grown, node->children.many, static_cast<size_t>(count) * sizeof(Child));
        give_small(gram, node->children.many, had);
    } else {
        grown = static_cast<Child *>(std::realloc(node->children.many, room * sizeof(Child)));
        if (grown == nullptr) return nullptr;
    }
    node->children.many = grown;
    return grown;
}

// Keeps a node's first `kept` children (the caller released the others),
// its array shrinking to their room. Allocates nothing, except that an
// array from malloc that shrinks to kSlabRoom or less takes one from the
// slab, which the caller reserved.
void truncate(nq_gram_t *gram, Node *node, int32_t kept) {
    const int32_t count = node->num_children;
    if (kept == count) return;
    if (kept <= 1) {
        const Child only = kept == 1 ? children_of(node)[0] : Child{};
        release_array(gram, node);
        node->children.one = only;
        node->num_children = kept;
        return;
    }
    Child *array = node->children.many;
    const size_t had = room_of(count);
    const size_t room = room_of(kept);
    node->num_children = kept;
    if (room == had) return;
    if (had <= kSlabRoom) {
        // The halves past the new room go back as arrays of their own.
        for (size_t r = room; r < had; r *= 2) give_small(gram, array + r, r);
    } else if (room > kSlabRoom) {
        // A shrink that fails keeps the larger block, which realloc grows
        // and free releases as well.
        auto *shrunk = static_cast<Child *>(std::realloc(array, room * sizeof(Child)));
        if (shrunk != nullptr) node->children.many = shrunk;
    } else {
        Child *small = take_small(gram, room);
        std::memcpy(small, array, static_cast<size_t>(kept) * sizeof(Child));
        std::free(array);
        node->children.many = small;
    }
}

// Releases a node with its subtree, on a stack of frames that the caller
// reserved for the subtree's depth.
struct Frame {
    uint32_t node;
    int32_t next;
};

void release_subtree(nq_gram_t *gram, uint32_t index, std::vector<Frame> *stack) {
    stack->clear();
    stack->push_back({index, 0});
    while (!stack->empty()) {
        Frame &top = stack->back();
        Node *node = node_at(gram, top.node);
        if (top.next < node->num_children) {
            const uint32_t child = children_of(node)[top.next++].node;
            stack->push_back({child, 0});
            continue;
        }
        release_array(gram, node);
        release_node(gram, top.node);
        stack->pop_back();
    }
}

// ---- Children in order: the ascending part and the runs.

// The most children that an insertion moves to keep a node in order; one that
// would move more goes into the runs instead.
constexpr int32_t kFewMoves = 64;

// Where `word` stands among the ascending children [lo, hi): `at` is its
// position when `found`, else the place it would take.
wt::Place locate(const Child *c, int32_t lo, int32_t hi, int32_t word) {
    int32_t l = lo;
    int32_t h = hi - 1;
    while (l <= h) {
        const int32_t mid = l + (h - l) / 2;
        const int32_t w = c[mid].word;
        if (w == word) return {mid, true};
        if (w < word) {
            l = mid + 1;
        } else {
            h = mid - 1;
        }
    }
    return {l, false};
}

// Position of `word` among the ascending children [lo, hi), -1 when absent;
// a word outside their ends is ruled out by them, so that words that come in
// order, either way, never search a run at all.
int32_t search(const Child *c, int32_t lo, int32_t hi, int32_t word) {
    if (lo == hi || word < c[lo].word || word > c[hi - 1].word) return -1;
    const wt::Place place = locate(c, lo, hi, word);
    return place.found ? place.at : -1;
}

// The node of the child with `word`, NQ_GRAM_NO_NODE when there is none: a
// search of the ascending part, then of each run after it.
uint32_t find_child(const Node *node, int32_t word) {
    const Child *c = children_of(node);
    int32_t lo = 0;
    int32_t hi = node->num_children - node->pending;
    int32_t at = search(c, lo, hi, word);
    for (auto rest = static_cast<uint32_t>(node->pending); at < 0 && rest != 0;) {
        const uint32_t run = 1u << (31 - __builtin_clz(rest));  // the longest run left
        rest -= run;
        lo = hi;
        hi = lo + static_cast<int32_t>(run);
        at = search(c, lo, hi, word);
    }
    return at < 0 ? NQ_GRAM_NO_NODE : c[at].node;
}

// Room in the set's scratch for `need` entries; false (nothing changed) when
// it cannot be had.
bool reserve_scratch(nq_gram_t *gram, int64_t need) {
    if (need <= gram->scratch_room) return true;
    const int64_t room = std::max(need, 2 * gram->scratch_room);
    auto *grown = static_cast<Child *>(std::realloc(gram->scratch, static_cast<size_t>(room) * sizeof(Child)));
    if (grown == nullptr) return false;
    gram->scratch = grown;
    gram->scratch_room = room;
    return true;
}

// Merges the adjacent ascending runs [lo, mid) and [mid, hi) of `c` (their
// words distinct) in place, through the set's scratch when it holds the
// shorter one; std::inplace_merge otherwise, which finds its own room or does
// without.
void merge(nq_gram_t *gram, Child *c, int32_t lo, int32_t mid, int32_t hi) {
    if (lo == mid || mid == hi || c[mid - 1].word < c[mid].word) return;
    gram->moves += hi - lo;
    Child *scratch = gram->scratch;
    const int64_t room = gram->scratch_room;
    const int32_t left = mid - lo;
    const int32_t right = hi - mid;
    if (left <= right && left <= room) {
        std::copy(c + lo, c + mid, scratch);
        int32_t i = 0;
        int32_t j = mid;
        int32_t o = lo;
        while (i < left && j < hi) c[o++] = c[j].word < scratch[i].word ? c[j++] : scratch[i++];
        while (i < left) c[o++] = scratch[i++];
    } else if (right < left && right <= room) {
        std::copy(c + mid, c + hi, scratch);
        int32_t i = mid - 1;
        int32_t j = right - 1;
        int32_t o = hi - 1;
        while (j >= 0 && i >= lo) c[o--] = scratch[j].word > c[i].word ? scratch[j--] : c[i--];
        while (j >= 0) c[o--] = scratch[j--];
    } else {
        std::inplace_merge(c + lo, c + mid, c + hi, [](const Child &a, const Child &b) { return a.word < b.word; });
    }
}

// Merges every run of the node into its ascending part: the shortest runs
// first, so that each merge takes a shorter one into a longer one. No merge
// then needs more scratch than the runs hold, which is had first when it
// can be.
void settle(nq_gram_t *gram, Node *node) {
    if (gram->queried == node) gram->queries = 0;
    if (node->pending == 0) return;
    reserve_scratch(gram, node->pending);
    Child *c = children_of(node);
    const int32_t n = node->num_children;
    int32_t merged = n;  // [merged, n) is one ascending run
    for (auto rest = static_cast<uint32_t>(node->pending); rest != 0;) {
        const uint32_t run = rest & (~rest + 1);  // the shortest run left, at the end
        rest -= run;
        const int32_t lo = merged - static_cast<int32_t>(run);
        merge(gram, c, lo, merged, n);
        merged = lo;
    }
    merge(gram, c, 0, merged, n);
    node->pending = 0;
}

// A query by position merges a node's runs into place once the insertions
// and queries since it was last in order number one in this many of its
// children: each such merge, linear in the children, is then paid for by
// them, however insertions and queries alternate.
constexpr int64_t kSettleShare = 16;

// First position in [lo, hi) of the ascending children whose word is above
// `word`, hi when none.
int32_t first_above(const Child *c, int32_t lo, int32_t hi, int64_t word) {
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (c[mid].word <= word) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The word of rank `index` among the children of a node with runs pending,
// moving none of them. The answer lies in a range of words that halves at
// each step: every part (the ascending part, each run) keeps the window of
// its children inside that range, cut by a binary search, and the rank counts
// within the windows. A step costs a search per part, and the selection ends
// once one part holds every child left: at most 32 steps of at most 32
// searches.
int32_t select_word(const Node *node, int32_t index) {
    constexpr int kParts = 33;  // the ascending part and up to 31 runs
    const Child *c = children_of(node);
    int32_t lo[kParts];
    int32_t hi[kParts];
    int32_t cut[kParts];
    int parts = 0;
    int32_t end = node->num_children - node->pending;
    if (end > 0) {
        lo[0] = 0;
        hi[0] = end;
        parts = 1;
    }
    for (auto rest = static_cast<uint32_t>(node->pending); rest != 0;) {
        const uint32_t run = 1u << (31 - __builtin_clz(rest));  // the longest run left
        rest -= run;
        lo[parts] = end;
        end += static_cast<int32_t>(run);
        hi[parts] = end;
        ++parts;
    }
    int32_t rank = index;  // below the number of children in the windows
    for (;;) {
        int kept = 0;
        int64_t low = INT64_MAX;
        int64_t high = INT64_MIN;
        for (int j = 0; j < parts; ++j) {
            if (lo[j] == hi[j]) continue;
            low = std::min<int64_t>(low, c[lo[j]].word);
            high = std::max<int64_t>(high, c[hi[j] - 1].word);
            lo[kept] = lo[j];
            hi[kept] = hi[j];
            ++kept;
        }
        parts = kept;
        if (parts == 1) return c[lo[0] + rank].word;
        // Words are distinct across the parts: with two windows left, low is
        // below high, and both halves of the range hold a child.
        const int64_t mid = low + (high - low) / 2;
        int32_t below = 0;
        for (int j = 0; j < parts; ++j) {
            cut[j] = first_above(c, lo[j], hi[j], mid);
            below += cut[j] - lo[j];
        }
        if (rank < below) {
            for (int j = 0; j < parts; ++j) hi[j] = cut[j];
        } else {
            for (int j = 0; j < parts; ++j) lo[j] = cut[j];
            rank -= below;
        }
    }
}

// Inserts a new child with `word` at position `at` of a node's children, the
// ones from there on moving up a place; its node in *out. On OUT_OF_MEMORY
// the node keeps exactly the children it had.
nq_status_t insert_child(nq_gram_t *gram, Node *node, int32_t at, int32_t word, uint32_t *out) {
    uint32_t fresh = 0;
    if (!make_node(gram, &fresh)) return NQ_STATUS_OUT_OF_MEMORY;
    Child *c = make_room(gram, node);
    if (c == nullptr) {
        release_node(gram, fresh);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    const int32_t n = node->num_children;
    std::memmove(c + at + 1, c + at, static_cast<size_t>(n - at) * sizeof(Child));
    c[at] = Child{word, fresh};
    node->num_children = n + 1;
    gram->moves += n - at;
    *out = fresh;
    return NQ_STATUS_SUCCESS;
}

// Finds the child with `word` or adds it: in its place when that moves few
// others, else as a run of one at the end, merging the runs that then have
// equal lengths, and folding the runs into the ascending part once they hold
// as many children. *out receives the child's node. Everything that can fail
// comes first: on OUT_OF_MEMORY the node keeps exactly the children it had.
nq_status_t add_child(nq_gram_t *gram, Node *node, int32_t word, uint32_t *out) {
    const int32_t n = node->num_children;
    int32_t at = n;   // where the new child goes
    bool run = true;  // as a run of one
    if (node->pending == 0) {
        // A node all in order takes a child that moves few others straight
        // into its place (every child of a small node, words that come
        // ascending): it stays in order, and its look-ups one search.
        const wt::Place place = locate(children_of(node), 0, n, word);
        if (place.found) {
            *out = children_of(node)[place.at].node;
            return NQ_STATUS_SUCCESS;
        }
        if (n - place.at <= kFewMoves) {
            at = place.at;
            run = false;
        }
    } else {
        *out = find_child(node, word);
        if (*out != NQ_GRAM_NO_NODE) return NQ_STATUS_SUCCESS;
    }
    const auto had = static_cast<uint32_t>(node->pending);
    const uint32_t pending = run ? had + 1 : 0;
    const bool fold = run && static_cast<int64_t>(pending) >= n - static_cast<int64_t>(had);
    // A carry merges halves of the run it makes (its length is the lowest
    // digit of `pending`); a fold merges runs into runs longer than they and
    // then the ascending part, shorter than the runs, into them.
    const int64_t need = !run ? 0 : fold ? static_cast<int64_t>(pending) : (pending & (~pending + 1)) / 2;
    if (!reserve_scratch(gram, need)) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = insert_child(gram, node, at, word, out);
    if (status != NQ_STATUS_SUCCESS || !run) return status;
    node->pending = static_cast<int32_t>(pending);
    Child *c = children_of(node);
    const int32_t end = n + 1;
    for (int32_t length = 1; (had & static_cast<uint32_t>(length)) != 0; length *= 2) {
        merge(gram, c, end - 2 * length, end - length, end);
    }
    if (fold) settle(gram, node);
    return NQ_STATUS_SUCCESS;
}

// The node of a word path, null when the set lacks it.
const Node *find_path(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const Node *node = node_at(gram, 0);
    for (int32_t k = 0; k < length; ++k) {
        const uint32_t next = find_child(node, words[k]);
        if (next == NQ_GRAM_NO_NODE) return nullptr;
        node = node_at(gram, next);
    }
    return node;
}

// Puts every node's children in order (queries that walk them in order call
// it first). False when the walk's stack could not grow.
bool settle_all(const nq_gram_t *gram) {
    return nq::gram::walk(gram, [gram](int32_t, const Node *node, int32_t) {
        nq_gram_node_sort(gram, node);
        return true;
    });
}

// Walks two sets side by side from their roots. visit(a, b) returns false
// to end the walk (the result is then 0); otherwise a's children are paired
// with pick(b, a's child, its position), a node of b or NQ_GRAM_NO_NODE to
// skip the child. 1 when every pair was visited. The stack is `stack`, which
// the caller reserved for the depth of a.
struct PairFrame {
    uint32_t a;
    uint32_t b;
    int32_t next;
};

template <class Visit, class Pick>
int walk_pairs(const nq_gram_t *a, const nq_gram_t *b, Visit visit, Pick pick, std::vector<PairFrame> *stack) {
    stack->clear();
    if (!visit(node_at(a, 0), node_at(b, 0))) return 0;
    stack->push_back({0, 0, 0});
    while (!stack->empty()) {
        PairFrame &top = stack->back();
        const Node *x = node_at(a, top.a);
        if (top.next == x->num_children) {
            stack->pop_back();
            continue;
        }
        const int32_t k = top.next++;
        const Child child = children_of(x)[k];
        const uint32_t y = pick(node_at(b, top.b), child, k);
        if (y == NQ_GRAM_NO_NODE) continue;
        if (!visit(node_at(a, child.node), node_at(b, y))) return 0;
        stack->push_back({child.node, y, 0});
    }
    return 1;
}

// The deepest level of the set; false when the walk's stack could not grow.
bool depth_of(const nq_gram_t *gram, int32_t *depth, int64_t *large) {
    *depth = 0;
    *large = 0;
    return nq::gram::walk(gram, [&](int32_t, const Node *node, int32_t d) {
        if (d > *depth) *depth = d;
        if (static_cast<size_t>(node->num_children) > kSlabRoom) ++*large;
        return true;
    });
}

// A record with its root and nothing else; null when memory cannot be had.
nq_gram_t *new_set(int32_t order, const nq_lexicon_t *lexicon) {
    Gram g(static_cast<nq_gram_t *>(std::calloc(1, sizeof(nq_gram_t))));
    if (!g) return nullptr;
    g->order = order;
    g->lexicon = lexicon;
    g->free_node = NQ_GRAM_NO_NODE;
    uint32_t root = 0;
    if (!make_node(g.get(), &root)) return nullptr;
    return g.release();
}

}  // namespace

namespace nq::gram {

nq_status_t append_child(nq_gram_t *gram, nq_gram_node_t *parent, int32_t word, uint32_t *child) {
    return insert_child(gram, parent, parent->num_children, word, child);
}

}  // namespace nq::gram

extern "C" {

nq_status_t nq_gram_init(int32_t order, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = new_set(order, lexicon);
    return *gram == nullptr ? NQ_STATUS_OUT_OF_MEMORY : NQ_STATUS_SUCCESS;
}

void nq_gram_delete(nq_gram_t *gram) {
    if (gram == nullptr) return;
    // Arrays from malloc belong to the nodes of more than kSlabRoom children;
    // released nodes have none. The rest goes with the blocks and slabs.
    const uint32_t blocks = (gram->num_nodes + NQ_GRAM_BLOCK_NODES - 1) >> NQ_GRAM_BLOCK_BITS;
    for (uint32_t i = 0; i < gram->num_nodes; ++i) {
        const Node *node = node_at(gram, i);
        if (static_cast<size_t>(node->num_children) > kSlabRoom) std::free(node->children.many);
    }
    for (uint32_t b = 0; b < blocks; ++b) std::free(gram->blocks[b]);
    std::free(gram->blocks);
    for (void *slab = gram->slabs; slab != nullptr;) {
        void *next = nullptr;
        std::memcpy(&next, slab, sizeof(void *));
        std::free(slab);
        slab = next;
    }
    std::free(gram->scratch);
    std::free(gram);
}

void nq_gram_node_sort(const nq_gram_t *gram, const nq_gram_node_t *node) {
    // Only the order of the children changes, never what the set holds.
    settle(const_cast<nq_gram_t *>(gram), const_cast<Node *>(node));
}

int32_t nq_gram_order(const nq_gram_t *gram) { return gram->order; }

const nq_lexicon_t *nq_gram_lexicon(const nq_gram_t *gram) { return gram->lexicon; }

nq_status_t nq_gram_insert(nq_gram_t *gram, const int32_t *words, int32_t length) {
    // Checked first, so that a refused sequence leaves no prefix behind.
    if (length > NQ_LM_MAX_ORDER) return NQ_STATUS_INVALID_ARGUMENT;
    const int32_t size = nq_lexicon_size(gram->lexicon);
    for (int32_t k = 0; k < length; ++k) {
        if (words[k] < 0 || words[k] >= size) return NQ_STATUS_INVALID_ARGUMENT;
    }
    uint32_t index = 0;
    for (int32_t k = 0; k < length; ++k) {
        const nq_status_t status = add_child(gram, node_at(gram, index), words[k], &index);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return NQ_STATUS_SUCCESS;
}

void nq_gram_num_grams(const nq_gram_t *gram, int32_t *counts) {
    const int32_t order = gram->order;
    if (order <= 0) return;
    for (int32_t k = 0; k < order; ++k) counts[k] = 0;
    nq::gram::walk(gram, [&](int32_t, const Node *, int32_t depth) {
        if (depth > 0) ++counts[depth - 1];
        return depth < order;
    });
}

int32_t nq_gram_num_children(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const Node *node = find_path(gram, words, length);
    return node == nullptr ? -1 : node->num_children;
}

int32_t nq_gram_child_word_index(const nq_gram_t *gram, const int32_t *words, int32_t length, int32_t index) {
    const Node *node = find_path(gram, words, length);
    if (node == nullptr || index < 0 || index >= node->num_children) return -1;
    if (node->pending == 0) return children_of(node)[index].word;
    // Only the order of the children and the records of queries change,
    // never what the set holds.
    auto *g = const_cast<nq_gram_t *>(gram);
    if (g->queried != node) {
        g->queried = node;
        g->queries = 0;
    }
    if (g->queries < INT32_MAX) ++g->queries;
    const int64_t paid = static_cast<int64_t>(node->pending) + g->queries;
    if (paid * kSettleShare >= node->num_children && reserve_scratch(g, node->pending)) {
        settle(g, const_cast<Node *>(node));
        return children_of(node)[index].word;
    }
    return select_word(node, index);
}

nq_status_t nq_gram_intersect(nq_gram_t *gram, const nq_gram_t *other) {
    gram->queried = nullptr;  // it may be released
    // Everything the cut may need is had before anything is removed, so that
    // a set is either cut whole or left as it was: the walks' stacks (a frame
    // per level), and slab room for each array from malloc that may shrink
    // to kSlabRoom children or less.
    int32_t depth = 0;
    int64_t large = 0;
    if (!depth_of(gram, &depth, &large)) return NQ_STATUS_OUT_OF_MEMORY;
    std::vector<PairFrame> pairs;
    std::vector<Frame> releases;
    try {
        pairs.reserve(static_cast<size_t>(depth) + 1);
        releases.reserve(static_cast<size_t>(depth) + 1);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (large > 0 && !reserve_slab(gram, static_cast<size_t>(large) * kSlabRoom * sizeof(Child))) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    walk_pairs(
        gram, other,
        [&](const Node *x, const Node *counterpart) {
            // Children without a counterpart go first, in one pass: the ones
            // kept close up in their order and the array shrinks once, where
            // a shift per removal would be quadratic in a wide node.
            auto *node = const_cast<Node *>(x);
            settle(gram, node);
            Child *c = children_of(node);
            int32_t kept = 0;
            for (int32_t k = 0; k < node->num_children; ++k) {
                const Child child = c[k];
                if (find_child(counterpart, child.word) == NQ_GRAM_NO_NODE) {
                    release_subtree(gram, child.node, &releases);
                } else {
                    c[kept++] = child;
                }
            }
            truncate(gram, node, kept);
            return true;
        },
        [](const Node *counterpart, const Child &child, int32_t) { return find_child(counterpart, child.word); },
        &pairs);
    return NQ_STATUS_SUCCESS;
}

int nq_gram_is_equal(const nq_gram_t *a, const nq_gram_t *b) {
    if (a->order != b->order) return 0;
    if (!settle_all(a) || !settle_all(b)) return 0;
    try {
        std::vector<PairFrame> stack;
        return walk_pairs(
            a, b,
            [](const Node *x, const Node *y) {
                if (x->num_children != y->num_children) return false;
                const Child *cx = children_of(x);
                const Child *cy = children_of(y);
                for (int32_t k = 0; k < x->num_children; ++k) {
                    if (cx[k].word != cy[k].word) return false;
                }
                return true;
            },
            [](const Node *y, const Child &, int32_t k) { return children_of(y)[k].node; }, &stack);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

nq_status_t nq_gram_save(const nq_gram_t *gram, const char *path) {
    const int32_t size = nq_lexicon_size(gram->lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    uint64_t n = 0;
    bool readable = true;
    if (!nq::gram::walk(gram, [&](int32_t word, const Node *node, int32_t depth) {
            nq_gram_node_sort(gram, node);  // before its children are walked
            ++n;
            // Fields wider than the lexicon allows would be read back as
            // other words; the reader refuses deeper trees.
            if (depth > 0 && (word < 0 || word >= size)) readable = false;
            if (depth > NQ_LM_MAX_ORDER) readable = false;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (!readable) return NQ_STATUS_INVALID_ARGUMENT;
    return wt::save_file_by(path, n, w, {static_cast<uint32_t>(n)}, 0, [gram](wt::TreeWriter &writer, uint32_t *) {
        return nq::gram::walk(
            gram,
            [&](int32_t word, const Node *, int32_t) {
                writer.enter(word);
                return true;
            },
            [&](const Node *, int32_t) { writer.leave(); });
    });
}

nq_status_t nq_gram_load(const char *path, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = nullptr;
    const int32_t size = nq_lexicon_size(lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    int32_t length = 0;
    uint8_t *data = nullptr;
    const nq_status_t loaded = nq_file_load(path, &length, &data);
    if (loaded != NQ_STATUS_SUCCESS) return loaded;
    nq::Malloced<uint8_t> bytes(data);

    nq_cursor_t c = nq_cursor_make(data, static_cast<size_t>(length));
    int32_t n = 0;
    if (!nq_cursor_read_i32(&c, &n) || n < 1) return NQ_STATUS_INVALID_ARGUMENT;
    if (file_size(static_cast<uint64_t>(n), w) > static_cast<uint64_t>(length)) return NQ_STATUS_INVALID_ARGUMENT;
    const uint8_t *shape = nq_cursor_here(&c);
    const uint8_t *fields = shape + 4 * nq_tree_shape_size_uint32(static_cast<uint64_t>(n));

    Gram g(new_set(0, lexicon));
    if (!g) return NQ_STATUS_OUT_OF_MEMORY;
    nq_word_tree_reader_t reader;
    nq_word_tree_reader_init(&reader, shape, fields, w, n);
    int32_t depth = 0;
    const nq_status_t status = wt::read_tree<uint32_t>(
        &reader, NQ_LM_MAX_ORDER,
        [&](const uint32_t *parent, const nq_tree_shape_node_t &, int32_t word, uint32_t *made) {
            if (parent == nullptr) {
                *made = 0;  // the set's own root
                return word == -1 ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
            }
            if (word < 0 || word >= size) return NQ_STATUS_INVALID_ARGUMENT;
            return nq::gram::append_child(g.get(), node_at(g.get(), *parent), word, made);
        },
        &depth);
    nq_word_tree_reader_delete(&reader);
    if (status != NQ_STATUS_SUCCESS) return status;
    g->order = depth;
    *gram = g.release();
    return NQ_STATUS_SUCCESS;
}

}  // extern "C"
