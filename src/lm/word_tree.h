// Word trees: the tool-side trees over word ids (count trees, the estimated
// model). Every node holds its word id and an owned array of `num_children`
// owned child pointers, strictly ascending by word. (N-gram sets, which a
// corpus fills with millions of nodes, keep compact nodes of their own:
// lm/gram.h. They share the stored side below.)
// The array has room for room(num_children) pointers, the next power of two:
// it doubles as it fills, so that a node given its children one by one costs
// time in proportion to them, and shrinks back as children go.
//
// The stored side is shared with every tree kept as tree-shape bits plus one
// word field (id + 1) per node in pre-order: the reader below walks the shape
// iteratively (never more than the n nodes of the header, never past the
// 2n shape bits) and hands each node with its word.
//
// Every walk here keeps its stack on the heap: a tree shaped as a chain of a
// million nodes costs memory, never call-stack depth.
#ifndef NQ_LM_WORD_TREE_H
#define NQ_LM_WORD_TREE_H

#include <stdint.h>

#include "lm/tree_shape.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Field i of width b (1..31) in packed little-endian uint32 words, read
// byte-wise so that the fields may sit at any alignment. The caller
// guarantees that the words holding field i are readable
// (nq_bit_field_size_uint32(i + 1, b) of them).
uint32_t nq_word_tree_field(const uint8_t *fields, uint64_t i, int32_t b);

// Pre-order reader over a stored word tree: shape bits and word fields.
typedef struct {
    nq_tree_shape_reader_t shape;
    const uint8_t *fields;
    int32_t word_bits;
} nq_word_tree_reader_t;

// The caller has checked the header: n >= 1, b in 1..31, and that
// nq_tree_shape_size_uint32(n) words of shape bits and
// nq_bit_field_size_uint32(n, b) words of fields are readable.
void nq_word_tree_reader_init(nq_word_tree_reader_t *reader, const void *shape_bits, const void *fields,
                              int32_t word_bits, int32_t n);
void nq_word_tree_reader_delete(nq_word_tree_reader_t *reader);
// The next node in pre-order, as nq_tree_shape_next gives it, and in *word
// its stored field minus 1 (so -1 for a field of 0).
nq_tree_shape_event_t nq_word_tree_next(nq_word_tree_reader_t *reader, nq_tree_shape_node_t *node, int32_t *word);

#ifdef __cplusplus
}

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "lm/block.h"
#include "util/bit_field.h"

