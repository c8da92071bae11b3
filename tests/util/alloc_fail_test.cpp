// The test allocator itself (tests/common/alloc_fail.h): which allocations it
// counts and fails, and that one failure is followed by successes.
#include "common/alloc_fail.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cstdio>
#include <cstdlib>

#include "util/memory.h"

namespace {

TEST(AllocFail, FailsOneAllocationOfTheLibraryThenLetsThemThrough) {
    allocfail::fail_after(1);
    void *first = nq_memory_allocate(0, 8, false);
    void *second = nq_memory_allocate(0, 8, true);
    void *third = nq_memory_allocate(0, 8, false);
    const bool fired = allocfail::fired();
    allocfail::disarm();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(allocfail::failed_in_dependency());
    std::free(first);
    std::free(third);
}

TEST(AllocFail, SharedLibrariesAllocationsCountAndAreTheirs) {
    int error = OPUS_OK;
    allocfail::fail_after(0);
    OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
    const bool fired = allocfail::fired();
    allocfail::disarm();
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(error, OPUS_ALLOC_FAIL);
    EXPECT_TRUE(fired);
    EXPECT_TRUE(allocfail::failed_in_dependency());
    opus_decoder_destroy(decoder);
}

// The largest block asked for, through each entry point, a refused one too.
TEST(AllocFail, RemembersTheLargestBlockAskedFor) {
    allocfail::reset_largest();
    void *small = nq_memory_allocate(0, 1000, false);
    void *zeroed = nq_memory_allocate(0, 3000, true);
    void *grown = std::realloc(small, 2000);
    EXPECT_EQ(allocfail::largest(), 3000u);
    allocfail::fail_after(0);
    void *refused = nq_memory_allocate(0, 5000, false);
    allocfail::disarm();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(allocfail::largest(), 5000u);
    allocfail::reset_largest();
    EXPECT_EQ(allocfail::largest(), 0u);
    std::free(grown);
    std::free(zeroed);
}

// fopen's FILE and stdio's buffers are the C library's own business.
TEST(AllocFail, TheCLibrarysOwnAllocationsAreLeftAlone) {
    const int64_t before = allocfail::count();
    allocfail::fail_after(0);
    FILE *file = std::fopen("/proc/self/status", "r");
    const int c = file != nullptr ? std::fgetc(file) : EOF;
    const bool fired = allocfail::fired();
    allocfail::disarm();
    EXPECT_NE(file, nullptr);
    EXPECT_NE(c, EOF);
    EXPECT_FALSE(fired);
    EXPECT_EQ(allocfail::count(), before);
    if (file != nullptr) std::fclose(file);
}

// A run in a child process that a shared library ends by using the null it
// was refused is told apart from a crash of the library's own code.
TEST(AllocFail, IsolatedRunsTellUncheckedAllocationsFromCrashes) {
    const allocfail::Outcome ran = allocfail::run_isolated([] {
        allocfail::Outcome o;
        o.kind = allocfail::Outcome::kRan;
        o.status = NQ_STATUS_OUT_OF_MEMORY;
        allocfail::report(o);
    });
    EXPECT_EQ(ran.kind, allocfail::Outcome::kRan);
    EXPECT_EQ(ran.status, NQ_STATUS_OUT_OF_MEMORY);
    const allocfail::Outcome crashed = allocfail::run_isolated([] {
        allocfail::fail_after(0);
        volatile int *p = static_cast<int *>(nq_memory_allocate(0, 4, false));
        *p = 1;  // the library's own code using a refused block is no excuse
    });
    EXPECT_EQ(crashed.kind, allocfail::Outcome::kCrashed);
}

}  // namespace
