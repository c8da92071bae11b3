#include "search/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "common/alloc_fail.h"
#include "search/stack.h"
#include "token_fixture.h"

namespace {

using searchtest::Tokens;
using Map = nq::Owned<nq_map_t, nq_map_delete>;
using Stack = nq::Owned<nq_stack_t, nq_stack_delete>;
using Key = std::pair<int32_t, int>;

Map make_map(int32_t buckets) {
    nq_map_t *map = nullptr;
    EXPECT_EQ(nq_map_init(buckets, &map), NQ_STATUS_SUCCESS);
    return Map(map);
}

std::vector<Key> keys_in_order(const nq_map_t *map) {
    std::vector<Key> keys;
    if (nq_map_size(map) == 0) return keys;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(map, &it);
    do {
        keys.emplace_back(it.entry->token->state, it.entry->token->flag);
    } while (nq_map_next(map, &it) == NQ_STATUS_SUCCESS);
    return keys;
}

TEST(Map, BucketIsTheMaskedSumOfStateAndFlag) {
    const struct {
        int32_t buckets, state;
        uint8_t flag;
        int32_t bucket;
    } cases[] = {
        {256, 3, 1, 4},   {256, 4, 0, 4},       {256, 260, 0, 4}, {256, 2, 1, 3},
        {256, 255, 1, 0}, {256, -1, 1, 0},      {1, 12345, 1, 0}, {6, 7, 0, 5},  // mask 5: 7 & 5
        {6, 2, 0, 0},     {6, INT32_MAX, 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nq_map_bucket(c.buckets, c.state, c.flag), c.bucket)
            << c.buckets << " buckets, key (" << c.state << ", " << int(c.flag) << ")";
    }
}

TEST(Map, IteratesBucketsInOrderNewestKeyFirstWithinABucket) {
    Tokens t;
    Map map = make_map(256);
    for (Key k : {Key{3, 1}, Key{4, 0}, Key{260, 0}, Key{2, 1}}) {
        ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, k.first, static_cast<uint8_t>(k.second), 1.0f)),
                  NQ_STATUS_SUCCESS);
    }
    EXPECT_EQ(keys_in_order(map.get()), (std::vector<Key>{{2, 1}, {260, 0}, {4, 0}, {3, 1}}));
    EXPECT_EQ(nq_map_size(map.get()), 4);

    // The iterator at the last entry stays there.
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(map.get(), &it);
    while (nq_map_next(map.get(), &it) == NQ_STATUS_SUCCESS) {
    }
    const nq_map_iter_t last = it;
    EXPECT_EQ(nq_map_next(map.get(), &it), NQ_STATUS_STOP_ITERATION);
    EXPECT_EQ(it.bucket, last.bucket);
    EXPECT_EQ(it.entry, last.entry);
    EXPECT_EQ(it.entry->token->state, 3);
}

TEST(Map, ReplacingKeepsThePlaceAndReleasesTheOldToken) {
    Tokens t;
    Map map = make_map(4);
    nq_node_t *a = t.make(t.start, 1, 0, 5.0f);
    nq_node_t *b = t.make(t.start, 5, 0, 5.0f);  // same bucket, newer
    nq_node_t *c = t.make(t.start, 2, 1, 5.0f);
    for (nq_node_t *x : {a, b, c}) ASSERT_EQ(nq_map_insert(map.get(), x), NQ_STATUS_SUCCESS);
    const std::vector<Key> before = keys_in_order(map.get());
    EXPECT_EQ(before, (std::vector<Key>{{5, 0}, {1, 0}, {2, 1}}));
    const int32_t live = t.live();

    nq_node_t *cheaper = t.make(t.start, 1, 0, 2.0f);
    ASSERT_EQ(nq_map_insert(map.get(), cheaper), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_map_size(map.get()), 3);
    EXPECT_EQ(keys_in_order(map.get()), before);
    EXPECT_EQ(cheaper->refcount, 1);
    EXPECT_EQ(t.live(), live);  // one made, the replaced one released

    // A replaced token that something else still holds stays.
    nq_node_t *held = t.make(t.start, 1, 0, 1.0f);
    nq_node_t *child = t.make(cheaper, 9, 0, 3.0f);  // holds `cheaper`
    ASSERT_EQ(nq_map_insert(map.get(), held), NQ_STATUS_SUCCESS);
    EXPECT_EQ(cheaper->refcount, 1);
    nq_node_t *found = nullptr;
    ASSERT_EQ(nq_map_find(map.get(), 1, 0, &found), NQ_STATUS_SUCCESS);
    EXPECT_EQ(found, held);
    ++child->refcount;
    Tokens::drop(child);  // releases `cheaper` too

    map.reset();
    EXPECT_EQ(t.live(), 1);  // only the start token is left
}

