/*
 * Tests the debug dump registry. Init prepares a directory, each dump call writes or extends a
 * file named by a printf-style format, and delete closes everything. Each dump file starts with a
 * 32-bit count followed by doubles, which read_dump splits apart for comparison. The Dump fixture
 * deletes the registry after every test. Cases whose failure path ends the process run in a child.
 */
#include "util/dump.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/child.h"
#include "common/scratch.h"

namespace {

namespace fs = std::filesystem;
using nq_test::Bytes;
using nq_test::ChildResult;
using nq_test::run_in_child;

// A dump file's parts: the count at its start and the doubles after it.
struct DumpFile {
    // The count is taken from the first dump under a name; later dumps append values without
    // changing it.
    int32_t count;
    std::vector<double> values;
    bool operator==(const DumpFile &) const = default;
};

DumpFile read_dump(const std::string &path) {
    const Bytes bytes = nq_test::read_file(path);
    EXPECT_GE(bytes.size(), 4u) << path;
    // After the count, the rest must be whole 8-byte doubles.
    EXPECT_EQ((bytes.size() - 4) % 8, 0u) << path;
    // A file too short for a count reads as count -1 with no values, which fails any comparison.
    if (bytes.size() < 4) return {-1, {}};
    DumpFile file{nq_test::get_i32(bytes, 0), std::vector<double>((bytes.size() - 4) / 8)};
    // The doubles are copied in the host's own representation.
    if (!file.values.empty()) std::memcpy(file.values.data(), bytes.data() + 4, file.values.size() * 8);
    return file;
}

// Every test leaves the process without a registry, whatever it checked.
class Dump : public ::testing::Test {
  protected:
    // Runs even after a failed assertion, so no registry leaks into the next test.
    void TearDown() override { nq_dump_delete(); }
    std::string dump_path(const char *name) const { return dir_ + "/" + name + ".dmp"; }
    nq_test::ScratchDir scratch_;
    // Not created here; init is expected to create it, with mode 0700.
    const std::string dir_ = scratch_.file("dumps");
};

TEST_F(Dump, LaterDumpsAppendUnderTheFirstCount) {
    ASSERT_EQ(nq_dump_init(dir_.c_str()), NQ_STATUS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const int16_t first[] = {1024, -2048, 0};
    const int16_t second[] = {512, 1, 2, 3, -32768};
    // The second name formats to a as well, so its five values are appended to a.dmp while the
    // count stays 3.
    nq_dump_array_int16(first, 3, 10, "a");
    nq_dump_array_int16(second, 5, 10, "%c", 'a');
    // A zero-length dump still creates its file, with count 0.
    nq_dump_array_int16(second, 0, 10, "empty");
    nq_dump_array_int16(second, 2, 0, "layer%d", 2);
    nq_dump_delete();  // closes, so everything is on disk

    // Scale q divides by 2 to the q: with q10, 1024 becomes 1.0 and -32768 becomes -32.0; q0 in
    // layer2 leaves the values unscaled.
    EXPECT_EQ(read_dump(dump_path("a")),
              (DumpFile{3, {1.0, -2.0, 0.0, 0.5, 1 / 1024.0, 2 / 1024.0, 3 / 1024.0, -32.0}}));
    EXPECT_EQ(read_dump(dump_path("empty")), (DumpFile{0, {}}));
    EXPECT_EQ(read_dump(dump_path("layer2")), (DumpFile{2, {512.0, 1.0}}));
}

TEST_F(Dump, EachElementTypeConvertsToItsDouble) {
    ASSERT_EQ(nq_dump_init(dir_.c_str()), NQ_STATUS_SUCCESS);
    const int8_t i8[] = {-128, 64, 127};
    const int16_t i16[] = {-32768, 3};
    const int32_t i32[] = {INT32_MIN, INT32_MAX, -3};
    const int64_t i64[] = {2147483647, -1, INT64_MAX, 6};
    const float f[] = {0.1f, -1e-40f, 3.4e38f};
    nq_dump_array_int8(i8, 3, 7, "i8_q7");
    nq_dump_array_int8(i8, 3, 30, "i8_q30");
    nq_dump_array_int16(i16, 2, 15, "i16_q15");
    nq_dump_array_int32(i32, 3, 31, "i32_q31");
    nq_dump_array_int32(i32, 3, 62, "i32_q62");
    nq_dump_array_int64(i64, 4, 31, "i64_q31");
    nq_dump_array_int64(i64, 4, 63, "i64_q63");
    // For int64 the expected values divide by 2 to the q minus one: q31 divides by 2147483647 and
    // q63 by INT64_MAX, while q1 and q0 leave the values unchanged.
    nq_dump_array_int64(i64, 4, 1, "i64_q1");
    nq_dump_array_int64(i64, 4, 0, "i64_q0");
    nq_dump_array_float(f, 3, "float");
    // Outside the range where the divisor can be formed: unscaled.
    nq_dump_array_int8(i8, 3, 31, "i8_q31");
    nq_dump_array_int16(i16, 2, -1, "i16_qneg");
    nq_dump_array_int32(i32, 3, 63, "i32_q63");
    nq_dump_array_int64(i64, 4, 64, "i64_q64");
    nq_dump_delete();

    // 2 to the 31, 2 to the 62 and INT64_MAX, as doubles.
    const double two31 = 2147483648.0, two62 = 4611686018427387904.0, big = 9223372036854775807.0;
    const struct {
        const char *name;
        std::vector<double> values;
    } cases[] = {
        {"i8_q7", {-1.0, 0.5, 127 / 128.0}},
        {"i8_q30", {-128 / 1073741824.0, 64 / 1073741824.0, 127 / 1073741824.0}},
        {"i16_q15", {-1.0, 3 / 32768.0}},
        {"i32_q31", {-1.0, 2147483647 / two31, -3 / two31}},
        {"i32_q62", {-two31 / two62, 2147483647 / two62, -3 / two62}},
        {"i64_q31", {1.0, -1 / 2147483647.0, big / 2147483647.0, 6 / 2147483647.0}},
        {"i64_q63", {2147483647 / big, -1 / big, 1.0, 6 / big}},
        {"i64_q1", {2147483647.0, -1.0, big, 6.0}},
        {"i64_q0", {2147483647.0, -1.0, big, 6.0}},
        {"float", {double(0.1f), double(-1e-40f), double(3.4e38f)}},
        {"i8_q31", {-128.0, 64.0, 127.0}},
        {"i16_qneg", {-32768.0, 3.0}},
        {"i32_q63", {-two31, 2147483647.0, -3.0}},
        {"i64_q64", {2147483647.0, -1.0, big, 6.0}},
    };
    for (const auto &c : cases) {
        const DumpFile file = read_dump(dump_path(c.name));
        EXPECT_EQ(file.count, static_cast<int32_t>(c.values.size())) << c.name;
        EXPECT_EQ(file.values, c.values) << c.name;
    }
}

TEST_F(Dump, InitEmptiesTheDirectoryWithoutFollowingLinks) {
    const std::string outside = scratch_.file("outside");
    // The setup holds a regular file, a non-empty and an empty subdirectory, and three links: one
    // to a file, one to a directory and one to nothing.
    fs::create_directories(dir_ + "/full_sub");
    fs::create_directories(dir_ + "/empty_sub");
    fs::create_directories(outside + "/dir");
    nq_test::write_file(dir_ + "/old.dmp", reinterpret_cast<const uint8_t *>("x"), 1);
    nq_test::write_file(dir_ + "/full_sub/keep", reinterpret_cast<const uint8_t *>("k"), 1);
    nq_test::write_file(outside + "/target", reinterpret_cast<const uint8_t *>("t"), 1);
    nq_test::write_file(outside + "/dir/inner", reinterpret_cast<const uint8_t *>("i"), 1);
    fs::create_symlink(outside + "/target", dir_ + "/to_file");
    fs::create_symlink(outside + "/dir", dir_ + "/to_dir");
    fs::create_symlink(outside + "/missing", dir_ + "/dangling");

    // Init removes files, empty subdirectories and the links themselves, and keeps non-empty
    // subdirectories and everything the links pointed to.
    ASSERT_EQ(nq_dump_init(dir_.c_str()), NQ_STATUS_SUCCESS);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"full_sub"});  // not empty, so it stays
    EXPECT_TRUE(fs::exists(dir_ + "/full_sub/keep"));
    EXPECT_EQ(nq_test::read_file(outside + "/target"), Bytes{'t'});
    EXPECT_EQ(nq_test::read_file(outside + "/dir/inner"), Bytes{'i'});

