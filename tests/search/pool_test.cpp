#include "search/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/alloc_fail.h"
#include "util/owned.h"

namespace {

using Page = nq::Owned<nq_page_t, nq_page_delete>;
using Pool = nq::Owned<nq_pool_t, nq_pool_delete>;

Page make_page(uint64_t element_size, int32_t capacity) {
    nq_page_t *page = nullptr;
    EXPECT_EQ(nq_page_init(element_size, capacity, &page), NQ_STATUS_SUCCESS);
    return Page(page);
}

Pool make_pool(uint64_t element_size, int32_t per_page) {
    nq_pool_t *pool = nullptr;
    EXPECT_EQ(nq_pool_init(element_size, per_page, &pool), NQ_STATUS_SUCCESS);
    return Pool(pool);
}

// Allocation from a page is part of the pool's; a pool of one page shows it.
void *element(const nq_page_t *page, int32_t index) { return page->buffer + index * page->element_size; }

void expect_permutation(const nq_page_t *page) {
    for (int32_t e = 0; e < page->capacity; ++e) {
        ASSERT_EQ(page->order[page->position[e]], e) << "element " << e;
    }
}

TEST(Page, ReleaseSwapsToTheBoundarySoTheLastFreedComesBackFirst) {
    Pool pool = make_pool(8, 4);
    void *a = nq_pool_alloc(pool.get());
    void *b = nq_pool_alloc(pool.get());
    void *c = nq_pool_alloc(pool.get());
    const nq_page_t *page = pool->pages[0];
    // A fresh page hands out its elements in address order.
    EXPECT_EQ(a, element(page, 0));
    EXPECT_EQ(b, element(page, 1));
    EXPECT_EQ(c, element(page, 2));

    nq_pool_free(pool.get(), a);
    expect_permutation(page);
    EXPECT_EQ(page->used, 2);
    EXPECT_EQ(nq_pool_alloc(pool.get()), a);

    nq_pool_free(pool.get(), c);
    nq_pool_free(pool.get(), b);
    expect_permutation(page);
    EXPECT_EQ(nq_pool_alloc(pool.get()), b);
    EXPECT_EQ(nq_pool_alloc(pool.get()), c);
    EXPECT_EQ(nq_pool_size(pool.get()), 3);
}

TEST(Page, FreeingTheLastHandedOutOnlyLowersUsed) {
    Page page = make_page(16, 4);
    const int32_t order_before[] = {0, 1, 2, 3};
    page->used = 3;  // elements 0, 1, 2 handed out
    nq_page_free(page.get(), element(page.get(), 2));
    EXPECT_EQ(page->used, 2);
    EXPECT_EQ(std::memcmp(page->order, order_before, sizeof order_before), 0);
    EXPECT_EQ(std::memcmp(page->position, order_before, sizeof order_before), 0);
}

TEST(Pool, FirstPageWithRoomServesBeforeLaterOnes) {
    Pool pool = make_pool(4, 2);
    void *a = nq_pool_alloc(pool.get());
    void *b = nq_pool_alloc(pool.get());
    void *c = nq_pool_alloc(pool.get());
    ASSERT_EQ(pool->page_count, 2);
    EXPECT_EQ(c, pool->pages[1]->buffer);
    nq_pool_free(pool.get(), a);
    nq_pool_free(pool.get(), b);
    EXPECT_EQ(pool->pages[0]->used, 0);
    void *d = nq_pool_alloc(pool.get());
    EXPECT_EQ(d, b);  // the first page's most recently freed element
    EXPECT_EQ(pool->page_count, 2);
    EXPECT_EQ(nq_pool_size(pool.get()), 2);
}

TEST(Pool, AddressOutsideEveryPageIsIgnored) {
    Pool pool = make_pool(8, 2);
    void *a = nq_pool_alloc(pool.get());
    ASSERT_NE(a, nullptr);
    uint64_t outside = 0;
    nq_pool_free(pool.get(), &outside);
    nq_pool_free(pool.get(), pool->pages[0]->end);  // one past the page
    EXPECT_EQ(nq_pool_size(pool.get()), 1);
    EXPECT_EQ(pool->pages[0]->used, 1);
}

TEST(Pool, RefusesEmptyPagesAndElements) {
    const struct {
        uint64_t element_size;
        int32_t per_page;
    } cases[] = {{0, 4}, {8, 0}, {8, -1}};
    for (const auto &c : cases) {
        nq_pool_t *pool = reinterpret_cast<nq_pool_t *>(1);
        EXPECT_EQ(nq_pool_init(c.element_size, c.per_page, &pool), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(pool, nullptr);
        nq_page_t *page = reinterpret_cast<nq_page_t *>(1);
        EXPECT_EQ(nq_page_init(c.element_size, c.per_page, &page), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(page, nullptr);
    }
    // capacity * element_size beyond the address space
    nq_page_t *page = reinterpret_cast<nq_page_t *>(1);
    EXPECT_EQ(nq_page_init(UINT64_MAX / 2, 4, &page), NQ_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(page, nullptr);
}

// Each page, seen from outside, is a stack of free elements: a fresh page's
// stack holds its elements with the lowest address on top, a release pushes,
// an allocation pops. The pool takes from the first page whose stack is not
// empty and opens a page only when all are empty.
TEST(Pool, RandomAllocateAndReleaseFollowTheModel) {
    constexpr uint64_t kSize = 24;
    constexpr int32_t kPerPage = 5;
    std::mt19937 rng(1234);
    Pool pool = make_pool(kSize, kPerPage);
    std::vector<std::vector<int32_t>> free_stacks;  // per page, top at the back
    std::vector<uint8_t *> held;
    for (int round = 0; round < 4000; ++round) {
        const bool allocate = held.empty() || rng() % 100 < (round < 2000 ? 60u : 40u);
        if (allocate) {
            size_t p = 0;
            while (p < free_stacks.size() && free_stacks[p].empty()) ++p;
            if (p == free_stacks.size()) {
                free_stacks.emplace_back();
                for (int32_t e = kPerPage - 1; e >= 0; --e) free_stacks.back().push_back(e);
            }
            const int32_t e = free_stacks[p].back();
            free_stacks[p].pop_back();
            auto *got = static_cast<uint8_t *>(nq_pool_alloc(pool.get()));
            ASSERT_EQ(pool->page_count, static_cast<int32_t>(free_stacks.size()));
            ASSERT_EQ(got, static_cast<uint8_t *>(element(pool->pages[p], e))) << "round " << round;
            std::memset(got, 0xA5, kSize);  // the whole element is ours
            held.push_back(got);
        } else {
            const size_t i = rng() % held.size();
            uint8_t *gone = held[i];
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            size_t p = 0;
            while (gone < pool->pages[p]->buffer || gone >= pool->pages[p]->end) ++p;
            free_stacks[p].push_back(static_cast<int32_t>((gone - pool->pages[p]->buffer) / kSize));
            nq_pool_free(pool.get(), gone);
        }
        ASSERT_EQ(nq_pool_size(pool.get()), static_cast<int32_t>(held.size()));
    }
    // Every page: a permutation whose used part is exactly the held elements.
    std::set<uint8_t *> in_use;
    for (int32_t p = 0; p < pool->page_count; ++p) {
        const nq_page_t *page = pool->pages[p];
        expect_permutation(page);
        for (int32_t k = 0; k < page->used; ++k) in_use.insert(static_cast<uint8_t *>(element(page, page->order[k])));
    }
    EXPECT_EQ(in_use, std::set<uint8_t *>(held.begin(), held.end()));
}

TEST(Pool, FailedNewPageLeavesThePoolAsItWas) {
    Pool pool = make_pool(8, 2);
    ASSERT_NE(nq_pool_alloc(pool.get()), nullptr);
    ASSERT_NE(nq_pool_alloc(pool.get()), nullptr);
    nq_page_t *const *pages_before = pool->pages;
    // A new page costs its record, block, two index arrays and a slot.
    const int64_t failures = allocfail::each_failure(
        [&] {
            void *got = nq_pool_alloc(pool.get());
            if (got != nullptr) nq_pool_free(pool.get(), got);
        },
        [&](bool failed) {
            if (!failed) return;
            EXPECT_EQ(pool->page_count, 1);
            EXPECT_EQ(pool->pages, pages_before);
            EXPECT_EQ(nq_pool_size(pool.get()), 2);
        });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(pool->page_count, 2);
}

}  // namespace
