#include "search/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/alloc_fail.h"
#include "common/child.h"
#include "graph_fixture.h"
#include "util/owned.h"

namespace {

using Tree = nq::Owned<nq_tree_t, nq_tree_delete>;

Tree make_tree() {
    nq_tree_t *tree = nullptr;
    EXPECT_EQ(nq_tree_init(&tree), NQ_STATUS_SUCCESS);
    return Tree(tree);
}

nq_branch_t *add(nq_branch_t *parent, int32_t word, int32_t last_frame = 0) {
    nq_branch_t *b = nullptr;
    EXPECT_EQ(nq_branch_init(parent, word, last_frame, &b), NQ_STATUS_SUCCESS);
    return b;
}

std::vector<int32_t> child_words(const nq_branch_t *b) {
    std::vector<int32_t> words;
    for (int32_t i = 0; i < b->child_count; ++i) words.push_back(b->children[i]->word);
    return words;
}

// Drops the reference the branch was made with; it goes, with the ancestors
// that it leaves unreferenced and childless.
void drop(nq_branch_t *b) {
    --b->refcount;
    nq_branch_delete(b);
}

TEST(Branch, ChildrenStaySortedAndExactlySized) {
    nq_branch_t *root = add(nullptr, 0);
    nq_branch_t *five = add(root, 5);
    nq_branch_t *two = add(root, 2);
    nq_branch_t *nine = add(root, 9);
    nq_branch_t *top = add(root, -1);  // labels compare as unsigned: last
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{2, 5, 9, -1}));
    EXPECT_EQ(nq_branch_find_child(root, 9), nine);
    EXPECT_EQ(nq_branch_find_child(root, 7), nullptr);
    EXPECT_EQ(nq_branch_find_child_index(root, 5), 1);
    EXPECT_EQ(nq_branch_find_child_index(root, -1), 3);
    EXPECT_EQ(nq_branch_find_child_index(root, 1), -1);
    EXPECT_EQ(nq_branch_size(root), 5);

    drop(top);
    drop(five);
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{2, 9}));
    // The array is shrunk to exactly the count (the sanitizer build sees a
    // read past it).
    EXPECT_EQ(root->children[1], nine);

    nq_branch_t stranger{};
    stranger.word = 2;  // same word, not a child: nothing changes
    EXPECT_EQ(nq_branch_remove_child(root, &stranger), NQ_STATUS_SUCCESS);
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{2, 9}));

    drop(two);
    drop(nine);
    EXPECT_EQ(root->child_count, 0);
    EXPECT_EQ(root->children, nullptr);
    drop(root);
}

TEST(Branch, ReleaseClimbsWhileAncestorsAreUnreferencedAndChildless) {
    nq_branch_t *root = add(nullptr, 0);
    nq_branch_t *a = add(root, 1);
    nq_branch_t *ab = add(a, 2);
    nq_branch_t *abc = add(ab, 3);
    nq_branch_t *abd = add(ab, 4);
    --a->refcount;  // a stays: it has a child
    --ab->refcount;
    nq_branch_delete(a);
    nq_branch_delete(ab);
    EXPECT_EQ(nq_branch_size(root), 5);

    drop(abc);  // ab keeps abd
    EXPECT_EQ(nq_branch_size(root), 4);
    drop(abd);  // ab and a go; the referenced root stays
    EXPECT_EQ(nq_branch_size(root), 1);
    EXPECT_EQ(root->children, nullptr);

    // Still referenced: nothing happens.
    nq_branch_t *b = add(root, 7);
    EXPECT_EQ(nq_branch_delete(b), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_branch_size(root), 2);
    drop(root);  // has a child: stays
    EXPECT_EQ(nq_branch_size(root), 2);
    drop(b);  // both go
}