namespace nq::word_tree {

// Where `word` stands among a node's children from position `from` on: `at`
// is its position when `found`, else the place it would take (the first
// child from `from` on whose word is greater, num_children when none).
struct Place {
    int32_t at;
    bool found;
};

// Searches fetch nodes ahead of their probes once the range is this narrow
// (both candidates for the next probe) and this narrow (all of them).
constexpr int32_t kFetchNext = 2048;
constexpr int32_t kFetchRange = 16;

// Binary search over the strictly ascending children from `from` on. A miss
// ends with lo at the first child whose word is greater, which is where an
// insertion goes. Each probe reads a node of its own: the first few go
// through the same upper positions on every search and stay in cache, the
// later ones are trips to memory, each waiting for the one before; fetching
// ahead lets them overlap. (Interpolated probes take fewer steps on these
// trees but run slower: they land where no other search has been.)
template <class Node>
Place locate(const Node *node, int32_t word, int32_t from = 0) {
    Node *const *children = node->children;
    int32_t lo = 0;
    int32_t hi = node->num_children - 1;
    bool fetched = false;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (mid < from) {
            lo = mid + 1;
            continue;
        }
        if (!fetched && hi - lo < kFetchRange) {
            for (int32_t k = lo < from ? from : lo; k <= hi; ++k) __builtin_prefetch(children[k]);
            fetched = true;
        } else if (!fetched && hi - lo < kFetchNext) {
            const int32_t left = lo + (mid - 1 - lo) / 2;
            if (left >= from) __builtin_prefetch(children[left]);
            __builtin_prefetch(children[mid + 1 + (hi - mid - 1) / 2]);
        }
        const int32_t w = children[mid]->word;
        if (w == word) return {mid, true};
        if (w < word) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return {lo, false};
}

// Position of the child with `word`, -1 when there is none.
template <class Node>
int32_t find(const Node *node, int32_t word) {
    const Place place = locate(node, word);
    return place.found ? place.at : -1;
}

template <class Node>
Node *child(const Node *node, int32_t word) {
    const int32_t k = find(node, word);
    return k < 0 ? nullptr : node->children[k];
}

// The pointers that a children array of `count` entries has room for: the
// next power of two (none for none). Every array of a word tree is
// allocated to this size, so that only an array that is full grows.
inline size_t room(int32_t count) {
    if (count <= 0) return 0;
    size_t r = 1;
    while (r < static_cast<size_t>(count)) r *= 2;
    return r;
}

// A children array with room for `count` entries, from malloc; null when
// memory cannot be had (or for no entries).
template <class Node>
Node **allocate_children(int32_t count) {
    if (count <= 0) return nullptr;
    return static_cast<Node **>(std::malloc(room(count) * sizeof(Node *)));
}

// Makes room for one more child; false (nothing changed) when memory cannot
// be had.
template <class Node>
bool make_room(Node *node) {
    const int32_t count = node->num_children;
    if (count == INT32_MAX) return false;
    if (room(count) > static_cast<size_t>(count)) return true;
    auto **grown = static_cast<Node **>(std::realloc(node->children, room(count + 1) * sizeof(Node *)));
    if (grown == nullptr) return false;
    node->children = grown;
    return true;
}

// A new node from calloc with the word set; the caller sets what else a
// fresh node holds. Null when memory cannot be had.
template <class Node>
Node *make(int32_t word) {
    auto *node = static_cast<Node *>(std::calloc(1, sizeof(Node)));
    if (node != nullptr) node->word = word;
    return node;
}

// Inserts a new child (from `create(word)`) at `place`, where locate put an
// absent `word`, the children from there on moving up one place. Appending
// (place at the end) moves nothing; inserting elsewhere moves the children
// above, which is for the few places that insert into an array they keep
// sorted (a loader appends). On OUT_OF_MEMORY the node keeps exactly the
// children it had.
template <class Node, class Create>
nq_status_t insert_at(Node *node, Place place, int32_t word, Create create, Node **out) {
    *out = nullptr;
    Node *fresh = create(word);
    if (fresh == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    if (!make_room(node)) {
        std::free(fresh);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    const auto count = static_cast<size_t>(node->num_children);
    const auto at = static_cast<size_t>(place.at);
    std::memmove(node->children + at + 1, node->children + at, (count - at) * sizeof(Node *));
    node->children[at] = fresh;
    ++node->num_children;
    *out = fresh;
    return NQ_STATUS_SUCCESS;
}

// Finds the child with `word` or inserts a new one (from `create(word)`) at
// its place in the order, as insert_at does. *inserted tells whether the
// child is new.
template <class Node, class Create>
nq_status_t insert(Node *node, int32_t word, Create create, Node **out, bool *inserted = nullptr) {
    *out = nullptr;
    if (inserted != nullptr) *inserted = false;
    const Place place = locate(node, word);
    if (place.found) {
        *out = node->children[place.at];
        return NQ_STATUS_SUCCESS;
    }
    const nq_status_t status = insert_at(node, place, word, create, out);
    if (inserted != nullptr) *inserted = status == NQ_STATUS_SUCCESS;
    return status;
}

// How many siblings ahead walks fetch nodes: siblings lie anywhere in memory.
constexpr int32_t kAhead = 4;

// Releases a node with its whole subtree without any memory of its own: the
// nodes still to be finished are threaded through the free slot that taking
// a child out of its parent's array leaves, so no stack is needed and
// release cannot fail.
template <class Node>
void release(Node *root) {
    Node *pending = nullptr;  // nodes whose remaining children are still owed
    Node *node = root;
    for (;;) {
        if (node != nullptr) {
            if (node->num_children == 0) {
                std::free(node->children);
                std::free(node);
                node = nullptr;
                continue;
            }
            // Take the last child out; its slot now links to the previous
            // pending node. The children are taken from the last one down:
            // the next few are fetched while this one goes.
            const int32_t last = node->num_children - 1;
            for (int32_t k = last - 1; k >= 0 && k >= last - kAhead; --k) __builtin_prefetch(node->children[k]);
            Node *next = node->children[last];
            node->children[last] = pending;
            node->num_children = last;
            pending = node;
            node = next;
            continue;
        }
        if (pending == nullptr) return;
        Node *holder = pending;
        const int32_t left = holder->num_children;
        Node *link = holder->children[left];
        if (left == 0) {
            std::free(holder->children);
            std::free(holder);
            pending = link;
            continue;
        }
        if (left > kAhead) __builtin_prefetch(holder->children[left - 1 - kAhead]);
        node = holder->children[left - 1];
        holder->children[left - 1] = link;
        holder->num_children = left - 1;
    }
}

// Keeps the first `count` children (count <= num_children; the caller has
// released the others), shrinking the array to room(count) when that is
// smaller, releasing it at 0.
template <class Node>
void truncate(Node *node, int32_t count) {
    if (count == node->num_children) return;
    const size_t had = room(node->num_children);
    node->num_children = count;
    if (count == 0) {
        std::free(node->children);
        node->children = nullptr;
        return;
    }
    if (room(count) == had) return;
    // A shrink that fails keeps the larger block, which is still right.
    auto **shrunk = static_cast<Node **>(std::realloc(node->children, room(count) * sizeof(Node *)));
    if (shrunk != nullptr) node->children = shrunk;
}

// Removes the child at `index` with its subtree; the later children move
// down one place and the array shrinks to the new count (released at 0).
// Linear in the children: a walk that removes many of one node's children
// closes them up once instead (lm/ngram.cpp's pruning does).
template <class Node>
void remove(Node *node, int32_t index) {
    release(node->children[index]);
    const auto count = static_cast<size_t>(node->num_children);
    std::memmove(node->children + index, node->children + index + 1,
                 (count - static_cast<size_t>(index) - 1) * sizeof(Node *));
    truncate(node, node->num_children - 1);
}

// Pre-order walk, children in array order. enter(node, depth) returns
// whether to walk the node's children; leave(node, depth) runs after them.
// False only when the walk's stack could not grow (the walk stops there).
template <class Node, class Enter, class Leave>
bool walk(Node *root, Enter enter, Leave leave) {
    struct Frame {
        Node *node;
        int32_t next;
    };
    try {
        std::vector<Frame> stack;
        if (!enter(root, 0)) {
            leave(root, 0);
            return true;
        }
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == top.node->num_children) {
                Node *done = top.node;
                stack.pop_back();
                leave(done, static_cast<int32_t>(stack.size()));
                continue;
            }
            // The next siblings are fetched while this one is walked.
            if (top.next + kAhead < top.node->num_children) __builtin_prefetch(top.node->children[top.next + kAhead]);
            if (top.next == 0) {
                for (int32_t k = 1; k < kAhead && k < top.node->num_children; ++k) {
                    __builtin_prefetch(top.node->children[k]);
                }
            }
            Node *c = top.node->children[top.next++];
            const auto depth = static_cast<int32_t>(stack.size());
            if (enter(c, depth)) {
                stack.push_back({c, 0});
            } else {
                leave(c, depth);
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

template <class Node, class Enter>
bool walk(Node *root, Enter enter) {
    return walk(root, enter, [](Node *, int32_t) {});
}

template <class A, class B>
struct PairFrame {
    A *a;
    B *b;
    int32_t next;
};

// Walks two trees side by side from their roots. visit(a, b) returns false
// to end the walk (the result is then 0); otherwise the children of a are
// paired with pick(b, a_child, k), k being the child's position, and pairs
// whose pick is null are skipped. 1 when every pair was visited, -1 when the
// stack could not grow. The stack is `scratch`: a second walk over the same
// trees with the same scratch needs no memory of its own.
template <class A, class B, class Visit, class Pick>
int32_t walk_pairs(A *a, B *b, Visit visit, Pick pick, std::vector<PairFrame<A, B>> &scratch) {
    try {
        auto &stack = scratch;
        stack.clear();
        if (!visit(a, b)) return 0;
        stack.push_back({a, b, 0});
        while (!stack.empty()) {
            PairFrame<A, B> &top = stack.back();
            if (top.next == top.a->num_children) {
                stack.pop_back();
                continue;
            }
            const int32_t k = top.next++;
            A *x = top.a->children[k];
            B *y = pick(top.b, x, k);
            if (y == nullptr) continue;
            if (!visit(x, y)) return 0;
            stack.push_back({x, y, 0});
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

template <class A, class B, class Visit, class Pick>
int32_t walk_pairs(A *a, B *b, Visit visit, Pick pick) {
    std::vector<PairFrame<A, B>> scratch;
    return walk_pairs(a, b, visit, pick, scratch);
}

// Same words and child counts all the way down, `same(a, b)` holding for
// every pair. -1 when the walk's stack could not grow.
template <class A, class B, class Same>
int32_t same_shape(A *a, B *b, Same same) {
    return walk_pairs(
        a, b, [&](A *x, B *y) { return x->word == y->word && x->num_children == y->num_children && same(x, y); },
        [](B *y, A *, int32_t k) { return y->children[k]; });
}

// Reads a stored word tree in pre-order: add(parent, shape_node, word, &made)
// makes each node, `parent` pointing to the handle that add gave the node's
// parent (null for the root), and stores the new node's handle in `made`; a
// status other than SUCCESS ends the read. Siblings must come strictly
// ascending by word, as every writer stores them: children out of order
// would each cost a search and a shift of the ones after it, quadratic in a
// wide node. *depth receives the deepest level met. A root closed before all
// n nodes were read ends the read normally. INVALID_ARGUMENT for a shape
// beyond its bounds, a node deeper than `max_depth`, or a child whose word is
// not above its previous sibling's; OUT_OF_MEMORY.
template <class Handle, class Add>
nq_status_t read_tree(nq_word_tree_reader_t *reader, int32_t max_depth, Add add, int32_t *depth) {
    *depth = 0;
    try {
        std::vector<Handle> path;    // the open nodes, path[d] at depth d
        std::vector<int32_t> words;  // words[d]: the word of the latest node at depth d under path[d - 1]
        for (;;) {
            nq_tree_shape_node_t shape;
            int32_t word = 0;
            const nq_tree_shape_event_t event = nq_word_tree_next(reader, &shape, &word);
            if (event != NQ_TREE_SHAPE_NODE) return nq_tree_shape_status(event);
            if (shape.depth > max_depth) return NQ_STATUS_INVALID_ARGUMENT;
            const auto d = static_cast<size_t>(shape.depth);
            if (words.size() > d && words[d] >= word) return NQ_STATUS_INVALID_ARGUMENT;
            Handle made{};
            const nq_status_t status = add(d == 0 ? nullptr : &path[d - 1], shape, word, &made);
            if (status != NQ_STATUS_SUCCESS) return status;
            path.resize(d);
            path.push_back(made);
            words.resize(d);
            words.push_back(word);
            if (shape.depth > *depth) *depth = shape.depth;
        }
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

// Builds a tree from a stored word tree. The root comes from root(word);
// every other node from create(word), appended to its parent's children,
// which must come strictly ascending by word as every writer stores them.
// Then fill(node, shape_node, word) stores the node's payload; a status other
// than SUCCESS ends the walk. *depth receives the deepest level met. A root
// closed before all n nodes were read ends the walk normally.
// INVALID_ARGUMENT for a shape beyond its bounds, a node deeper than
// `max_depth`, or a child whose word is not above its previous sibling's;
// OUT_OF_MEMORY. On failure the part built is released and *out stays null.
template <class Node, class Root, class Create, class Fill>
nq_status_t build(nq_word_tree_reader_t *reader, int32_t max_depth, Root root, Create create, Fill fill, Node **out,
                  int32_t *depth) {
    *out = nullptr;
    Node *top = nullptr;
    const nq_status_t status = read_tree<Node *>(
        reader, max_depth,
        [&](Node *const *parent, const nq_tree_shape_node_t &shape, int32_t word, Node **made) {
            nq_status_t added = NQ_STATUS_SUCCESS;
            if (parent == nullptr) {
                *made = top = root(word);
                if (top == nullptr) added = NQ_STATUS_OUT_OF_MEMORY;
            } else {
                added = insert_at(*parent, Place{(*parent)->num_children, false}, word, create, made);
            }
            return added == NQ_STATUS_SUCCESS ? fill(*made, shape, word) : added;
        },
        depth);
    if (status != NQ_STATUS_SUCCESS) {
        if (top != nullptr) release(top);
        *depth = 0;
        return status;
    }
    *out = top;
    return NQ_STATUS_SUCCESS;
}

// Writes a stored word tree's shape bits and word fields (id + 1 at width b)
// into zeroed words, a node at a time in pre-order: enter(word) on entering a
// node returns its pre-order position, leave() on leaving it.
class TreeWriter {
  public:
    TreeWriter(nq_bit_field_t *shape, nq_bit_field_t *fields, int32_t word_bits)
        : shape_(shape), fields_(fields), word_bits_(word_bits) {}
    uint64_t enter(int32_t word) {
        ++shape_pos_;  // entering bit 0: the words are zeroed
        nq_bit_field_write(fields_, k_, word_bits_, static_cast<uint32_t>(word + 1));
        return k_++;
    }
    void leave() { nq_bit_field_write(shape_, shape_pos_++, 1, 1); }

  private:
    nq_bit_field_t *shape_;
    nq_bit_field_t *fields_;
    int32_t word_bits_;
    uint64_t shape_pos_ = 0;
    uint64_t k_ = 0;
};

// Writes a tree's nodes through `writer` in pre-order, calling
// payload(node, k) with each node's pre-order position k. False only when
// the walk's stack could not grow.
template <class Node, class Payload>
bool write_nodes(Node *root, TreeWriter &writer, Payload payload) {
    return walk(
        root,
        [&](Node *node, int32_t) {
            payload(node, writer.enter(node->word));
            return true;
        },
        [&](Node *, int32_t) { writer.leave(); });
}

// Writes a tree's shape and word fields (id + 1 at width b) in pre-order
// into zeroed words sized for n nodes, calling payload(node, k) with each
// node's pre-order position k. The caller counted n with the same tree.
// False only when the walk's stack could not grow.
template <class Node, class Payload>
bool store(Node *root, nq_bit_field_t *shape, nq_bit_field_t *fields, int32_t word_bits, Payload payload) {
    TreeWriter writer(shape, fields, word_bits);
    return write_nodes(root, writer, payload);
}

// Writes a file of a stored word tree of n nodes: the `header` words, then
// `payload_words` words, then the shape bits, then the word fields at width
// b. fill(writer, area) writes the tree's nodes in pre-order through the
// writer and their payloads into the area, false when it ran out of memory.
// INVALID_ARGUMENT for a file beyond 2^31 - 1 bytes; OUT_OF_MEMORY; IO_ERROR
// when the file cannot be opened, a write or the close fails.
template <class Fill>
nq_status_t save_file_by(const char *path, uint64_t n, int32_t b, std::initializer_list<uint32_t> header,
                         uint64_t payload_words, Fill fill) {
    const uint64_t shape_words = nq_tree_shape_size_uint32(n);
    const uint64_t words = header.size() + payload_words + shape_words + nq_bit_field_size_uint32(n, b);
    if (n > INT32_MAX || words > INT32_MAX / 4) return NQ_STATUS_INVALID_ARGUMENT;
    return save_block(path, [&](int64_t *size, uint8_t **buffer) {
        Malloced<uint32_t> file(static_cast<uint32_t *>(std::calloc(words, 4)));
        if (!file) return NQ_STATUS_OUT_OF_MEMORY;
        std::memcpy(file.get(), header.begin(), 4 * header.size());
        uint32_t *area = file.get() + header.size();
        nq_bit_field_t *shape = area + payload_words;
        TreeWriter writer(shape, shape + shape_words, b);
        if (!fill(writer, area)) return NQ_STATUS_OUT_OF_MEMORY;
        *size = static_cast<int64_t>(4 * words);
        *buffer = reinterpret_cast<uint8_t *>(file.release());
        return NQ_STATUS_SUCCESS;
    });
}

// The same for a tree of nodes: payload(node, k, area) fills the payload of
// each node at pre-order position k.
template <class Node, class Payload>
nq_status_t save_file(const char *path, Node *root, uint64_t n, int32_t b, std::initializer_list<uint32_t> header,
                      uint64_t payload_words, Payload payload) {
    return save_file_by(path, n, b, header, payload_words, [&](TreeWriter &writer, uint32_t *area) {
        return write_nodes(root, writer, [&](Node *node, uint64_t k) { payload(node, k, area); });
    });
}

}  // namespace nq::word_tree
#endif

#endif
