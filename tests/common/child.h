// Runs a piece of a test in a forked child process with its standard output
// captured, for the operations that end the process instead of returning a
// status. Checks belong in the parent: a failed expectation inside the child
// is not reported.
#ifndef NQ_TESTS_COMMON_CHILD_H
#define NQ_TESTS_COMMON_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>

namespace nq_test {

struct ChildResult {
    int exit_code;       // the child's exit code; -1 when a signal ended it
    std::string output;  // everything it wrote to standard output
    bool operator==(const ChildResult &) const = default;
    friend void PrintTo(const ChildResult &r, std::ostream *os) {
        *os << "exit code " << r.exit_code << ", output \"";
        for (char c : r.output) {
            if (c == '\x1b') {
                *os << "\\e";
            } else if (c == '\n') {
                *os << "\\n";
            } else {
                *os << c;
            }
        }
        *os << '"';
    }
};

// Runs body in a child; a body that returns ends the child with exit code 0.
template <class Body>
ChildResult run_in_child(Body &&body) {
    std::fflush(nullptr);  // nothing buffered here may be written twice
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[1]);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    close(pipe_fds[1]);
    ChildResult result{-1, {}};
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace nq_test

#endif
