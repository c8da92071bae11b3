// Tokens for the container tests: a token pool and a word-history tree whose
// root the start token holds, and ways to make tokens and let go of them.
#ifndef NQ_TESTS_SEARCH_TOKEN_FIXTURE_H
#define NQ_TESTS_SEARCH_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include "search/node.h"
#include "search/pool.h"
#include "search/tree.h"
#include "util/owned.h"

namespace searchtest {

using Pool = nq::Owned<nq_pool_t, nq_pool_delete>;
using Tree = nq::Owned<nq_tree_t, nq_tree_delete>;

// With `hold`, the fixture keeps a reference on the start token (as the
// decoder's map does) and lets go of it last, so that whatever the test left
// behind is released; without, the start token goes with the last token
// extending it.
struct Tokens {
    Pool pool;
    Tree tree;
    nq_node_t *start = nullptr;
    bool hold;

    explicit Tokens(int32_t per_page = 8, bool hold_start = true) : hold(hold_start) {
        nq_pool_t *p = nullptr;
        EXPECT_EQ(nq_pool_init(sizeof(nq_node_t), per_page, &p), NQ_STATUS_SUCCESS);
        pool.reset(p);
        nq_tree_t *t = nullptr;
        EXPECT_EQ(nq_tree_init(&t), NQ_STATUS_SUCCESS);
        tree.reset(t);
        start = nq_node_init(pool.get(), nullptr, -1, 0, 0.0f, tree->root, 0, 1);
        if (hold) ++start->refcount;
    }
    ~Tokens() {
        if (hold) drop(start);
    }
    Tokens(const Tokens &) = delete;
    Tokens &operator=(const Tokens &) = delete;

    // A token extending prev, on prev's branch or, with a word, on its child.
    nq_node_t *extend(nq_node_t *prev, int32_t word = 0, int32_t frame = 1) {
        return make(prev, prev->state, prev->flag, prev->cost + 1.0f, word, frame);
    }

    // A token of a chosen key and cost extending prev.
    nq_node_t *make(nq_node_t *prev, int32_t state, uint8_t flag, float cost, int32_t word = 0, int32_t frame = 1) {
        nq_branch_t *branch = prev->branch;
        if (word != 0) {
            EXPECT_EQ(nq_tree_insert(tree.get(), branch, word, frame, &branch), NQ_STATUS_SUCCESS);
        } else {
            ++branch->refcount;
        }
        return nq_node_init(pool.get(), prev, 0, state, cost, branch, prev->length + 1, flag);
    }

    int32_t live() const { return nq_pool_size(pool.get()); }

    // What a holder does when it lets go of a token.
    static void drop(nq_node_t *t) {
        --t->refcount;
        nq_node_delete(t);
    }
};

}  // namespace searchtest

#endif
