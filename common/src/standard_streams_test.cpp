// Each case runs in a child process, whose standard descriptors it may close
// and replace without touching the test's own.
#include <vlm/standard_streams.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The exit status of body run in a child; -1 when it did not exit.
int in_child(const std::function<int()> &body)
{
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    int raw = 0;
    if (child < 0 || waitpid(child, &raw, 0) != child || !WIFEXITED(raw))
        return -1;
    return WEXITSTATUS(raw);
}

// What happens to a standard descriptor that the child finds closed.
enum outcome : int { kept_failing = 0, given_out_again = 1, usable = 2 };

TEST(reserve_standard_descriptors, a_closed_one_keeps_failing_and_is_never_given_out)
{
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int result = in_child([standard] {
            close(standard);
            vlm::sys::reserve_standard_descriptors();
            if (open("/dev/null", O_RDWR) <= STDERR_FILENO)
                return given_out_again;
            char byte = 'x';
            const ssize_t done = standard == STDIN_FILENO ? read(standard, &byte, 1) : write(standard, &byte, 1);
            return done == -1 && errno == EBADF ? kept_failing : usable;
        });
        EXPECT_EQ(result, kept_failing) << "descriptor " << standard;
    }
}

TEST(reserve_standard_descriptors, an_open_one_is_left_as_it_is)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int result = in_child([&pipe_ends] {
        dup2(pipe_ends[1], STDOUT_FILENO);
        vlm::sys::reserve_standard_descriptors();
        return write(STDOUT_FILENO, "x", 1) == 1 ? 0 : 1;
    });
    close(pipe_ends[1]);
    char byte = 0;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    close(pipe_ends[0]);
}

// The line's own flush fails first and sets the stream's badbit; the reason
// is still the write's, however late it is asked for.
TEST(flush_standard_output, gives_the_reason_of_the_failed_write)
{
    struct flush_case {
        const char *name;
        std::function<void()> standard_output;
        int error; // 0 for none
    };
    const auto device = [](const char *path) { return [path] { dup2(open(path, O_WRONLY), STDOUT_FILENO); }; };
    const flush_case rows[] = {
        {"/dev/null", device("/dev/null"), 0},
        {"/dev/full", device("/dev/full"), ENOSPC},
        {"closed", [] { close(STDOUT_FILENO); }, EBADF},
        {"pipe_without_reader",
         [] {
             signal(SIGPIPE, SIG_IGN);
             int pipe_ends[2];
             if (pipe(pipe_ends) == 0) {
                 dup2(pipe_ends[1], STDOUT_FILENO);
                 close(pipe_ends[0]);
             }
         },
         EPIPE},
    };
    for (const flush_case &row : rows) {
        const int result = in_child([&row] {
            row.standard_output();
            std::cout << "text" << std::endl;
            errno = EINTR;
            const std::error_code first = vlm::sys::flush_standard_output();
            std::cout << "more";
            const std::error_code second = vlm::sys::flush_standard_output();
            return first.value() == row.error && second.value() == row.error ? 0 : 1;
        });
        EXPECT_EQ(result, 0) << row.name;
    }
}

// An output expression may read errno after the stream wrote something.
TEST(flush_standard_output, a_write_that_succeeds_leaves_errno_as_it_was)
{
    const int result = in_child([] {
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        errno = EINTR;
        std::cout << "text" << std::endl;
        return errno == EINTR ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
}

} // namespace
