/*
 * Tests a bounded max-heap that keeps the smallest values offered to it, up to its capacity. Items
 * are stored from index 1, so items[1] is the root and slot i has parent i / 2; count says how
 * many slots are filled. Each test makes a heap with nq_heap_init, wraps it in Owned so it is
 * deleted, and feeds values through nq_heap_insert. It then checks the parent ordering and
 * compares the held values, sorted, with the expected ones. Init is also run under injected
 * allocation failures, where it must return either success or out of memory.
 */
#include "search/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/alloc_fail.h"
#include "util/owned.h"

namespace {

using Heap = nq::Owned<nq_heap_t, nq_heap_delete>;

// The values in offered are inserted in order; held lists the expected contents in ascending
// order, so held.back() is the expected root.
struct HeapCase {
    int32_t capacity;
    std::vector<float> offered;
    std::vector<float> held;  // sorted
};

// Reads slots 1 to count, since slot 0 is not used, and sorts them so the heap's internal layout
// does not affect the comparison.
std::vector<float> held_values(const nq_heap_t *heap) {
    std::vector<float> v(heap->items + 1, heap->items + 1 + heap->count);
    std::sort(v.begin(), v.end());
    return v;
}

// Uses ASSERT, so a bad slot stops only this helper; the random test wraps calls in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void expect_max_heap(const nq_heap_t *heap) {
    for (int32_t i = 2; i <= heap->count; ++i) {
        ASSERT_GE(heap->items[i / 2], heap->items[i]) << "index " << i;
    }
}

TEST(Heap, KeepsTheSmallestValuesWithTheLargestAtTheRoot) {
    const HeapCase cases[] = {
        {3, {5, 1, 4, 2, 3}, {1, 2, 3}},
        {3, {5, 1, 4, 2, 3, 7}, {1, 2, 3}},
        {3, {5, 1, 4, 2, 3, 3}, {1, 2, 3}},  // equal to the root: not taken
        {3, {2, 9}, {2, 9}},
        {1, {4, 6, 2, 8, 2, 3}, {2}},
        {4, {1, 1, 1, 1, 0, 1}, {0, 1, 1, 1}},
        {2, {-1, -3, -2, -5}, {-5, -3}},
    };
    for (const auto &c : cases) {
        nq_heap_t *made = nullptr;
        ASSERT_EQ(nq_heap_init(c.capacity, &made), NQ_STATUS_SUCCESS);
        Heap heap(made);
        for (float x : c.offered) nq_heap_insert(heap.get(), x);
        expect_max_heap(heap.get());
        EXPECT_EQ(held_values(heap.get()), c.held) << "capacity " << c.capacity;
        EXPECT_EQ(heap->items[1], c.held.back());
    }
}

// Equal children send the value to the left, and the root's value moves down
// only past children strictly greater than it.
TEST(Heap, SiftDownTieGoesLeft) {
    nq_heap_t *made = nullptr;
    ASSERT_EQ(nq_heap_init(3, &made), NQ_STATUS_SUCCESS);
    Heap heap(made);
    for (float x : {9.0f, 5.0f, 5.0f}) nq_heap_insert(heap.get(), x);
    // The value 1 is below the root 9, so it replaces 9 and sifts down; its children are 5 and 5,
    // so the left one rises, which leaves 5, 1, 5.
    nq_heap_insert(heap.get(), 1.0f);
    EXPECT_EQ(heap->items[1], 5.0f);
    EXPECT_EQ(heap->items[2], 1.0f);
    EXPECT_EQ(heap->items[3], 5.0f);
}

TEST(Heap, RandomOffersKeepTheCapacitySmallestAcrossClearings) {
    std::mt19937 rng(99);
    for (int32_t capacity : {1, 2, 7, 64}) {
        nq_heap_t *made = nullptr;
        ASSERT_EQ(nq_heap_init(capacity, &made), NQ_STATUS_SUCCESS);
        Heap heap(made);
        for (int round = 0; round < 20; ++round) {
            // Setting count to zero empties the heap, because only slots 1 to count are treated as
            // held.
            heap->count = 0;
            std::vector<float> offered;
            const int n = static_cast<int>(rng() % 200);
            for (int i = 0; i < n; ++i) {
                // Few distinct values, so that ties with the root are common.
                const float x = static_cast<float>(static_cast<int>(rng() % 50) - 25) * 0.25f;
                offered.push_back(x);
                nq_heap_insert(heap.get(), x);
                ASSERT_NO_FATAL_FAILURE(expect_max_heap(heap.get()));
            }
            std::sort(offered.begin(), offered.end());
            // The heap should keep the capacity smallest offers; with fewer offers than capacity,
            // it keeps all of them.
            offered.resize(std::min<size_t>(offered.size(), static_cast<size_t>(capacity)));
            ASSERT_EQ(held_values(heap.get()), offered);
            if (!offered.empty()) {
                EXPECT_EQ(heap->items[1], offered.back());
            }
        }
    }
}

TEST(Heap, InitFailures) {
    // A non-null starting value shows that a refused init writes null to the output.
    nq_heap_t *heap = reinterpret_cast<nq_heap_t *>(1);
    EXPECT_EQ(nq_heap_init(0, &heap), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(heap, nullptr);
    const int64_t failures = allocfail::each_failure(
        [&] {
            heap = reinterpret_cast<nq_heap_t *>(1);
            const nq_status_t status = nq_heap_init(4, &heap);
            EXPECT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_OUT_OF_MEMORY);
            // Every injected failure must either succeed with a heap or fail with null, never a
            // mix.
            EXPECT_EQ(status == NQ_STATUS_SUCCESS, heap != nullptr);
            nq_heap_delete(heap);
        },
        [](bool) {});
    EXPECT_GT(failures, 0);
}

}  // namespace
