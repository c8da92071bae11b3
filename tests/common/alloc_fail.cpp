// The test binary's own malloc, calloc, realloc and operator new. Defined in
// the executable, they take precedence over the C library's and the C++
// runtime's for every object of the process: the library's code linked in,
// and the shared libraries it calls (libsndfile, libFLAC, libopus, libvorbis,
// libogg, libwebm, ...). Each call is passed on to the allocator the build
// runs on: the C library's, or AddressSanitizer's interceptors in a sanitizer
// build, so that the sanitizer keeps tracking every block and LeakSanitizer
// still sees leaks.
//
// Calls made by the C library itself, the dynamic loader, the sanitizer
// runtimes and the unwinder are neither counted nor failed: they are the
// platform's own housekeeping (stdio buffers, fopen's FILE, loader tables),
// and a C-library call that runs out of memory reports it in its usual
// failure (fopen returns null), which the library maps to that call's status.
#include "alloc_fail.h"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
extern "C" {
void *__interceptor_malloc(size_t size);
void *__interceptor_calloc(size_t count, size_t size);
void *__interceptor_realloc(void *block, size_t size);
}
#define NQ_REAL(name) __interceptor_##name
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
}
#define NQ_REAL(name) __libc_##name
#endif

// The allocation path runs before the sanitizers have set themselves up (their
// start-up allocates through it), so it carries no sanitizer checks.
#define NQ_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
// Shared libraries must find the allocator (and the sanitizer its hooks) here.
#define NQ_EXPORTED __attribute__((visibility("default")))

namespace {

int64_t countdown = -1;  // counted allocations to let through; -1 when disarmed
bool failure_happened = false;
int64_t calls = 0;
uint64_t largest_asked = 0;
const void *failed_caller = nullptr;  // where the failed allocation was asked for

// The code of every object the program starts with, and whether its
// allocations are counted.
struct Code {
    uintptr_t begin, end;
    const char *object;  // path; "" for the executable
    bool counted;
};
Code code[256];
int num_code = 0;

bool is_platform_object(const char *name) {
    for (const char *part : {"/libc.so", "/ld-linux", "/libasan.so", "/libubsan.so", "/liblsan.so", "/libgcc_s.so"}) {
        if (std::strstr(name, part) != nullptr) return true;
    }
    return false;
}

int note_code(struct dl_phdr_info *info, size_t, void *) {
    const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    for (int i = 0; i < info->dlpi_phnum && num_code < 256; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        code[num_code++] = Code{begin, begin + segment.p_memsz, name, !is_platform_object(name)};
    }
    return 0;
}

// Every object the program starts with is loaded when constructors run.
__attribute__((constructor)) void find_code() { dl_iterate_phdr(note_code, nullptr); }

NQ_UNCHECKED const Code *code_at(const void *address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < num_code; ++i) {
        if (at >= code[i].begin && at < code[i].end) return &code[i];
    }
    return nullptr;
}

NQ_UNCHECKED bool fail_now(const void *caller, uint64_t size) {
    const Code *from = code_at(caller);
    if (from != nullptr && !from->counted) return false;
    ++calls;
    if (size > largest_asked) largest_asked = size;
    if (countdown < 0) return false;
    if (countdown-- > 0) return false;
    failure_happened = true;
    failed_caller = caller;
    // Asked for through operator new: the one who asked is the first caller
    // outside the C++ runtime (the library's code, or libwebm's).
    if (from != nullptr && std::strstr(from->object, "/libstdc++") != nullptr) {
        void *frames[24];
        const int depth = backtrace(frames, 24);
        for (int i = 1; i < depth; ++i) {
            const Code *at = code_at(frames[i]);
            if (at != nullptr && at->counted && std::strstr(at->object, "/libstdc++") == nullptr) {
                failed_caller = frames[i];
                break;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" {
NQ_UNCHECKED NQ_EXPORTED void *malloc(size_t size) {
    return fail_now(__builtin_return_address(0), size) ? nullptr : NQ_REAL(malloc)(size);
}
NQ_UNCHECKED NQ_EXPORTED void *calloc(size_t count, size_t size) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{count}, uint64_t{size}, &bytes)) bytes = UINT64_MAX;
    return fail_now(__builtin_return_address(0), bytes) ? nullptr : NQ_REAL(calloc)(count, size);
}
NQ_UNCHECKED NQ_EXPORTED void *realloc(void *block, size_t size) {
    return fail_now(__builtin_return_address(0), size) ? nullptr : NQ_REAL(realloc)(block, size);
}
}

