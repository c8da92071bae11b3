/*
 * Tests the fully connected layer: every process implementation this CPU can run, the entry point
 * nq_fc_process included, must give the same requantised rows on hand-worked cases, random shapes
 * and a sum that wraps past 32 bits. The stored parameters must round-trip through a file and a
 * memory cursor, and the loaders must refuse bad sizes, truncation and oversized claims with a
 * null out-parameter and an unmoved cursor.
 */
#include "acoustic/fc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/bytes.h"
#include "common/model.h"
#include "util/cpu.h"
#include "util/owned.h"

namespace {

using nq_test::Bytes;
using nq_test::FcParam;

// Zeroed parameters and a layer over them, released even when a test stops
// midway.
struct Layer {
    // Declared before fc, so fc is destroyed first, before the parameters it was created from.
    FcParam param;
    nq::Owned<nq_fc_t, nq_fc_delete> fc;
    Layer(int32_t in, int32_t out, bool accumulate) : param(nq_test::fc_param(in, out)) {
        nq_fc_t *raw = nullptr;
        // If init fails and leaves raw null, fc stays empty and the test goes on to report the
        // failure.
        EXPECT_EQ(nq_fc_init(0, param.get(), accumulate, &raw), NQ_STATUS_SUCCESS);
        fc.reset(raw);
    }
};

using Process = void (*)(const nq_fc_t *, const int16_t *, int16_t *);

// The vector implementations this CPU can run.
std::vector<Process> vector_kernels() {
    std::vector<Process> all;
    // Each vector kernel is added only when the detected level reaches its own.
    if (nq_cpu_detected_level() >= NQ_CPU_AVX2) all.push_back(nq_fc_process_avx2);
    if (nq_cpu_detected_level() >= NQ_CPU_AVXVNNI) all.push_back(nq_fc_process_avxvnni);
    return all;
}

// Every implementation this CPU can run.
std::vector<Process> kernels() {
    // nq_fc_process is listed too, so whichever kernel it runs is held to the same cases.
    std::vector<Process> all = {nq_fc_process_scalar, nq_fc_process};
    for (Process process : vector_kernels()) all.push_back(process);
    return all;
}

// One hand-worked row: weights and input of equal length, the int8 bias, whether the layer adds to
// its previous output, the value out holds beforehand, and the value expected in every row.
struct RequantCase {
    const char *what;
    std::vector<int8_t> weights;
    std::vector<int16_t> input;
    int8_t bias;
    bool accumulate;
    int16_t previous;
    int16_t expected;
};

TEST(FcProcess, RequantisesRoundsAndSaturatesOnce) {
    // Row value = (sum + 1024 * bias + 64) >> 7: -128 * 1024 + 64 = -131008 floors to -1024. When
    // accumulating, saturation comes once after adding: 3200000 + 1800000 + 120000 gives 40000,
    // and 40000 - 20000 = 20000, where saturating the row first would give 12767.
    const RequantCase cases[] = {
        {"acc 64 rounds up", {1}, {64}, 0, false, 0, 1},
        {"acc 63 rounds down", {1}, {63}, 0, false, 0, 0},
        {"acc -64 is an exact half, toward +inf", {1}, {-64}, 0, false, 0, 0},
        {"acc -65", {1}, {-65}, 0, false, 0, -1},
        {"zero row, bias -128", {0, 0, 0}, {100, -7, 32767}, -128, false, 0, -1024},
        {"zero row, bias 127", {0, 0, 0}, {100, -7, 32767}, 127, false, 0, 1016},
        {"bias joins the products in Q17", {2, -3}, {640, 128}, 5, false, 0, 47},  // (896 + 5120 + 64) >> 7
        {"overwrites without accumulate", {1}, {128}, 0, false, 5000, 1},
        {"accumulate at the top stays there", {1}, {128}, 0, true, 32767, 32767},
        {"one saturation after the addition", {100, 60, 4}, {32000, 30000, 30000}, 0, true, -20000, 20000},
        {"row value alone saturates", {127, 127, 127}, {32767, 32767, 32767}, 127, false, 0, 32767},
        {"negative saturation", {-128, -128}, {32767, 32767}, -128, true, -32768, -32768},
    };
    // Nine equal rows: the vector path handles rows in blocks and singly.
    const int32_t rows = 9;
    for (const auto &c : cases) {
        const auto width = static_cast<int32_t>(c.weights.size());
        Layer layer(width, rows, c.accumulate);
        for (int32_t r = 0; r < rows; ++r) {
            // Weights are int8, so size() is also the byte count of one row; rows lie width apart.
            std::memcpy(layer.param->weights + r * width, c.weights.data(), c.weights.size());
            layer.param->bias[r] = c.bias;
        }
        for (Process process : kernels()) {
            // out starts at c.previous: accumulating layers add to it, the others must overwrite
            // it.
            std::vector<int16_t> out(rows, c.previous);
            process(layer.fc.get(), c.input.data(), out.data());
            EXPECT_EQ(out, std::vector<int16_t>(rows, c.expected)) << c.what;
        }
    }
}

// Each vector path must equal the scalar one on every shape, in particular on
// widths that leave a scalar tail, widths whose last vector step is a single
// sixteen-input one after the 32-input steps, and rows wide enough for the
// 32-bit sum to wrap.
TEST(FcProcess, VectorEqualsScalarOnRandomShapes) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector path on this CPU";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> w8(-128, 127), x16(-32768, 32767);
    // Values just below, at and above 16, 32 and 48, and several long rows.
    const int32_t widths[] = {1, 7, 15, 16, 17, 31, 33, 47, 48, 49, 63, 80, 257, 333, 511, 513, 777, 1030};
    for (int32_t in : widths) {
        for (int32_t out : {1, 3, 8, 11, 17}) {
            for (bool accumulate : {false, true}) {
                Layer layer(in, out, accumulate);
                for (int32_t k = 0; k < in * out; ++k) layer.param->weights[k] = static_cast<int8_t>(w8(rng));
                for (int32_t k = 0; k < out; ++k) layer.param->bias[k] = static_cast<int8_t>(w8(rng));
                std::vector<int16_t> x(in);
                // Dividing by 1 + in % 5 varies the input magnitude with the width, from full
                // range down to a fifth.
                for (auto &v : x) v = static_cast<int16_t>(x16(rng) / (1 + (in % 5)));
                std::vector<int16_t> prev(out);
                for (auto &v : prev) v = static_cast<int16_t>(x16(rng));
                // Scalar result over a copy of prev, which every vector kernel must reproduce from
                // the same starting rows.
                std::vector<int16_t> expected = prev;
                nq_fc_process_scalar(layer.fc.get(), x.data(), expected.data());
                for (Process process : vector_kernels()) {
                    std::vector<int16_t> got = prev;
                    process(layer.fc.get(), x.data(), got.data());
                    EXPECT_EQ(got, expected) << "in " << in << " out " << out << " accumulate " << accumulate;
                }
            }
        }
    }
}

