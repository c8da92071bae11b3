// Every allocation of the support library fails in turn: loading a file, the
// string helpers and the debug dumps (which end the process with exit code 1
// on any failure, and must do nothing worse).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/alloc_fail.h"
#include "common/child.h"
#include "common/scratch.h"
#include "util/dump.h"
#include "util/file.h"
#include "util/string.h"

namespace {

TEST(AllocationFailures, FileLoad) {
    const nq_test::ScratchFile file("bytes", std::string("some bytes"));
    allocfail::sweep([&](allocfail::Trial &trial) {
        int32_t size = -1;
        uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
        if (trial.run([&] { return nq_file_load(file.path(), &size, &buffer); }) != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(size, 0);
            return;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(size)), "some bytes");
        std::free(buffer);
    });
}

// The string helpers give null, or for a split OUT_OF_MEMORY with the cursor
// where it was.
TEST(AllocationFailures, Strings) {
    const auto text_of = [](char *text) {
        const std::string copy = text != nullptr ? text : "(null)";
        std::free(text);
        return copy;
    };
    allocfail::sweep([&](allocfail::Trial &trial) {
        char *text = nullptr;
        trial.run([&] {
            text = nq_string_format("%s-%d", "x", 42);
            return text != nullptr ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
        });
        const std::string got = text_of(text);
        if (trial.status() == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(got, "x-42");
        }
    });
    allocfail::sweep([&](allocfail::Trial &trial) {
        char *text = nullptr;
        trial.run([&] {
            text = nq_string_concatenate("ab", "cd");
            return text != nullptr ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
        });
        const std::string got = text_of(text);
        if (trial.status() == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(got, "abcd");
        }
    });
    allocfail::sweep([&](allocfail::Trial &trial) {
        const char *line = "one two";
        const char *cursor = line;
        char *token = reinterpret_cast<char *>(1);
        if (trial.run([&] { return nq_string_split(&cursor, ' ', &token); }) != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(token, nullptr);
            EXPECT_EQ(cursor, line);
            return;
        }
        EXPECT_EQ(text_of(token), "one");
        EXPECT_EQ(cursor, line + 4);
    });
}

// Opening a dump directory: OUT_OF_MEMORY leaves no registry. A dump that
// cannot get its memory ends the process with exit code 1 and nothing else.
TEST(AllocationFailures, DebugDumps) {
    const nq_test::ScratchDir dir;
    allocfail::sweep([&](allocfail::Trial &trial) {
        trial.run([&] { return nq_dump_init(dir.path().c_str()); });
        nq_dump_delete();
    });
    const int16_t values[] = {1, 2, 3};
    for (int64_t n = 0;; ++n) {
        const nq_test::ChildResult result = nq_test::run_in_child([&] {
            if (nq_dump_init(dir.path().c_str()) != NQ_STATUS_SUCCESS) std::exit(2);
            allocfail::fail_after(n);
            nq_dump_array_int16(values, 3, 0, "values_%d", 1);
            nq_dump_array_int16(values, 3, 0, "values_%d", 2);
            allocfail::disarm();
            nq_dump_delete();
            std::exit(allocfail::fired() ? 0 : 3);
        });
        SCOPED_TRACE(n);
        EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1 || result.exit_code == 3) << result.exit_code;
        EXPECT_EQ(result.output, "");
        if (result.exit_code == 3 || n > 100) break;
    }
}

}  // namespace