TEST(Map, FindOfAnAbsentKeyLeavesTheOutputAlone) {
    Tokens t;
    Map map = make_map(8);
    ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, 3, 0, 1.0f)), NQ_STATUS_SUCCESS);
    nq_node_t *out = t.start;
    EXPECT_EQ(nq_map_find(map.get(), 3, 1, &out), NQ_STATUS_KEY_ERROR);   // same state, other flag
    EXPECT_EQ(nq_map_find(map.get(), 11, 0, &out), NQ_STATUS_KEY_ERROR);  // same bucket, other state
    EXPECT_EQ(out, t.start);
}

// Removing at the iterator, in any pattern, visits every entry once and
// leaves the rest in order.
TEST(Map, RemovingWhileIteratingVisitsEachEntryOnce) {
    for (int pattern = 0; pattern < 3; ++pattern) {
        Tokens t(64);
        Map map = make_map(4);
        std::vector<Key> kept;
        for (int32_t s = 0; s < 13; ++s) {
            ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, s, static_cast<uint8_t>(s % 2), float(s))),
                      NQ_STATUS_SUCCESS);
        }
        const std::vector<Key> all = keys_in_order(map.get());
        nq_map_iter_t it = {0, nullptr};
        nq_map_start_iter(map.get(), &it);
        std::vector<Key> visited;
        nq_status_t status = NQ_STATUS_SUCCESS;
        while (status == NQ_STATUS_SUCCESS) {
            const Key k{it.entry->token->state, it.entry->token->flag};
            visited.push_back(k);
            const bool remove = pattern == 0 || (pattern == 1 ? k.first % 3 != 0 : k.first % 3 == 0);
            if (remove) {
                status = nq_map_remove(map.get(), &it);
            } else {
                kept.push_back(k);
                status = nq_map_next(map.get(), &it);
            }
        }
        EXPECT_EQ(status, NQ_STATUS_STOP_ITERATION);
        EXPECT_EQ(visited, all);
        EXPECT_EQ(keys_in_order(map.get()), kept);
        EXPECT_EQ(nq_map_size(map.get()), static_cast<int32_t>(kept.size()));
        EXPECT_EQ(t.live(), 1 + static_cast<int32_t>(kept.size()));  // the start token and the kept ones
    }
}