// A word history as long as a long recording is released and walked without
// one call frame per branch.
TEST(Branch, DeepHistoriesNeedNoRecursion) {
    constexpr int32_t kDepth = 300000;
    nq_branch_t *root = add(nullptr, 0);
    nq_branch_t *b = root;
    for (int32_t i = 0; i < kDepth; ++i) {
        nq_branch_t *child = add(b, 1 + i % 3);
        --b->refcount;
        b = child;
    }
    add(root, 9);  // a sibling at the top, held
    EXPECT_EQ(nq_branch_size(root), kDepth + 2);
    ++root->refcount;
    drop(b);
    EXPECT_EQ(nq_branch_size(root), 2);
    drop(root->children[0]);
    drop(root);
}

// A branch's children array grows and shrinks by doubling and halving: ten
// thousand children added in descending order (each goes to the front) and
// removed again cost a few dozen reallocations beside the branches
// themselves, where one slot at a time cost one each.
TEST(Branch, ChildrenArraysGrowAndShrinkGeometrically) {
    constexpr int32_t kChildren = 10000;
    nq_branch_t *root = add(nullptr, 0);
    std::vector<nq_branch_t *> made;
    const int64_t before = allocfail::count();
    for (int32_t w = kChildren; w >= 1; --w) made.push_back(add(root, w));
    EXPECT_LE(allocfail::count() - before, kChildren + 64);
    ASSERT_EQ(root->child_count, kChildren);
    EXPECT_EQ(root->children[0]->word, 1);
    EXPECT_EQ(root->children[kChildren - 1]->word, kChildren);
    EXPECT_GE(root->child_capacity, kChildren);
    EXPECT_LE(root->child_capacity, 2 * kChildren);
    const int64_t removing = allocfail::count();
    for (auto b = made.rbegin(); b != made.rend(); ++b) drop(*b);
    EXPECT_LE(allocfail::count() - removing, 64);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(root->child_capacity, 0);
    drop(root);
}

TEST(Branch, AllocationFailuresLeaveTheParentUnchanged) {
    nq_branch_t *root = add(nullptr, 0);
    add(root, 4);
    add(root, 8);
    allocfail::sweep([&](allocfail::Trial &trial) {
        nq_branch_t *made = reinterpret_cast<nq_branch_t *>(1);
        if (trial.run([&] { return nq_branch_init(root, 6, 3, &made); }) == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(child_words(root), (std::vector<int32_t>{4, 6, 8}));
            drop(made);
        } else {
            EXPECT_EQ(made, nullptr);
        }
        EXPECT_EQ(child_words(root), (std::vector<int32_t>{4, 8}));
    });
    drop(root->children[1]);
    drop(root->children[0]);
    drop(root);
}

TEST(Tree, InsertFindsTheExistingChildAndKeepsTheLaterFrame) {
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    EXPECT_EQ(nq_tree_current(tree.get()), root);
    EXPECT_EQ(root->refcount, 1);
    EXPECT_EQ(root->word, 0);
    nq_branch_t *first = nullptr;
    nq_branch_t *second = nullptr;
    ASSERT_EQ(nq_tree_insert(tree.get(), root, 3, 7, &first), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_tree_insert(tree.get(), root, 3, 5, &second), NQ_STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->refcount, 2);
    EXPECT_EQ(first->last_frame, 7);
    ASSERT_EQ(nq_tree_insert(tree.get(), root, 3, 9, &second), NQ_STATUS_SUCCESS);
    EXPECT_EQ(first->last_frame, 9);
    EXPECT_EQ(root->child_count, 1);
    first->refcount = 1;
    drop(first);
    drop(root);
}

