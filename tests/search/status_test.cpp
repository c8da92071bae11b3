/*
 * Checks that status codes 0 through 7 each map to their own name, and that codes outside that
 * range, negative or large, map to null. Also checks that the version string comes back as one
 * stable pointer and that the sample rate is 16000.
 */
#include <gtest/gtest.h>

#include <string>

#include "nq_quintra.h"

TEST(StatusNames, EveryCodeHasItsNameAndOthersHaveNone) {
    const struct {
        int code;
        const char *name;
    } cases[] = {
        {0, "SUCCESS"},        {1, "OUT_OF_MEMORY"}, {2, "IO_ERROR"},      {3, "INVALID_ARGUMENT"},
        {4, "STOP_ITERATION"}, {5, "KEY_ERROR"},     {6, "INVALID_STATE"}, {7, "RUNTIME_ERROR"},
        {8, nullptr},          {-1, nullptr},        {1 << 30, nullptr},   {INT32_MIN, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = nq_status_to_string(static_cast<nq_status_t>(c.code));
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr) << c.code;
        } else {
            // ASSERT ends the test at the first named code whose lookup returns null.
            ASSERT_NE(got, nullptr) << c.code;
            EXPECT_STREQ(got, c.name);
        }
    }
}

TEST(Constants, VersionIsOneStablePointerAndRateIs16k) {
    const char *v = nq_quintra_version();
    EXPECT_STREQ(v, "1.0.0");
    // Compares pointers, not text, so a second call must return the very same string.
    EXPECT_EQ(v, nq_quintra_version());
    EXPECT_EQ(nq_sample_rate(), 16000);
}