TEST(FcProcess, WideRowWrapsLikeTheVectorInstructions) {
    // 1024 * 127 * 32767 exceeds 2^31: the wrapped sum is what both paths use.
    const int32_t in = 1024, rows = 9;
    Layer layer(in, rows, false);
    std::memset(layer.param->weights, 127, static_cast<size_t>(in) * rows);
    const std::vector<int16_t> x(in, 32767);
    // Bias stays zero. 1024 * 127 * 32767 = 4261282816; less 2^32 that wraps to -33684480, and
    // (-33684480 + 64) >> 7 = -263160 clamps to -32768, so a positive exact sum must yield the
    // negative limit.
    const int64_t exact = int64_t{in} * 127 * 32767;
    const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(exact));
    const int32_t expected = std::max<int32_t>(-32768, std::min<int32_t>(32767, (wrapped + 64) >> 7));
    for (Process process : kernels()) {
        std::vector<int16_t> out(rows, 0);
        process(layer.fc.get(), x.data(), out.data());
        EXPECT_EQ(out, std::vector<int16_t>(rows, static_cast<int16_t>(expected)));
    }
}

// ---- stored parameters ----

FcParam random_param(int32_t in, int32_t out, uint32_t seed) {
    std::mt19937 rng(seed);
    return nq_test::fc_param(in, out, &rng);
}

Bytes stored(const nq_fc_param_t *p) {
    uint64_t size = 0;
    uint8_t *buffer = nullptr;
    // The block is malloc'ed; it is copied out and freed so callers hold only a vector.
    EXPECT_EQ(nq_fc_param_serialize_buffer(p, &size, &buffer), NQ_STATUS_SUCCESS);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

Bytes header(int32_t in, int32_t out) {
    Bytes bytes;
    // Only the two sizes, in then out; the tests append or omit the rest.
    nq_test::append_le(bytes, in);
    nq_test::append_le(bytes, out);
    return bytes;
}

// Keeps what a loader gives: on failure the out-parameter must be null.
nq_status_t kept(nq_status_t status, nq_fc_param_t *raw, FcParam *out) {
    // A failed load must have written null; raw is forced to null regardless so the sentinel is
    // never handed to the deleter.
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(raw, nullptr);
        raw = nullptr;
    }
    out->reset(raw);
    return status;
}

nq_status_t load_from_file(FILE *f, FcParam *out) {
    nq_fc_param_t *raw = reinterpret_cast<nq_fc_param_t *>(1);
    const nq_status_t status = nq_fc_param_load(f, &raw);
    return kept(status, raw, out);
}

nq_status_t load_from_stream(const Bytes &bytes, FcParam *out) {
    FILE *f = std::tmpfile();
    // Empty input writes nothing; rewind sets the read position back to the start for the loader.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    const nq_status_t status = load_from_file(f, out);
    std::fclose(f);
    return status;
}

