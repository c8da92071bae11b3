/*
 * Tests the memory, logging, file and string helpers directly in the test process. File tests use
 * the TempDir fixture, whose scratch directory is created for each test and removed afterwards.
 * They check both successful round trips and that failures leave the outputs zeroed or null and
 * nothing written on disk. split_all drives the splitter the way a caller would, calling it
 * repeatedly on one cursor until it yields no token.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "common/scratch.h"
#include "util/file.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/string.h"

namespace {

// A fresh directory for each test, removed with its files afterwards.
class TempDir : public ::testing::Test {
  protected:
    std::string path(const char *name) const { return scratch_.file(name); }
    nq_test::ScratchDir scratch_;
    // Bound to the scratch directory's path, so it must stay declared after scratch_ to be
    // initialized after it.
    const std::string &dir_ = scratch_.path();
};

std::vector<std::string> split_all(const char *text, char sep) {
    std::vector<std::string> tokens;
    const char *cursor = text;
    // A split that finds nothing left still succeeds but sets the token to null, which ends the
    // loop; so text ending in a separator yields no trailing empty token.
    for (;;) {
        char *token = nullptr;
        EXPECT_EQ(nq_string_split(&cursor, sep, &token), NQ_STATUS_SUCCESS);
        if (token == nullptr) break;
        tokens.emplace_back(token);
        // Each token is a separate heap string owned by the caller.
        std::free(token);
    }
    return tokens;
}

}  // namespace

TEST(Memory, FacadeAllocatesZeroedOrRawAndFreesNull) {
    nq_memory_t memory = 0;
    EXPECT_EQ(nq_memory_init(&memory), NQ_STATUS_SUCCESS);
    EXPECT_EQ(memory, 666u);
    // With true the block must come back zeroed; the later call with false is only checked for
    // being non-null.
    auto *zeroed = static_cast<unsigned char *>(nq_memory_allocate(memory, 4096, true));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0);
    nq_memory_free(memory, zeroed);
    void *raw = nq_memory_allocate(memory, 16, false);
    ASSERT_NE(raw, nullptr);
    nq_memory_free(memory, raw);
    // Freeing null is accepted.
    nq_memory_free(memory, nullptr);
}

TEST(Log, WritesExactlyTheTextOnlyWhileEnabled) {
    testing::internal::CaptureStdout();
    nq_log_disable();
    nq_log("hidden %d", 1);
    nq_log_enable();
    nq_log("shown %d/%s", 2, "x");
    // Flushes so the buffered text reaches the captured stream before it is read; the expected
    // text also shows that nq_log adds no newline.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 2/x");
}

TEST_F(TempDir, FileSaveLoadRoundTripAndEmptyFile) {
    const std::string p = path("data.bin");
    // An embedded zero byte and a newline check that the contents round-trip byte for byte.
    const char bytes[] = {'a', '\0', 'b', '\n'};
    ASSERT_EQ(nq_file_save(p.c_str(), 4, bytes), NQ_STATUS_SUCCESS);
    int32_t size = -1;
    uint8_t *buffer = nullptr;
    ASSERT_EQ(nq_file_load(p.c_str(), &size, &buffer), NQ_STATUS_SUCCESS);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(buffer, bytes, 4), 0);
    std::free(buffer);

    ASSERT_EQ(nq_file_save(p.c_str(), 0, nullptr), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_file_load(p.c_str(), &size, &buffer), NQ_STATUS_SUCCESS);
    EXPECT_EQ(size, 0);
    // Even an empty file gives a non-null buffer, so the caller frees it the same way.
    EXPECT_NE(buffer, nullptr);
    std::free(buffer);
}

TEST_F(TempDir, FileFailuresLeaveCleanOutputs) {
    // The outputs are preset to non-zero values so the test can see that a failure resets them.
    int32_t size = 9;
    uint8_t *buffer = reinterpret_cast<uint8_t *>(&size);
    EXPECT_EQ(nq_file_load(path("missing").c_str(), &size, &buffer), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buffer, nullptr);
    // A directory opens but cannot be read as a file.
    buffer = reinterpret_cast<uint8_t *>(&size);
    EXPECT_NE(nq_file_load(dir_.c_str(), &size, &buffer), NQ_STATUS_SUCCESS);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);

    // A negative size is refused before any file is created.
    EXPECT_EQ(nq_file_save(path("x").c_str(), -1, "abc"), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_file_exists(path("x").c_str()), 0);
    EXPECT_EQ(nq_file_save(path("no/such/dir").c_str(), 1, "a"), NQ_STATUS_IO_ERROR);
}

TEST_F(TempDir, FileLargerThanInt32FailsInsteadOfLoadingTruncated) {
    const std::string p = path("sparse");
    FILE *f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A sparse file just over 2 GiB costs no disk space.
    ASSERT_EQ(ftruncate(fileno(f), int64_t{INT32_MAX} + 1), 0);
    std::fclose(f);
    int32_t size = 1;
    uint8_t *buffer = nullptr;
    // The size does not fit in int32, so load reports an IO error rather than a wrapped or
    // truncated size.
    EXPECT_EQ(nq_file_load(p.c_str(), &size, &buffer), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(TempDir, SaveReportsAFullDevice) {
    // Writes to this device fail for lack of space; the test is skipped where the device is
    // absent.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The write is buffered; only the close sees the failure.
    EXPECT_EQ(nq_file_save("/dev/full", 10, "0123456789"), NQ_STATUS_IO_ERROR);
}

TEST_F(TempDir, ExistsDeleteRemoveAndMkdir) {
    const std::string p = path("f");
    EXPECT_EQ(nq_file_exists(p.c_str()), 0);
    // nq_remove answers -1 or 0, while nq_file_delete reports a status.
    EXPECT_EQ(nq_remove(p.c_str()), -1);
    EXPECT_EQ(nq_file_delete(p.c_str()), NQ_STATUS_IO_ERROR);
    ASSERT_EQ(nq_file_save(p.c_str(), 1, "z"), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_file_exists(p.c_str()), 1);
    EXPECT_EQ(nq_file_delete(p.c_str()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_file_exists(p.c_str()), 0);
    ASSERT_EQ(nq_file_save(p.c_str(), 1, "z"), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_remove(p.c_str()), 0);

    const std::string d = path("sub");
    EXPECT_EQ(nq_file_mkdir(d.c_str()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_file_mkdir(d.c_str()), NQ_STATUS_SUCCESS);  // existing entry counts as success
    EXPECT_EQ(nq_file_mkdir(path("missing/child").c_str()), NQ_STATUS_IO_ERROR);
}

TEST(Strings, SplitTokens) {
    const struct {
        const char *text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"", {}}, {",a", {"", "a"}}, {"abc", {"abc"}}, {",", {""}},
    };
    // A leading separator gives an empty first token, an empty text gives none, and a lone
    // separator gives one empty token.
    for (const auto &c : cases) EXPECT_EQ(split_all(c.text, ','), c.tokens) << '"' << c.text << '"';
}

TEST(Strings, FormatConcatenateStartsWith) {
    char *s = nq_string_format("%s/%s.dmp", "dir", "name");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "dir/name.dmp");
    std::free(s);
    std::string big(5000, 'q');
    // A 5001-character result checks that format sizes its output to the text rather than to a
    // fixed buffer.
    s = nq_string_format("%s%d", big.c_str(), 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), big + "7");
    std::free(s);

    s = nq_string_concatenate("ab", "");
    EXPECT_STREQ(s, "ab");
    std::free(s);
    s = nq_string_concatenate("", "cd");
    EXPECT_STREQ(s, "cd");
    std::free(s);

    // An empty prefix matches any text; a prefix longer than the text never matches.
    EXPECT_EQ(nq_string_starts_with("abc", ""), 1);
    EXPECT_EQ(nq_string_starts_with("abc", "ab"), 1);
    EXPECT_EQ(nq_string_starts_with("abc", "abc"), 1);
    EXPECT_EQ(nq_string_starts_with("ab", "abc"), 0);
    EXPECT_EQ(nq_string_starts_with("abc", "b"), 0);
}