// Pending children are found by later inserts of the step (also after their
// last holder let go) but kept out of the arrays; at the end of the step the
// held ones join their parents in order and the others go, with every
// ancestor that only they held.
TEST(Tree, PendingChildrenJoinAtTheEndOfTheStepOrGo) {
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    nq_branch_t *held_only_by_pending = add(root, 8);  // linked, held by a token that lets go below
    const auto pending = [&](nq_branch_t *parent, int32_t word, int32_t frame = 3) {
        nq_branch_t *b = nullptr;
        EXPECT_EQ(nq_tree_insert_pending(tree.get(), parent, word, frame, &b), NQ_STATUS_SUCCESS);
        return b;
    };
    nq_branch_t *five = pending(root, 5);
    nq_branch_t *two = pending(root, 2);
    nq_branch_t *nine = pending(root, 9);
    EXPECT_EQ(pending(root, 5, 2), five);  // found again: one more holder
    EXPECT_EQ(five->refcount, 2);
    EXPECT_EQ(five->last_frame, 3);
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{8}));  // not in the array yet
    EXPECT_EQ(root->pending_children, 3);

    drop(nine);  // let go, but pending: kept for the step
    EXPECT_EQ(pending(root, 9), nine);  // taken up again
    EXPECT_EQ(nine->refcount, 1);
    drop(two);  // let go for good
    nq_branch_t *seven = pending(five, 7);  // a pending child of a pending branch, let go
    drop(seven);
    nq_branch_t *four = pending(held_only_by_pending, 4);
    drop(held_only_by_pending);  // now held by its pending child only
    drop(four);                  // and so goes with it at the end

    nq_tree_link_pending(tree.get());
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{5, 9}));
    EXPECT_EQ(root->pending_children, 0);
    EXPECT_EQ(five->child_count, 0);
    EXPECT_EQ(five->pending, 0);
    EXPECT_EQ(nq_tree_is_valid(tree.get()), 1);

    // The next step starts afresh: 5 is found in the array, 6 is pending.
    EXPECT_EQ(pending(root, 5, 4), five);
    EXPECT_EQ(five->refcount, 3);
    EXPECT_EQ(five->last_frame, 4);
    nq_branch_t *six = pending(root, 6, 4);
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{5, 9}));
    nq_tree_link_pending(tree.get());
    EXPECT_EQ(child_words(root), (std::vector<int32_t>{5, 6, 9}));
    for (nq_branch_t *b : {six, nine, five, five, five}) drop(b);
    EXPECT_EQ(root->children, nullptr);
    drop(root);
}

TEST(Tree, FailedPendingInsertChangesNothing) {
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    nq_branch_t *four = add(root, 4);
    allocfail::sweep([&](allocfail::Trial &trial) {
        nq_branch_t *made = reinterpret_cast<nq_branch_t *>(1);
        if (trial.run([&] { return nq_tree_insert_pending(tree.get(), root, 6, 3, &made); }) == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(root->pending_children, 1);
            drop(made);
        } else {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(root->pending_children, 0);
        }
        nq_tree_link_pending(tree.get());
        EXPECT_EQ(child_words(root), (std::vector<int32_t>{4}));
    });
    drop(four);
    drop(root);
}

struct Partial {
    int32_t frame;
    std::vector<int32_t> words;
    int32_t current_word;  // word of `current` afterwards
};

// root (last used at 2) -> 3 (at 4) -> 7 (at 9) -> {1, 2}
TEST(Tree, PartialOutputsFollowSingleChildrenOfBranchesLastUsedBefore) {
    const std::vector<Partial> steps = {
        {2, {}, 0},    // the root was used in this very step
        {3, {3}, 3},   // 3 was used in step 4: settled, but its child not yet
        {3, {}, 3},    // asked again: nothing new
        {10, {7}, 7},  // 7 has two children: stop there
        {10, {}, 7},
    };
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    root->last_frame = 2;
    nq_branch_t *three = add(root, 3, 4);
    nq_branch_t *seven = add(three, 7, 9);
    nq_branch_t *leaves[] = {add(seven, 1, 9), add(seven, 2, 9)};
    for (const Partial &s : steps) {
        int32_t count = -1;
        int32_t *words = reinterpret_cast<int32_t *>(1);
        ASSERT_EQ(nq_tree_partial_outputs(tree.get(), s.frame, &count, &words), NQ_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<int32_t>(words, words + count), s.words) << "frame " << s.frame;
        EXPECT_EQ(words == nullptr, count == 0);
        EXPECT_EQ(nq_tree_current(tree.get())->word, s.current_word);
        std::free(words);
    }

    // From the root again, both settled words come at once.
    tree->current = root;
    int32_t count = 0;
    int32_t *words = nullptr;
    ASSERT_EQ(nq_tree_partial_outputs(tree.get(), 10, &count, &words), NQ_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<int32_t>(words, words + count), (std::vector<int32_t>{3, 7}));
    EXPECT_EQ(nq_tree_current(tree.get()), seven);
    std::free(words);

    tree->current = root;
    allocfail::fail_after(0);
    EXPECT_EQ(nq_tree_partial_outputs(tree.get(), 10, &count, &words), NQ_STATUS_OUT_OF_MEMORY);
    allocfail::disarm();
    EXPECT_EQ(nq_tree_current(tree.get()), root);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words, nullptr);

    --three->refcount;
    --seven->refcount;
    nq_branch_delete(seven);
    nq_branch_delete(three);
    drop(leaves[0]);
    drop(leaves[1]);
    drop(root);
}

