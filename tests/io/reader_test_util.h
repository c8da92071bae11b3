// Helpers shared by the reader tests: fixture paths, reading a whole file
// through the reader contract and comparing with the source sines.
#ifndef NQ_TESTS_IO_READER_TEST_UTIL_H
#define NQ_TESTS_IO_READER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/scratch.h"
#include "io/reader.h"

namespace nq_test {

inline std::string fixture(const std::string &name) { return std::string(NQ_TEST_DATA_DIR) + "/" + name; }

// An open reader of any format, released at scope end.
struct Opened {
    const nq_reader_t *ops = nullptr;
    void *reader = nullptr;
    nq_status_t status = NQ_STATUS_RUNTIME_ERROR;
    Opened(const nq_reader_t &r, const char *path) : ops(&r) { status = r.reader_init(path, &reader); }
    ~Opened() { ops->reader_delete(reader); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    int32_t num_samples() const { return ops->reader_num_samples(reader); }
    int32_t num_channels() const { return ops->reader_num_channels(reader); }
    int32_t sample_rate() const { return ops->reader_sample_rate(reader); }
    nq_status_t read(int32_t n, int16_t *pcm) { return ops->reader_read(reader, n, pcm); }
};

// Reads exactly num_samples in pieces of at most `piece` (a piece of 0 and
// one of -5 first, which must succeed and write nothing), then checks that one
// sample more fails; returns the samples read.
inline std::vector<int16_t> read_everything(Opened &opened, int32_t piece) {
    EXPECT_EQ(opened.status, NQ_STATUS_SUCCESS);
    if (opened.status != NQ_STATUS_SUCCESS) return {};
    const int32_t total = opened.num_samples();
    std::vector<int16_t> pcm(static_cast<size_t>(total) + 1, 0);
    EXPECT_EQ(opened.read(0, nullptr), NQ_STATUS_SUCCESS);
    EXPECT_EQ(opened.read(-5, nullptr), NQ_STATUS_SUCCESS);
    for (int32_t at = 0; at < total;) {
        const int32_t n = std::min(total - at, piece);
        EXPECT_EQ(opened.read(n, pcm.data() + at), NQ_STATUS_SUCCESS) << "at " << at;
        at += n;
    }
    EXPECT_EQ(opened.read(1, pcm.data() + total), NQ_STATUS_IO_ERROR);
    pcm.pop_back();
    return pcm;
}

// The fixtures' source signal at amplitude 0.5: a 440 Hz sine on the first
// channel and 660 Hz on the second, mixed to mono.
inline double source_sine(int32_t rate, int32_t channels, double k) {
    const double a = 0.5 * 32767.0, pi = 3.14159265358979323846;
    const double left = a * std::sin(2 * pi * 440.0 * k / rate);
    if (channels == 1) return left;
    return (left + a * std::sin(2 * pi * 660.0 * k / rate)) / 2;
}

// Signal-to-error ratio in dB of decoded against the source sine, at the best
// delay of the decoded signal in 0..max_delay, over the source's own length
// with a margin at each end (codec start-up and tail).
inline double sine_snr_db(const std::vector<int16_t> &decoded, int32_t rate, int32_t channels, int32_t source_length,
                          int32_t max_delay) {
    const int32_t margin = source_length / 8;
    double best = -1e9;
    for (int32_t delay = 0; delay <= max_delay; delay++) {
        double signal = 0, error = 0;
        for (int32_t k = margin; k < source_length - margin; k++) {
            const size_t at = static_cast<size_t>(k + delay);
            if (at >= decoded.size()) return best;
            const double want = source_sine(rate, channels, k);
            signal += want * want;
            error += (decoded[at] - want) * (decoded[at] - want);
        }
        best = std::max(best, 10 * std::log10(signal / std::max(error, 1e-9)));
    }
    return best;
}

}  // namespace nq_test

#endif
