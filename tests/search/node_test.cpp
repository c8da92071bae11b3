/*
 * Checks the reference counting of search tokens built through the Tokens fixture. Dropping the
 * last reference returns a token, its predecessors and their shared branch to the pool, while a
 * token still referenced is kept. A 200000-token chain is freed completely, a failed allocation
 * leaves its predecessor's count unchanged, and token equality ignores length and flag.
 */
#include "search/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/alloc_fail.h"
#include "token_fixture.h"

namespace {

using searchtest::Tokens;

TEST(Node, ReleasingTheLastTokenReleasesItsWholeChainAndTheirBranches) {
    Tokens c(8, false);
    nq_node_t *a = c.extend(c.start, 5);
    nq_node_t *b = c.extend(a);
    ++b->refcount;  // the map's reference
    EXPECT_EQ(c.start->refcount, 1);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(a->branch, b->branch);
    // a and b each hold the shared branch, so its count is 2.
    EXPECT_EQ(a->branch->refcount, 2);
    EXPECT_EQ(c.live(), 3);

    Tokens::drop(b);
    // Dropping b's only reference cascades through a to start, leaving no token alive.
    EXPECT_EQ(c.live(), 0);
    // The root went with the start token (the sanitizer build reports a leak
    // otherwise). Tokens went back to the pool oldest first, so b, freed last,
    // is the next one handed out.
    EXPECT_EQ(nq_pool_alloc(c.pool.get()), b);
}

TEST(Node, TokensSharingAPredecessorKeepItAlive) {
    Tokens c(8, false);
    nq_node_t *a = c.extend(c.start);
    nq_node_t *b1 = c.extend(a, 4);
    nq_node_t *b2 = c.extend(a, 4);
    ++b1->refcount;
    ++b2->refcount;
    // b1 and b2 each hold a, so dropping one of them leaves a alive with count 1.
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(b1->branch, b2->branch);

    Tokens::drop(b1);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(b2->branch->refcount, 1);
    EXPECT_EQ(c.live(), 3);
    EXPECT_EQ(nq_tree_is_valid(c.tree.get()), 1);

    // Still referenced: left alone.
    nq_node_delete(a);
    EXPECT_EQ(c.live(), 3);

    Tokens::drop(b2);
    EXPECT_EQ(c.live(), 0);
}

// A chain as long as a long recording, every token with a word of its own.
TEST(Node, LongChainsAreReleasedWithoutRecursion) {
    constexpr int32_t kLength = 200000;
    Tokens c(4096, false);
    nq_node_t *t = c.start;
    for (int32_t i = 0; i < kLength; ++i) t = c.extend(t, 1 + i % 5, i);
    ++t->refcount;
    // The start token plus kLength extensions, 200001 tokens in the root's branch.
    EXPECT_EQ(nq_branch_size(c.tree->root), kLength + 1);
    Tokens::drop(t);
    EXPECT_EQ(c.live(), 0);
}

TEST(Node, EmptyPoolGivesNullAndLeavesThePredecessor) {
    Tokens c(1, false);
    // Extra references on start and its branch let the test check that the failed init takes none
    // of its own.
    ++c.start->refcount;
    ++c.start->branch->refcount;
    allocfail::fail_after(0);
    nq_node_t *t = nq_node_init(c.pool.get(), c.start, 0, 0, 0.0f, c.start->branch, 1, 0);
    allocfail::disarm();
    EXPECT_EQ(t, nullptr);
    // Still 1: the failed init took no reference on its predecessor.
    EXPECT_EQ(c.start->refcount, 1);
    EXPECT_EQ(c.live(), 1);
    // Give back the extra branch reference so that dropping start frees everything.
    --c.start->branch->refcount;
    Tokens::drop(c.start);
}

TEST(Node, EqualityComparesPathArcStateCostCountAndBranch) {
    nq_branch_t branch{};
    nq_branch_t other{};
    nq_node_t prev{};
    const nq_node_t base = {&prev, 3, 4, 1.5f, 1, &branch, nullptr, 7, 0, 0, 0};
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
    // Changing only length and flag still compares equal; changing any other field, the reference
    // count included, gives 0.
    for (const auto &c : cases) EXPECT_EQ(nq_node_is_equal(&base, &c.token), c.equal);
    nq_node_t a = with([&](nq_node_t &t) { t.cost = nan; });
    // A NaN cost never equals itself, so such a token is unequal even to itself.
    EXPECT_EQ(nq_node_is_equal(&a, &a), 0);
}

}  // namespace