    // Named through a link, the directory it points to is emptied: the caller chose it.
    const std::string link = scratch_.file("link_to_dumps");
    fs::create_symlink(dir_, link);
    nq_test::write_file(dir_ + "/fresh", reinterpret_cast<const uint8_t *>("f"), 1);
    nq_dump_delete();
    // Through the link, init empties the target directory but leaves the link in place.
    ASSERT_EQ(nq_dump_init(link.c_str()), NQ_STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir_ + "/fresh"));
}

TEST_F(Dump, WithoutARegistryDumpsDoNothing) {
    const int16_t v[] = {1};
    nq_dump_array_int16(v, 1, 0, "before");
    // An empty or null directory is refused and leaves no registry, so the next dump writes
    // nothing anywhere, not even at the root.
    EXPECT_EQ(nq_dump_init(""), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nq_dump_init(nullptr), NQ_STATUS_INVALID_ARGUMENT);
    nq_dump_array_int16(v, 1, 0, "refused");
    EXPECT_FALSE(fs::exists("/refused.dmp"));

    ASSERT_EQ(nq_dump_init(dir_.c_str()), NQ_STATUS_SUCCESS);
    nq_dump_array_int16(v, 1, 0, "during");
    nq_dump_delete();
    nq_dump_delete();  // a second delete is harmless
    nq_dump_array_int16(v, 1, 0, "after");
    // After delete, a name used while the registry was open does not append to its old file, which
    // keeps count 1.
    nq_dump_array_int16(v, 1, 0, "during");

    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir_)) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"during.dmp"});
    EXPECT_EQ(read_dump(dump_path("during")), (DumpFile{1, {1.0}}));
}