// Far more keys than buckets: once the map keeps its index, finding,
// replacing and removing go through it, and must agree with the lists. A
// model of the documented order (buckets ascending, newest key first) holds
// the expected keys and costs through inserts, replacements and removals.
TEST(Map, ManyMoreKeysThanBucketsKeepTheirOrderAndAreFound) {
    Tokens t(256);
    Map map = make_map(4);
    std::vector<std::vector<std::pair<Key, float>>> model(4);  // per bucket, newest first
    const auto expected_keys = [&] {
        std::vector<Key> keys;
        for (const auto &bucket : model) {
            for (const auto &[k, c] : bucket) keys.push_back(k);
        }
        return keys;
    };
    const auto find_in_model = [&](Key k) -> std::pair<Key, float> * {
        auto &bucket = model[static_cast<size_t>(nq_map_bucket(4, k.first, static_cast<uint8_t>(k.second)))];
        for (auto &entry : bucket) {
            if (entry.first == k) return &entry;
        }
        return nullptr;
    };
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        // Inserts and replacements, in random order, of keys old and new.
        for (int i = 0; i < 300; ++i) {
            const Key k{static_cast<int32_t>(rng() % 400), static_cast<int>(rng() % 2)};
            const auto cost = static_cast<float>(rng() % 1000);
            ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, k.first, static_cast<uint8_t>(k.second), cost)),
                      NQ_STATUS_SUCCESS);
            if (auto *entry = find_in_model(k)) {
                entry->second = cost;
            } else {
                auto &bucket = model[static_cast<size_t>(nq_map_bucket(4, k.first, static_cast<uint8_t>(k.second)))];
                bucket.insert(bucket.begin(), {k, cost});
            }
        }
        ASSERT_NE(map->index, nullptr);
        ASSERT_EQ(keys_in_order(map.get()), expected_keys()) << "round " << round;
        for (int32_t s = 0; s < 400; ++s) {
            for (uint8_t f : {0, 1}) {
                nq_node_t *found = nullptr;
                const auto *entry = find_in_model({s, f});
                ASSERT_EQ(nq_map_find(map.get(), s, f, &found), entry ? NQ_STATUS_SUCCESS : NQ_STATUS_KEY_ERROR);
                if (entry != nullptr) {
                    EXPECT_EQ(found->cost, entry->second);
                }
            }
        }
        // Removals while iterating: about two thirds of the keys go.
        nq_map_iter_t it = {0, nullptr};
        nq_map_start_iter(map.get(), &it);
        nq_status_t status = NQ_STATUS_SUCCESS;
        while (status == NQ_STATUS_SUCCESS) {
            const Key k{it.entry->token->state, it.entry->token->flag};
            if (rng() % 3 != 0) {
                auto &bucket = model[static_cast<size_t>(it.bucket)];
                bucket.erase(std::find_if(bucket.begin(), bucket.end(), [&](const auto &e) { return e.first == k; }));
                status = nq_map_remove(map.get(), &it);
            } else {
                status = nq_map_next(map.get(), &it);
            }
        }
        ASSERT_EQ(keys_in_order(map.get()), expected_keys()) << "round " << round;
    }
}

// A step's keys may all fall in one bucket (graph states 256 apart, as a
// model file can number them): before the map keeps its index, with up to
// four entries a bucket on average, every look-up walked that one list of up
// to 1 024 entries. A list walked by every look-up stays short: the index is
// there once one bucket holds a few keys, however few the others hold.
TEST(Map, KeysSharingOneBucketAreFoundWithoutWalkingItsList) {
    Tokens t(256);
    Map map = make_map(256);
    for (int32_t k = 0; k < 64; ++k) {
        ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, 256 * k, 1, 1.0f)), NQ_STATUS_SUCCESS);
    }
    EXPECT_NE(map->index, nullptr);
    for (int32_t k = 0; k < 64; ++k) {
        nq_node_t *found = nullptr;
        ASSERT_EQ(nq_map_find(map.get(), 256 * k, 1, &found), NQ_STATUS_SUCCESS);
        EXPECT_EQ(found->state, 256 * k);
    }
}

TEST(Map, FailedInsertLeavesMapAndToken) {
    Tokens t;
    Map map = make_map(1);  // one entry per page
    ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, 1, 0, 1.0f)), NQ_STATUS_SUCCESS);
    nq_node_t *x = t.make(t.start, 2, 0, 1.0f);
    allocfail::each_failure(
        [&] {
            if (nq_map_insert(map.get(), x) != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(x->refcount, 0);
                EXPECT_EQ(nq_map_size(map.get()), 1);
                EXPECT_EQ(keys_in_order(map.get()), (std::vector<Key>{{1, 0}}));
            }
        },
        [](bool) {});
    EXPECT_EQ(x->refcount, 1);
    EXPECT_EQ(keys_in_order(map.get()), (std::vector<Key>{{2, 0}, {1, 0}}));
}

