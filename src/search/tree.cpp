#include "search/tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "util/hash.h"
#include "util/log.h"
#include "util/owned.h"

namespace {

// Labels are ordered as unsigned values.
bool word_less(int32_t a, int32_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); }

// First index whose word is not below `word` (strict = false) or above it (strict = true).
int32_t bound(const nq_branch_t *branch, int32_t word, bool strict) {
    int32_t lo = 0;
    int32_t hi = branch->child_count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t w = branch->children[mid]->word;
        if (strict ? !word_less(word, w) : word_less(w, word)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

int32_t index_of(const nq_branch_t *branch, int32_t word) {
    const int32_t i = bound(branch, word, false);
    return i < branch->child_count && branch->children[i]->word == word ? i : -1;
}

void release(nq_branch_t *branch) {
    std::free(branch->children);
    std::free(branch);
}

// Held by a token, a child in the array, or a pending child.
bool held(const nq_branch_t *branch) {
    return branch->refcount != 0 || branch->child_count != 0 || branch->pending_children != 0;
}

// Room in `children` for every child and pending child and `more` besides,
// grown to twice what is needed. False (branch unchanged) without memory.
bool make_room(nq_branch_t *branch, int32_t more) {
    const int64_t needed = int64_t{branch->child_count} + branch->pending_children + more;
    if (needed <= branch->child_capacity) return true;
    if (needed > INT32_MAX) return false;
    const int64_t room = std::min<int64_t>(std::max<int64_t>(4, 2 * needed), INT32_MAX);
    auto *children =
        static_cast<nq_branch_t **>(std::realloc(branch->children, static_cast<size_t>(room) * sizeof(nq_branch_t *)));
    if (children == nullptr) return false;
    branch->children = children;
    branch->child_capacity = static_cast<int32_t>(room);
    return true;
}

// Puts the child at its place among the children; the room is there.
void insert_sorted(nq_branch_t *branch, nq_branch_t *child) {
    const auto count = static_cast<size_t>(branch->child_count);
    const int32_t at = bound(branch, child->word, true);
    std::memmove(branch->children + at + 1, branch->children + at,
                 (count - static_cast<size_t>(at)) * sizeof(nq_branch_t *));
    branch->children[at] = child;
    ++branch->child_count;
}

// Gives back the room of a branch that uses a quarter of it or less: all of
// it when nothing is left to keep room for. Shrinking hardly fails; when it
// does the larger array serves as well.
void shrink(nq_branch_t *branch) {
    const int64_t used = int64_t{branch->child_count} + branch->pending_children;
    if (used == 0) {
        std::free(branch->children);
        branch->children = nullptr;
        branch->child_capacity = 0;
        return;
    }
    if (4 * used > branch->child_capacity || branch->child_capacity <= 4) return;
    const auto room = static_cast<int32_t>(2 * used);
    auto *children =
        static_cast<nq_branch_t **>(std::realloc(branch->children, static_cast<size_t>(room) * sizeof(nq_branch_t *)));
    if (children == nullptr) return;
    branch->children = children;
    branch->child_capacity = room;
}

// Takes `branch` from its parent's array and releases it, then every
// ancestor left unheld.
void release_upward(nq_branch_t *branch) {
    nq_branch_t *up = branch->parent;
    if (up != nullptr) nq_branch_remove_child(up, branch);
    release(branch);
    while (up != nullptr && !held(up) && up->pending == 0) {
        nq_branch_t *above = up->parent;
        if (above != nullptr) nq_branch_remove_child(above, up);
        release(up);
        up = above;
    }
}

// A child found again: it gains a reference and counts as used in `frame`.
nq_branch_t *take_up(nq_branch_t *child, int32_t frame) {
    if (frame > child->last_frame) child->last_frame = frame;
    ++child->refcount;
    return child;
}

}  // namespace

// The pending branches of a step in the order they were made, and an index
// of them by parent and word. Each step starts a new generation of the
// index, in which older slots count as empty, so nothing is cleared.
struct nq_tree_pending {
    struct Slot {
        const nq_branch_t *parent;
        int32_t word;
        uint32_t generation;  // empty unless the current one
        nq_branch_t *branch;
    };
    std::vector<nq_branch_t *> made;
    std::vector<Slot> slots;
    uint32_t generation = 1;
    uint64_t seed = nq::hash_seed(this);

    size_t home(const nq_branch_t *parent, int32_t word) const {
        const uint64_t key = reinterpret_cast<uintptr_t>(parent) * 31 + static_cast<uint32_t>(word);
        return static_cast<size_t>(nq::mix64(key ^ seed)) & (slots.size() - 1);
    }

    nq_branch_t *find(const nq_branch_t *parent, int32_t word) const {
        if (slots.empty()) return nullptr;
        for (size_t i = home(parent, word);; i = (i + 1) & (slots.size() - 1)) {
            const Slot &slot = slots[i];
            if (slot.generation != generation) return nullptr;
            if (slot.parent == parent && slot.word == word) return slot.branch;
        }
    }

    // Room for one more branch in `made` and in the index, which stays at
    // most half full; throws std::bad_alloc.
    void reserve_one() {
        if (made.size() == made.capacity()) made.reserve(std::max<size_t>(64, 2 * made.size()));
        if (2 * (made.size() + 1) <= slots.size()) return;
        size_t size = 128;
        while (size < 4 * (made.size() + 1)) size *= 2;
        std::vector<Slot> old(size, Slot{nullptr, 0, 0, nullptr});
        old.swap(slots);
        for (nq_branch_t *b : made) put(b);
    }

    // With the room reserved.
    void add(nq_branch_t *branch) {
        made.push_back(branch);
        put(branch);
    }

    void put(nq_branch_t *branch) {
        size_t i = home(branch->parent, branch->word);
        while (slots[i].generation == generation) i = (i + 1) & (slots.size() - 1);
        slots[i] = {branch->parent, branch->word, generation, branch};
    }

    void next_generation() {
        made.clear();
        if (++generation == 0) {  // after 2^32 steps: make every slot empty again
            for (Slot &slot : slots) slot.generation = 0;
            generation = 1;
        }
    }
};

namespace {

// Pre-order walk of the subtree under `top`, calling visit(branch, depth below
// top). It climbs back through the parent links, finding a branch's place
// among its siblings by its word, so it needs no stack.
template <class Visit>
void walk(const nq_branch_t *top, Visit visit) {
    const nq_branch_t *b = top;
    int32_t depth = 0;
    visit(b, depth);
    for (;;) {
        if (b->child_count > 0) {
            b = b->children[0];
            visit(b, ++depth);
            continue;
        }
        for (;;) {
            if (b == top) return;
            const nq_branch_t *parent = b->parent;
            const int32_t next = index_of(parent, b->word) + 1;
            if (next < parent->child_count) {
                b = parent->children[next];
                visit(b, depth);
                break;
            }
            b = parent;
            --depth;
        }
    }
}

void print_line(const nq_branch_t *branch, const nq_graph_t *graph, int64_t levels) {
    for (int64_t i = 0; i < levels; ++i) nq_log(NQ_LOG_GREEN "| " NQ_LOG_RESET);
    if (graph == nullptr) {
        nq_log(NQ_LOG_GREEN "%u\n" NQ_LOG_RESET, static_cast<uint32_t>(branch->word));
    } else {
        nq_log(NQ_LOG_GREEN "%s\n" NQ_LOG_RESET, branch->word == 0 ? "-" : nq_graph_word(graph, branch->word));
    }
}

}  // namespace

extern "C" {

nq_status_t nq_branch_init(nq_branch_t *parent, int32_t word, int32_t last_frame, nq_branch_t **out) {
    *out = nullptr;
    auto *branch = static_cast<nq_branch_t *>(std::calloc(1, sizeof(nq_branch_t)));
    if (branch == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    branch->parent = parent;
    branch->word = word;
    branch->refcount = 1;
    branch->last_frame = last_frame;
    if (parent != nullptr && nq_branch_add_child(parent, branch) != NQ_STATUS_SUCCESS) {
        std::free(branch);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    *out = branch;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_branch_add_child(nq_branch_t *branch, nq_branch_t *child) {
    if (!make_room(branch, 1)) return NQ_STATUS_OUT_OF_MEMORY;
    insert_sorted(branch, child);
    return NQ_STATUS_SUCCESS;
}

nq_branch_t *nq_branch_find_child(const nq_branch_t *branch, int32_t word) {
    const int32_t i = index_of(branch, word);
    return i < 0 ? nullptr : branch->children[i];
}

int32_t nq_branch_find_child_index(const nq_branch_t *branch, int32_t word) { return index_of(branch, word); }

nq_status_t nq_branch_remove_child(nq_branch_t *branch, nq_branch_t *child) {
    const int32_t i = index_of(branch, child->word);
    if (i < 0 || branch->children[i] != child) return NQ_STATUS_SUCCESS;
    const int32_t count = branch->child_count - 1;
    std::memmove(branch->children + i, branch->children + i + 1,
                 static_cast<size_t>(count - i) * sizeof(nq_branch_t *));
    branch->child_count = count;
    shrink(branch);
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_branch_delete(nq_branch_t *branch) {
    if (branch == nullptr || held(branch) || branch->pending != 0) return NQ_STATUS_SUCCESS;
    release_upward(branch);
    return NQ_STATUS_SUCCESS;
}

int32_t nq_branch_size(const nq_branch_t *branch) {
    int32_t size = 0;
    walk(branch, [&](const nq_branch_t *, int32_t) { ++size; });
    return size;
}

nq_status_t nq_tree_init(nq_tree_t **out) {
    *out = nullptr;
    nq::Owned<nq_tree_t, nq_tree_delete> tree(static_cast<nq_tree_t *>(std::calloc(1, sizeof(nq_tree_t))));
    if (!tree) return NQ_STATUS_OUT_OF_MEMORY;
    if (nq_branch_init(nullptr, 0, 0, &tree->root) != NQ_STATUS_SUCCESS) return NQ_STATUS_OUT_OF_MEMORY;
    tree->current = tree->root;
    *out = tree.release();
    return NQ_STATUS_SUCCESS;
}

void nq_tree_delete(nq_tree_t *tree) {
    if (tree == nullptr) return;
    delete tree->pending;
    std::free(tree);
}

nq_branch_t *nq_tree_root(const nq_tree_t *tree) { return tree->root; }

nq_branch_t *nq_tree_current(const nq_tree_t *tree) { return tree->current; }

nq_status_t nq_tree_insert(nq_tree_t *, nq_branch_t *branch, int32_t word, int32_t frame, nq_branch_t **out) {
    nq_branch_t *child = nq_branch_find_child(branch, word);
    if (child == nullptr) return nq_branch_init(branch, word, frame, out);
    *out = take_up(child, frame);
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_tree_insert_pending(nq_tree_t *tree, nq_branch_t *branch, int32_t word, int32_t frame,
                                   nq_branch_t **out) {
    *out = nullptr;
    nq_branch_t *child = nq_branch_find_child(branch, word);
    if (child == nullptr && tree->pending != nullptr) child = tree->pending->find(branch, word);
    if (child != nullptr) {
        // A pending child released in this step is taken up again.
        *out = take_up(child, frame);
        return NQ_STATUS_SUCCESS;
    }
    if (!make_room(branch, 1)) return NQ_STATUS_OUT_OF_MEMORY;
    try {
        if (tree->pending == nullptr) tree->pending = new nq_tree_pending;
        tree->pending->reserve_one();
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    // Made without a parent, so that it stays out of the parent's array.
    if (nq_branch_init(nullptr, word, frame, &child) != NQ_STATUS_SUCCESS) return NQ_STATUS_OUT_OF_MEMORY;
    child->parent = branch;
    child->pending = 1;
    ++branch->pending_children;
    tree->pending->add(child);
    *out = child;
    return NQ_STATUS_SUCCESS;
}

void nq_tree_link_pending(nq_tree_t *tree) {
    nq_tree_pending *pending = tree->pending;
    if (pending == nullptr) return;
    // Latest first: a pending branch's pending children were made after it,
    // so they have joined it or gone before it is looked at.
    for (auto b = pending->made.rbegin(); b != pending->made.rend(); ++b) {
        nq_branch_t *branch = *b;
        nq_branch_t *parent = branch->parent;
        branch->pending = 0;
        --parent->pending_children;
        if (held(branch)) {
            insert_sorted(parent, branch);
        } else {
            release(branch);
            if (parent->pending == 0) {
                if (held(parent)) {
                    shrink(parent);
                } else {
                    release_upward(parent);
                }
            }
        }
    }
    pending->next_generation();
}

nq_status_t nq_tree_partial_outputs(nq_tree_t *tree, int32_t frame, int32_t *count, int32_t **words) {
    *count = 0;
    *words = nullptr;
    // First walk: how far the settled words reach.
    int32_t n = 0;
    const nq_branch_t *b = tree->current;
    while (b->last_frame < frame && b->child_count == 1) {
        b = b->children[0];
        ++n;
    }
    if (n == 0) return NQ_STATUS_SUCCESS;
    auto *out = static_cast<int32_t *>(std::malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (out == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    nq_branch_t *at = tree->current;
    for (int32_t i = 0; i < n; ++i) {
        at = at->children[0];
        out[i] = at->word;
    }
    tree->current = at;
    *count = n;
    *words = out;
    return NQ_STATUS_SUCCESS;
}

int nq_tree_is_valid(const nq_tree_t *tree) {
    int valid = 1;
    walk(tree->root, [&](const nq_branch_t *b, int32_t) {
        if (b->refcount == 0 && b->child_count == 0) valid = 0;
    });
    return valid;
}

void nq_tree_print(const nq_tree_t *tree, const nq_graph_t *graph) { nq_tree_print_helper(tree->root, graph, 0); }

void nq_tree_print_helper(const nq_branch_t *branch, const nq_graph_t *graph, int32_t indent) {
    walk(branch, [&](const nq_branch_t *b, int32_t depth) { print_line(b, graph, indent / 2 + int64_t{depth}); });
}

}  // extern "C"
