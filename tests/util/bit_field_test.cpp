#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/bit_field.h"

TEST(BitField, SizeInWords) {
    EXPECT_EQ(nq_bit_field_size_uint32(0, 7), 0u);
    EXPECT_EQ(nq_bit_field_size_uint32(64, 1), 2u);
    EXPECT_EQ(nq_bit_field_size_uint32(65, 1), 3u);
    EXPECT_EQ(nq_bit_field_size_uint32(32, 8), 8u);
    EXPECT_EQ(nq_bit_field_size_uint32(33, 31), 32u);  // 1023 bits
    // Offsets beyond 2^32 bits are computed in 64 bits.
    EXPECT_EQ(nq_bit_field_size_uint32(uint64_t{1} << 32, 31), (uint64_t{31} << 32) / 32);
}

TEST(BitField, LayoutIsLeastSignificantFirstAndStraddlesWords) {
    // Width 5, field 6 occupies bits 30..34: two low bits at the top of word 0,
    // three high bits at the bottom of word 1.
    std::vector<nq_bit_field_t> a(2, 0);
    nq_bit_field_write(a.data(), 6, 5, 0b10110);
    EXPECT_EQ(a[0], 0b10u << 30);
    EXPECT_EQ(a[1], 0b101u);
    EXPECT_EQ(nq_bit_field_read(a.data(), 6, 5), 0b10110u);

    // Width 8, field 3 ends exactly at the end of word 0: the next word is never touched.
    nq_bit_field_t one[1] = {0};
    nq_bit_field_write(one, 3, 8, 0xAB);
    EXPECT_EQ(one[0], 0xAB000000u);
    EXPECT_EQ(nq_bit_field_read(one, 3, 8), 0xABu);

    // Width 1: field i is bit i mod 32 of word i / 32.
    std::vector<nq_bit_field_t> bits(2, 0);
    nq_bit_field_write(bits.data(), 33, 1, 1);
    EXPECT_EQ(bits[1], 2u);
    EXPECT_EQ(nq_bit_field_read(bits.data(), 33, 1), 1u);
    EXPECT_EQ(nq_bit_field_read(bits.data(), 32, 1), 0u);
}

TEST(BitField, EveryWidthRoundTripsRandomValuesSideBySide) {
    std::mt19937_64 rng(5);
    for (int32_t b = 1; b <= 31; ++b) {
        const uint64_t n = 33 + rng() % 100;
        std::vector<nq_bit_field_t> a(nq_bit_field_size_uint32(n, b), 0);
        std::vector<uint32_t> values(n);
        const uint32_t mask = (uint32_t{1} << b) - 1;
        for (uint64_t i = 0; i < n; ++i) {
            values[i] = (i == n - 1) ? mask : static_cast<uint32_t>(rng()) & mask;  // largest value last
            nq_bit_field_write(a.data(), i, b, values[i]);
        }
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(nq_bit_field_read(a.data(), i, b), values[i]) << b << " " << i;
        // Bits past the last field stay zero.
        const uint64_t used = n * b;
        if (used % 32) {
            EXPECT_EQ(a.back() >> (used % 32), 0u) << b;
        }
    }
}

TEST(BitField, WritingIntoASetFieldOrsTheBits) {
    nq_bit_field_t a[1] = {0};
    nq_bit_field_write(a, 1, 4, 0b0101);
    nq_bit_field_write(a, 1, 4, 0b0011);
    EXPECT_EQ(nq_bit_field_read(a, 1, 4), 0b0111u);
}
