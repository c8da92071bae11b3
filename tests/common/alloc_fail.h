// Allocation failures on demand, for every test binary. Each binary carries
// its own malloc, calloc and realloc (alloc_fail.cpp), which count the
// allocations of the library and of the shared libraries it uses (libsndfile,
// libopus, libvorbis, libogg, libwebm, the C++ runtime's operator new) and,
// armed, make one chosen allocation fail; later ones succeed again. The C
// library's own allocations are not counted.
//
// A sweep runs an operation once for each allocation it makes, that one
// failing, and holds it to the library's promise: OUT_OF_MEMORY or SUCCESS
// when the failure hit, SUCCESS otherwise; the out-parameter null on failure;
// nothing leaked (LeakSanitizer, in the sanitizer build, after each sweep).
// What the object it was given must still do after a failure is the test's.
#ifndef NQ_TESTS_COMMON_ALLOC_FAIL_H
#define NQ_TESTS_COMMON_ALLOC_FAIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nq_quintra.h"

namespace allocfail {

// The counted allocation `skip` calls from now fails (0: the next one);
// later ones succeed again.
void fail_after(int64_t skip);
// No allocation fails.
void disarm();
// Whether the armed failure has happened since fail_after.
bool fired();
// Allocations counted since the process started, failed ones included.
int64_t count();
// The largest block that a counted allocation has asked for since the last
// reset_largest() (for realloc, the new size), in bytes; failed ones too.
// What a call asks for, beside what it was given: a reader that sizes an
// array from a hostile header shows here even when the allocation fails.
void reset_largest();
uint64_t largest();
// Whether the failed allocation was asked for by a shared library (libsndfile,
// libvorbis, libwebm, ...) rather than by the library's own code.
bool failed_in_dependency();
// In the sanitizer build, runs LeakSanitizer over the heap now (it prints
// what it finds); elsewhere false.
bool leaks_found();

// Runs `op` with the n-th allocation failing, for n = 0, 1, ... until a run
// completes without reaching its failing allocation; `check(failed)` runs
// after each, told whether the allocation failed. Returns the number of runs
// that met a failure.
template <class Op, class Check>
int64_t each_failure(Op op, Check check) {
    for (int64_t n = 0;; ++n) {
        fail_after(n);
        op();
        const bool failed = fired();
        disarm();
        check(failed);
        if (!failed) return n;
    }
}

// One run of a sweep. The body prepares what the call needs, hands the call
// under test to run() (only its allocations are counted), then checks and
// releases.
class Trial {
  public:
    explicit Trial(int64_t n) : n_(n) {}
    template <class Call>
    nq_status_t run(Call call) {
        fail_after(n_);
        status_ = call();
        failed_ = fired();
        disarm();
        in_dependency_ = failed_ && failed_in_dependency();
        return status_;
    }
    // Whether this run's failing allocation happened.
    bool failed() const { return failed_; }
    // Whether a shared library asked for it.
    bool in_dependency() const { return in_dependency_; }
    nq_status_t status() const { return status_; }
    int64_t n() const { return n_; }

  private:
    int64_t n_;
    nq_status_t status_ = NQ_STATUS_SUCCESS;
    bool failed_ = false;
    bool in_dependency_ = false;
};

// Runs body(trial) with the call under test meeting a failure at its n-th
// allocation, n = 0, 1, ..., until a run in which it meets none. Expects each
// run that met its failure to return OUT_OF_MEMORY or SUCCESS, the last run
// SUCCESS, at least one failure (unless `allocates` is false), and no leak.
// Returns the runs that met one.
template <class Body>
int64_t sweep(Body body, bool allocates = true) {
    int64_t failures = 0;
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " failing");
        Trial trial(n);
        body(trial);
        if (!trial.failed()) {
            EXPECT_EQ(trial.status(), NQ_STATUS_SUCCESS);
            break;
        }
        ++failures;
        if (trial.status() != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(trial.status(), NQ_STATUS_OUT_OF_MEMORY);
        }
        if (::testing::Test::HasFatalFailure()) break;
    }
    if (allocates) {
        EXPECT_GT(failures, 0) << "the call allocates nothing that is counted";
    }
    EXPECT_FALSE(leaks_found());
    return failures;
}

// What a run in a child process reports to the sweep.
struct Outcome {
    enum Kind : int32_t {
        kCrashed,    // ended by a signal or without a report
        kRan,        // the body ran to its end
        kUnchecked,  // a shared library dereferenced the allocation it was refused
    };
    Kind kind = kCrashed;
    char object[120] = {};  // kUnchecked: the library
    bool failed = false;
    bool in_dependency = false;
    bool test_failed = false;
    bool leaked = false;
    nq_status_t status = NQ_STATUS_SUCCESS;
};