// The insert that makes the index, and one that grows it, may fail: the map
// is as it was and works on.
TEST(Map, FailedInsertThatIndexesLeavesMapAndToken) {
    Tokens t(256);
    Map map = make_map(2);
    int32_t state = 0;
    for (int32_t target : {NQ_MAP_INDEX_AT * 2, 32}) {  // the first index, then its first growth
        while (nq_map_size(map.get()) < target) {
            ASSERT_EQ(nq_map_insert(map.get(), t.make(t.start, state++, 0, 1.0f)), NQ_STATUS_SUCCESS);
        }
        const std::vector<Key> before = keys_in_order(map.get());
        nq_node_t *x = t.make(t.start, state++, 0, 1.0f);
        allocfail::each_failure(
            [&] {
                if (nq_map_insert(map.get(), x) != NQ_STATUS_SUCCESS) {
                    EXPECT_EQ(x->refcount, 0);
                    EXPECT_EQ(keys_in_order(map.get()), before);
                    nq_node_t *found = nullptr;
                    EXPECT_EQ(nq_map_find(map.get(), x->state, 0, &found), NQ_STATUS_KEY_ERROR);
                }
            },
            [](bool) {});
        nq_node_t *found = nullptr;
        EXPECT_EQ(nq_map_find(map.get(), x->state, 0, &found), NQ_STATUS_SUCCESS);
        EXPECT_EQ(found, x);
    }
    EXPECT_NE(map->index, nullptr);
}

TEST(Map, InitRefusesNoBucketsAndReleasesOnFailure) {
    nq_map_t *map = reinterpret_cast<nq_map_t *>(1);
    EXPECT_EQ(nq_map_init(0, &map), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(map, nullptr);
    allocfail::each_failure(
        [] {
            nq_map_t *m = reinterpret_cast<nq_map_t *>(1);
            const nq_status_t status = nq_map_init(16, &m);
            EXPECT_EQ(status == NQ_STATUS_SUCCESS, m != nullptr);
            nq_map_delete(m);
        },
        [](bool) {});
}

TEST(Stack, GrowsAndPopsInReverseWithCountsRestored) {
    Tokens t;
    nq_stack_t *made = nullptr;
    ASSERT_EQ(nq_stack_init(1, &made), NQ_STATUS_SUCCESS);
    Stack stack(made);
    nq_node_t *a = t.extend(t.start);
    nq_node_t *b = t.extend(t.start);
    ++b->refcount;  // held elsewhere too
    ASSERT_EQ(nq_stack_push(stack.get(), a), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_stack_push(stack.get(), b), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_stack_push(stack.get(), a), NQ_STATUS_SUCCESS);
    EXPECT_EQ(stack->capacity, 4);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(b->refcount, 2);

    nq_node_t *out = nullptr;
    EXPECT_EQ(nq_stack_pop(stack.get(), &out), a);
    EXPECT_EQ(out, a);
    EXPECT_EQ(nq_stack_pop(stack.get(), &out), b);
    EXPECT_EQ(b->refcount, 1);
    EXPECT_EQ(nq_stack_pop(stack.get(), &out), a);
    EXPECT_EQ(a->refcount, 0);  // the stack does not release it
    EXPECT_EQ(stack->count, 0);
    nq_node_delete(a);
    Tokens::drop(b);
}

TEST(Stack, FailedGrowthLeavesStackAndToken) {
    Tokens t;
    nq_stack_t *made = nullptr;
    ASSERT_EQ(nq_stack_init(1, &made), NQ_STATUS_SUCCESS);
    Stack stack(made);
    ASSERT_EQ(nq_stack_push(stack.get(), t.start), NQ_STATUS_SUCCESS);
    allocfail::fail_after(0);
    EXPECT_EQ(nq_stack_push(stack.get(), t.start), NQ_STATUS_OUT_OF_MEMORY);
    allocfail::disarm();
    EXPECT_EQ(stack->count, 1);
    EXPECT_EQ(stack->capacity, 1);
    EXPECT_EQ(t.start->refcount, 2);  // the fixture's and the stack's
    nq_node_t *out = nullptr;
    nq_stack_pop(stack.get(), &out);
    EXPECT_EQ(t.start->refcount, 1);

    nq_stack_t *none = reinterpret_cast<nq_stack_t *>(1);
    EXPECT_EQ(nq_stack_init(0, &none), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