TEST_F(Dump, ASecondInitClosesTheFirstRegistry) {
    const std::string other = scratch_.file("other");
    ASSERT_EQ(nq_dump_init(dir_.c_str()), NQ_STATUS_SUCCESS);
    const float v[] = {2.0f};
    nq_dump_array_float(v, 1, "x");
    // The second init closes the first registry's files, so x.dmp can be read at once, and it
    // forgets the names already used.
    ASSERT_EQ(nq_dump_init(other.c_str()), NQ_STATUS_SUCCESS);
    // The first file is complete, and x is a new name again.
    EXPECT_EQ(read_dump(dump_path("x")), (DumpFile{1, {2.0}}));
    nq_dump_array_float(v, 1, "x");
    nq_dump_delete();
    EXPECT_EQ(read_dump(other + "/x.dmp"), (DumpFile{1, {2.0}}));
}

TEST_F(Dump, FailuresEndTheProcessSilently) {
    // The directory cannot be created, so no dump file can be opened.
    const std::string unreachable = scratch_.file("missing/dumps");
    const ChildResult cannot_open = run_in_child([&] {
        // Init is expected to succeed anyway; exit 2 would show that it did not, and exit 3 that
        // the dump returned.
        if (nq_dump_init(unreachable.c_str()) != NQ_STATUS_SUCCESS) _exit(2);
        const int8_t v[] = {1};
        nq_dump_array_int8(v, 1, 0, "x");
        _exit(3);
    });
    EXPECT_EQ(cannot_open, (ChildResult{1, ""}));

    // A file size limit makes the writes fall short once the buffer is flushed.
    const ChildResult short_write = run_in_child([&] {
        // Ignoring SIGXFSZ makes writes past the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // A 64-byte limit is far below what the dump needs: 4 bytes of count plus 800000 bytes of
        // doubles.
        const rlimit limit{64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        if (nq_dump_init(dir_.c_str()) != NQ_STATUS_SUCCESS) _exit(2);
        const std::vector<float> v(100000, 1.0f);
        nq_dump_array_float(v.data(), static_cast<int32_t>(v.size()), "big");
        _exit(3);
    });
    // The dump ends the child with code 1 and prints nothing.
    EXPECT_EQ(short_write, (ChildResult{1, ""}));
}

}  // namespace