// operator new and delete too: the sanitizer runtime brings its own, which
// would not pass through malloc. Blocks come from malloc and go back to free,
// so new and delete stay paired in every build.
namespace {
NQ_UNCHECKED void *new_block(size_t size, const void *caller) {
    return fail_now(caller, size) ? nullptr : NQ_REAL(malloc)(size > 0 ? size : 1);
}
}  // namespace

NQ_EXPORTED void *operator new(size_t size) {
    void *block = new_block(size, __builtin_return_address(0));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
NQ_EXPORTED void *operator new[](size_t size) {
    void *block = new_block(size, __builtin_return_address(0));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
NQ_EXPORTED void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return new_block(size, __builtin_return_address(0));
}
NQ_EXPORTED void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return new_block(size, __builtin_return_address(0));
}
NQ_EXPORTED void operator delete(void *block) noexcept { std::free(block); }
NQ_EXPORTED void operator delete[](void *block) noexcept { std::free(block); }
NQ_EXPORTED void operator delete(void *block, size_t) noexcept { std::free(block); }
NQ_EXPORTED void operator delete[](void *block, size_t) noexcept { std::free(block); }
NQ_EXPORTED void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
NQ_EXPORTED void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace allocfail {

void fail_after(int64_t skip) {
    countdown = skip;
    failure_happened = false;
    failed_caller = nullptr;
}

void disarm() { countdown = -1; }

bool fired() { return failure_happened; }

int64_t count() { return calls; }

void reset_largest() { largest_asked = 0; }

uint64_t largest() { return largest_asked; }

bool failed_in_dependency() {
    const Code *from = code_at(failed_caller);
    return from != nullptr && from->object[0] != '\0';
}

}  // namespace allocfail

#if defined(__SANITIZE_ADDRESS__)
// Leaks that are a dependency's own: when libsndfile's FLAC open fails after
// it made its libFLAC decoder (an allocation of its refused), it never
// deletes that decoder. The library gets a null SNDFILE and holds nothing.
extern "C" NQ_EXPORTED const char *__lsan_default_suppressions() { return "leak:FLAC__stream_decoder_new\n"; }
#endif

namespace allocfail {

bool leaks_found() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

namespace {

int report_fd = -1;  // the child's end of the pipe to the sweep

// A segmentation fault in the child: when it is a null-pointer access inside
// the shared library that asked for the refused allocation (or in a C-library
// routine it called), the library did not check that allocation; the child
// says which library and ends.
void on_segv(int, siginfo_t *info, void *context) {
    const auto *uc = static_cast<const ucontext_t *>(context);
    const void *pc = reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_RIP]);
    const Code *at = code_at(pc);
    // Inside a C-library leaf such as memset, which the library called with
    // the null: the return address on top of the stack says who called it.
    if (at != nullptr && !at->counted) at = code_at(*reinterpret_cast<void *const *>(uc->uc_mcontext.gregs[REG_RSP]));
    const Code *asked = code_at(failed_caller);
    const bool near_null = reinterpret_cast<uintptr_t>(info->si_addr) < (uintptr_t{1} << 20);
    if (failure_happened && near_null && at != nullptr && at == asked && at->object[0] != '\0') {
        Outcome outcome{};
        outcome.kind = Outcome::kUnchecked;
        std::snprintf(outcome.object, sizeof outcome.object, "%s", at->object);
        (void)!write(report_fd, &outcome, sizeof outcome);
        _exit(0);
    }
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
}

}  // namespace

Outcome run_isolated(const std::function<void()> &child) {
    int fds[2];
    if (pipe(fds) != 0) return Outcome{};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        report_fd = fds[1];
        struct sigaction action {};
        action.sa_sigaction = on_segv;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        child();
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    Outcome outcome{};
    size_t got = 0;
    while (got < sizeof outcome) {
        const ssize_t n = read(fds[0], reinterpret_cast<char *>(&outcome) + got, sizeof outcome - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof outcome || !WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome = Outcome{};
    return outcome;
}

void report(const Outcome &outcome) { (void)!write(report_fd, &outcome, sizeof outcome); }

}  // namespace allocfail
