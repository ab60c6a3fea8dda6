// The test support's children end with the program that started them, on
// every path by which a program can end.
#include "vlm_test/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// True once pid has ended (gone, or a zombie that nobody reaps).
bool ended(int pid)
{
    const std::string stat = vlm::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// A program that starts a child of the support, hands its pid over a pipe,
// and then ends in one way or another, with no destructor run.
TEST(background_process, ends_with_the_program_that_started_it)
{
    struct row {
        const char *how;
        std::function<void()> end;
    };
    const row rows[] = {
        {"abort", [] { std::abort(); }},
        // Where an uncaught exception ends, without unwinding.
        {"an uncaught exception", [] { std::terminate(); }},
        {"_exit", [] { _exit(3); }},
        {"SIGKILL", [] { ::raise(SIGKILL); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            auto *child = new vlm::test::background_process({"/bin/sleep", "600"}, "sleep");
            const int pid = child->pid();
            if (::write(pipe_fds[1], &pid, sizeof pid) != sizeof pid)
                _exit(1);
            r.end();
        }
        ::close(pipe_fds[1]);
        int child = -1;
        ASSERT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        for (int i = 0; i < 1000 && !ended(child); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ended(child));
        if (!ended(child))
            ::kill(child, SIGKILL);
    }
}

} // namespace