// Reads from memory; a failure must leave the cursor where it was. `moved`
// receives how far it went.
nq_status_t load_from_buffer(const Bytes &bytes, FcParam *out, size_t *moved = nullptr) {
    nq_cursor_t cursor = nq_cursor_make(bytes.data(), bytes.size());
    nq_fc_param_t *raw = reinterpret_cast<nq_fc_param_t *>(1);
    const nq_status_t status = nq_fc_param_load_buffer(&cursor, &raw);
    kept(status, raw, out);
    // A failure must leave cursor.pos at 0, so the caller can read the same bytes again.
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(cursor.pos, 0u);
    }
    if (moved != nullptr) *moved = cursor.pos;
    return status;
}

TEST(FcParam, StoredLayoutRoundTrips) {
    const FcParam p = random_param(5, 3, 1);
    const auto bytes = stored(p.get());
    // 8 header bytes, then for 5 inputs and 3 rows 3 biases and 15 weights: 26 bytes. Bias 0 sits
    // at 8 and weights[5], the first of row 1, at 8 + 3 + 5 = 16, so all biases precede the
    // row-major weights.
    ASSERT_EQ(bytes.size(), 8u + 3 * (5 + 1));
    EXPECT_EQ(bytes[8], static_cast<uint8_t>(p->bias[0]));             // bias first
    EXPECT_EQ(bytes[8 + 3 + 5], static_cast<uint8_t>(p->weights[5]));  // then row 1

    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nq_fc_param_serialize(p.get(), f), NQ_STATUS_SUCCESS);
    std::rewind(f);
    FcParam q;
    EXPECT_EQ(load_from_file(f, &q), NQ_STATUS_SUCCESS);
    std::fclose(f);
    ASSERT_TRUE(q);
    EXPECT_EQ(nq_fc_param_is_equal(p.get(), q.get()), 1);

    FcParam r;
    size_t moved = 0;
    ASSERT_EQ(load_from_buffer(bytes, &r, &moved), NQ_STATUS_SUCCESS);
    EXPECT_EQ(moved, bytes.size());
    EXPECT_EQ(nq_fc_param_is_equal(p.get(), r.get()), 1);

    // A single differing weight, bias or size is seen.
    r->weights[14] ^= 1;
    EXPECT_EQ(nq_fc_param_is_equal(p.get(), r.get()), 0);
    r->weights[14] ^= 1;
    r->bias[2] ^= 0x40;
    EXPECT_EQ(nq_fc_param_is_equal(p.get(), r.get()), 0);
    const FcParam other_shape = random_param(3, 5, 1);
    EXPECT_EQ(nq_fc_param_is_equal(p.get(), other_shape.get()), 0);
}

TEST(FcParam, RefusesBadSizes) {
    struct Case {
        int32_t in, out;
    } cases[] = {{4, 0}, {-1, 4}, {0, 0}, {65536, 65536}, {INT32_MAX, 2}};
    for (const auto &c : cases) {
        auto bytes = header(c.in, c.out);
        // 64 zero bytes follow the header so the refusal comes from the sizes and not from running
        // short of data.
        bytes.resize(bytes.size() + 64, 0);
        FcParam p;
        EXPECT_EQ(load_from_stream(bytes, &p), NQ_STATUS_INVALID_ARGUMENT) << c.in << "x" << c.out;
        EXPECT_EQ(load_from_buffer(bytes, &p), NQ_STATUS_INVALID_ARGUMENT) << c.in << "x" << c.out;
    }
}

TEST(FcParam, EveryTruncationIsAnIoError) {
    const FcParam p = random_param(3, 2, 7);
    const auto bytes = stored(p.get());
    // k runs from 0 (empty input) to one byte short of the full layout; every prefix must fail
    // with IO_ERROR on both readers.
    for (size_t k = 0; k < bytes.size(); ++k) {
        // An exact-size copy: the sanitizer build sees any read past it.
        const Bytes cut(bytes.begin(), bytes.begin() + k);
        FcParam q;
        EXPECT_EQ(load_from_stream(cut, &q), NQ_STATUS_IO_ERROR) << k;
        EXPECT_EQ(load_from_buffer(cut, &q), NQ_STATUS_IO_ERROR) << k;
    }
}

TEST(FcParam, ClaimingMoreThanItHoldsIsRefusedBeforeAllocating) {
    // 2^30 weights claimed, eight bytes present: from memory, from a regular
    // file (whose remaining size is known) and from a pipe (whose is not).
    const auto bytes = header(1 << 15, 1 << 15);
    FcParam p;
    EXPECT_EQ(load_from_buffer(bytes, &p), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(load_from_stream(bytes, &p), NQ_STATUS_IO_ERROR);

    // The write end is closed so the reader meets end of file after the eight header bytes.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(load_from_file(f, &p), NQ_STATUS_IO_ERROR);
    std::fclose(f);
}

TEST(FcParam, LoadBufferStopsAtTheLayoutsEnd) {
    const FcParam p = random_param(2, 2, 3);
    auto bytes = stored(p.get());
    const size_t size = bytes.size();
    // One extra byte after the layout must be left unread: moved stops at the stored size.
    bytes.push_back(0xAB);
    FcParam q;
    size_t moved = 0;
    ASSERT_EQ(load_from_buffer(bytes, &q, &moved), NQ_STATUS_SUCCESS);
    EXPECT_EQ(moved, size);
}

}  // namespace