TEST(Tree, ValidUnlessABranchShouldHaveBeenReleased) {
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    EXPECT_EQ(nq_tree_is_valid(tree.get()), 1);
    nq_branch_t *a = add(root, 1);
    nq_branch_t *b = add(a, 2);
    --a->refcount;  // unreferenced but has a child: fine
    EXPECT_EQ(nq_tree_is_valid(tree.get()), 1);
    --b->refcount;  // leaked leaf, deep in the tree
    EXPECT_EQ(nq_tree_is_valid(tree.get()), 0);
    ++b->refcount;
    drop(b);
    --root->refcount;  // childless root without a reference
    EXPECT_EQ(nq_tree_is_valid(tree.get()), 0);
    nq_branch_delete(root);
}

TEST(Tree, InitFailureReleasesWhatItGot) {
    allocfail::each_failure(
        [] {
            nq_tree_t *tree = reinterpret_cast<nq_tree_t *>(1);
            const nq_status_t status = nq_tree_init(&tree);
            EXPECT_EQ(status == NQ_STATUS_SUCCESS, tree != nullptr);
            if (tree != nullptr) drop(nq_tree_root(tree));
            nq_tree_delete(tree);
        },
        [](bool) {});
}

// Root -> a -> b, root -> c: one line a branch, one "| " a level, each piece green.
TEST(Tree, ListingShowsOneLinePerBranchIndentedByDepth) {
    const searchtest::Graph graph = searchtest::load(
        {{"a", "b", "c"}, 1, {{{1}}, {{1}}, {{1}}}, {{-1, -1, 127, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}}});
    ASSERT_TRUE(graph);
    Tree tree = make_tree();
    nq_branch_t *root = nq_tree_root(tree.get());
    nq_branch_t *c = add(root, 3);
    nq_branch_t *a = add(root, 1);
    nq_branch_t *b = add(a, 2);
    const std::string g = "\x1b[32m", r = "\x1b[0m";
    const std::string bar = g + "| " + r;
    const struct {
        const nq_graph_t *graph;
        const nq_branch_t *top;
        int32_t indent;
        std::string listing;
    } cases[] = {
        {graph.get(), nullptr, 0,
         g + "-\n" + r + bar + g + "a\n" + r + bar + bar + g + "b\n" + r + bar + g + "c\n" + r},
        {nullptr, nullptr, 0, g + "0\n" + r + bar + g + "1\n" + r + bar + bar + g + "2\n" + r + bar + g + "3\n" + r},
        {graph.get(), a, 5, bar + bar + g + "a\n" + r + bar + bar + bar + g + "b\n" + r},
    };
    for (const auto &k : cases) {
        const nq_test::ChildResult printed = nq_test::run_in_child([&] {
            if (k.top == nullptr) {
                nq_tree_print(tree.get(), k.graph);
            } else {
                nq_tree_print_helper(k.top, k.graph, k.indent);
            }
        });
        EXPECT_EQ(printed, (nq_test::ChildResult{0, k.listing}));
    }
    drop(b);
    drop(a);
    drop(c);
    drop(root);
}

}  // namespace
