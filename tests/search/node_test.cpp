#include "search/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_fail.h"
#include "util/owned.h"

namespace {

using Pool = nq::Owned<nq_pool_t, nq_pool_delete>;
using Tree = nq::Owned<nq_tree_t, nq_tree_delete>;

// A token pool and a word-history tree whose root the start token holds.
struct Chain {
    Pool pool;
    Tree tree;
    nq_node_t *start = nullptr;

    explicit Chain(int32_t per_page = 8) {
        nq_pool_t *p = nullptr;
        EXPECT_EQ(nq_pool_init(sizeof(nq_node_t), per_page, &p), NQ_STATUS_SUCCESS);
        pool.reset(p);
        nq_tree_t *t = nullptr;
        EXPECT_EQ(nq_tree_init(&t), NQ_STATUS_SUCCESS);
        tree.reset(t);
        start = nq_node_init(pool.get(), nullptr, -1, 0, 0.0f, tree->root, 0, 1);
    }

    // A token extending prev, on prev's branch or, with a word, on its child.
    nq_node_t *extend(nq_node_t *prev, int32_t word = 0, int32_t frame = 1) {
        nq_branch_t *branch = prev->branch;
        if (word != 0) {
            EXPECT_EQ(nq_tree_insert(tree.get(), branch, word, frame, &branch), NQ_STATUS_SUCCESS);
        } else {
            ++branch->refcount;
        }
        return nq_node_init(pool.get(), prev, 0, 0, prev->cost + 1.0f, branch, prev->length + 1, 0);
    }

    // What the map does when it lets go of a token.
    static void drop(nq_node_t *t) {
        --t->refcount;
        nq_node_delete(t);
    }
};

TEST(Node, ReleasingTheLastTokenReleasesItsWholeChainAndTheirBranches) {
    Chain c;
    nq_node_t *a = c.extend(c.start, 5);
    nq_node_t *b = c.extend(a);
    ++b->refcount;  // the map's reference
    EXPECT_EQ(c.start->refcount, 1);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(a->branch, b->branch);
    EXPECT_EQ(a->branch->refcount, 2);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 3);

    Chain::drop(b);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 0);
    // The root went with the start token (the sanitizer build reports a leak
    // otherwise). Tokens went back to the pool oldest first, so b, freed last,
    // is the next one handed out.
    EXPECT_EQ(nq_pool_alloc(c.pool.get()), b);
}

TEST(Node, TokensSharingAPredecessorKeepItAlive) {
    Chain c;
    nq_node_t *a = c.extend(c.start);
    nq_node_t *b1 = c.extend(a, 4);
    nq_node_t *b2 = c.extend(a, 4);
    ++b1->refcount;
    ++b2->refcount;
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(b1->branch, b2->branch);

    Chain::drop(b1);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(b2->branch->refcount, 1);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 3);
    EXPECT_EQ(nq_tree_is_valid(c.tree.get()), 1);

    // Still referenced: left alone.
    nq_node_delete(a);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 3);

    Chain::drop(b2);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 0);
}

// A chain as long as a long recording, every token with a word of its own.
TEST(Node, LongChainsAreReleasedWithoutRecursion) {
    constexpr int32_t kLength = 200000;
    Chain c(4096);
    nq_node_t *t = c.start;
    for (int32_t i = 0; i < kLength; ++i) t = c.extend(t, 1 + i % 5, i);
    ++t->refcount;
    EXPECT_EQ(nq_branch_size(c.tree->root), kLength + 1);
    Chain::drop(t);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 0);
}

TEST(Node, EmptyPoolGivesNullAndLeavesThePredecessor) {
    Chain c(1);
    ++c.start->refcount;
    ++c.start->branch->refcount;
    allocfail::fail_after(0);
    nq_node_t *t = nq_node_init(c.pool.get(), c.start, 0, 0, 0.0f, c.start->branch, 1, 0);
    allocfail::disarm();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(c.start->refcount, 1);
    EXPECT_EQ(nq_pool_size(c.pool.get()), 1);
    --c.start->branch->refcount;
    Chain::drop(c.start);
}

TEST(Node, EqualityComparesPathArcStateCostCountAndBranch) {
    nq_branch_t branch{};
    nq_branch_t other{};
    nq_node_t prev{};
    const nq_node_t base = {&prev, 3, 4, 1.5f, 1, &branch, nullptr, 7, 0};
    auto with = [&](auto change) {
        nq_node_t t = base;
        change(t);
        return t;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        nq_node_t token;
        int equal;
    } cases[] = {
        {base, 1},
        {with([](nq_node_t &t) { t.length = 99, t.flag = 1; }), 1},
        {with([](nq_node_t &t) { t.prev = nullptr; }), 0},
        {with([](nq_node_t &t) { t.arc = 2; }), 0},
        {with([](nq_node_t &t) { t.state = 5; }), 0},
        {with([](nq_node_t &t) { t.cost = 1.25f; }), 0},
        {with([](nq_node_t &t) { t.refcount = 2; }), 0},
        {with([&](nq_node_t &t) { t.branch = &other; }), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(nq_node_is_equal(&base, &c.token), c.equal);
    nq_node_t a = with([&](nq_node_t &t) { t.cost = nan; });
    EXPECT_EQ(nq_node_is_equal(&a, &a), 0);
}

}  // namespace