// Failed expectations of the running test so far.
inline int failed_parts() {
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// Runs `child` in a forked process that reports through report().
Outcome run_isolated(const std::function<void()> &child);
void report(const Outcome &outcome);

// A share of a sweep: the runs whose failing allocation is first,
// first + every, first + 2 every, ..., up to the first of them that meets no
// failure. The shares first = 0 to every - 1 together make the whole sweep,
// each taking about its part of the time however many allocations the call
// makes; a long sweep is cut so, one test per share, to keep every test short.
struct Share {
    int64_t first = 0;
    int64_t every = 1;
};

// A test of one share of the sweep over an item (a file).
struct ShareParam {
    const char *item;
    Share share;
};
inline void PrintTo(const ShareParam &p, std::ostream *os) {
    *os << p.item << ", share " << p.share.first + 1 << " of " << p.share.every;
}

// A sweep over an item cut into `shares` tests.
struct Cut {
    const char *item;
    int64_t shares;
};

// One test per share of the sweep over each item: as many as its cut says,
// one for an item that has none.
template <size_t N>
std::vector<ShareParam> shares_of(const char *const (&items)[N], const std::vector<Cut> &cuts) {
    std::vector<ShareParam> params;
    for (const char *item : items) {
        int64_t every = 1;
        for (const Cut &cut : cuts) every = std::string(cut.item) == item ? cut.shares : every;
        for (int64_t first = 0; first < every; ++first) params.push_back({item, {first, every}});
    }
    for (const Cut &cut : cuts) {
        bool known = false;
        for (const char *item : items) known = known || std::string(cut.item) == item;
        if (!known) {
            std::fprintf(stderr, "a cut names no item of its sweep: %s\n", cut.item);
            std::abort();
        }
    }
    return params;
}

// Names such a test by its item, its letters and digits with '_' for the
// rest, and by its share when the sweep is cut ("vorbis_stereo_44k_webm_2of8").
struct ShareName {
    std::string operator()(const ::testing::TestParamInfo<ShareParam> &info) const {
        std::string name;
        for (const char c : std::string(info.param.item)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        const Share &share = info.param.share;
        if (share.every == 1) return name;
        return name + "_" + std::to_string(share.first + 1) + "of" + std::to_string(share.every);
    }
};

// The sweep for operations that reach shared libraries which may not check
// every allocation (libsndfile, libvorbis): each run goes in a child process.
// A failure that the library's own code asked for must give OUT_OF_MEMORY or
// SUCCESS; one that a shared library asked for may give any status, since
// most of them do not say why they failed. SUCCESS must always give the
// right result (the body checks). A run in which a shared library
// dereferences the null it was given is counted, not failed: the library
// cannot turn that into a status; the sweep prints how many such runs `what`
// had, and returns that number. Given a share, it makes only those runs
// (the whole sweep allocates at all when its first share meets a failure).
template <class Body>
int64_t sweep_isolated(const char *what, Body body, bool allocates = true, Share share = {}) {
    int64_t failures = 0, unchecked = 0;
    std::string unchecked_in;
    for (int64_t n = share.first;; n += share.every) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " failing");
        const Outcome o = run_isolated([&] {
            const int failed_before = failed_parts();
            Trial trial(n);
            body(trial);
            Outcome r;
            r.kind = Outcome::kRan;
            r.failed = trial.failed();
            r.in_dependency = trial.in_dependency();
            r.status = trial.status();
            r.test_failed = failed_parts() > failed_before;
            r.leaked = leaks_found();
            report(r);
        });
        if (o.kind == Outcome::kCrashed) {
            ADD_FAILURE() << "the run crashed";
            break;
        }
        ++failures;
        if (o.kind == Outcome::kUnchecked) {
            ++unchecked;
            if (unchecked_in.find(o.object) == std::string::npos) unchecked_in += std::string(" ") + o.object;
            continue;
        }
        EXPECT_FALSE(o.test_failed);
        EXPECT_FALSE(o.leaked);
        if (!o.failed) {
            --failures;
            EXPECT_EQ(o.status, NQ_STATUS_SUCCESS);
            break;
        }
        if (!o.in_dependency && o.status != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(o.status, NQ_STATUS_OUT_OF_MEMORY);
        }
    }
    if (allocates && share.first == 0) {
        EXPECT_GT(failures, 0) << "the call allocates nothing that is counted";
    }
    if (unchecked > 0) {
        std::printf("%s (share %lld of %lld): %lld of %lld refused allocations dereferenced by:%s\n", what,
                    static_cast<long long>(share.first + 1), static_cast<long long>(share.every),
                    static_cast<long long>(unchecked), static_cast<long long>(failures), unchecked_in.c_str());
    }
    return unchecked;
}

// A sweep of a creator: create(&out) runs with out set to a non-null value
// first; out must be null after a failure and hold the new object after
// SUCCESS, which release() then deletes.
template <class T, class Create, class Release>
int64_t sweep_creator(Create create, Release release) {
    return sweep([&](Trial &trial) {
        T *out = reinterpret_cast<T *>(uintptr_t{1});
        const nq_status_t status = trial.run([&] { return create(&out); });
        if (status != NQ_STATUS_SUCCESS) {
            EXPECT_EQ(out, nullptr);
            return;
        }
        EXPECT_NE(out, nullptr);
        release(out);
    });
}

// A row of a table of sweeps.
struct Case {
    const char *name;
    std::function<void()> sweep;
};

// The row of a creator: sweep_creator<T>(create, release).
template <class T, class Create>
Case creator(const char *name, Create create, void (*release)(T *)) {
    return {name, [create, release] { sweep_creator<T>(create, release); }};
}

// Runs every row, each under its name.
inline void run_all(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.sweep();
    }
}

}  // namespace allocfail

#endif
