/*
 * Runs a program with a pseudo-terminal as its standard input and pipes as its output, types
 * keystrokes into the terminal, then drains both pipes and reaps the child. run_on_terminal sets
 * the terminal plain before forking and writing, so the keystrokes are read under those settings.
 * collect reads until both pipes close or stay silent for two minutes.
 */
#include "vlm_test/terminal_session.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace vlm::test {
namespace {

// Canonical input without echo, signal keys or line-end translation, so the
// bytes typed are the bytes read.
void make_plain_terminal(int terminal)
{
    termios settings{};
    if (tcgetattr(terminal, &settings) != 0)
        throw std::runtime_error("tcgetattr failed");
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    // With ECHO and ISIG absent, typed bytes are not written back and a byte like 0x03 arrives as
    // data instead of raising a signal.
    settings.c_lflag = ICANON;
    settings.c_cc[VEOF] = end_of_input;
    if (tcsetattr(terminal, TCSANOW, &settings) != 0)
        throw std::runtime_error("tcsetattr failed");
}

// Reads both pipes to their ends; false when the program stopped writing
// without ending.
bool collect(int pid, int out_fd, int err_fd, process_result &result, const output_watch &watch)
{
    char chunk[65536];
    int fds[2] = {out_fd, err_fd};
    std::string *texts[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polled[2];
        int count = 0;
        int which[2];
        // Only open pipes are polled; which maps each poll slot back to its index in fds and
        // texts. For example, once stdout has closed, polled[0] is stderr and which[0] is 1.
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        // 120000 ms with no output on either pipe, or a poll failure, counts as the program not
        // ending.
        if (poll(polled, static_cast<nfds_t>(count), 120000) <= 0) {
            for (const int fd : fds) {
                if (fd >= 0)
                    close(fd);
            }
            return false;
        }
        for (int p = 0; p < count; ++p) {
            if (polled[p].revents == 0)
                continue;
            const int i = which[p];
            const ssize_t got = read(fds[i], chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(got));
                if (watch)
                    watch(pid, result);
            } else if (got == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    return true;
}

} // namespace

process_result run_on_terminal(const std::vector<std::string> &argv, const std::string &keystrokes,
                               const std::vector<std::string> &extra_env, const output_watch &watch)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        throw std::runtime_error("cannot open the pseudo-terminal's other end");
    make_plain_terminal(terminal);
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Descriptors made by dup2 lose O_CLOEXEC, so only 0, 1 and 2 survive execv; the originals
        // close.
        dup2(terminal, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (const auto &entry : extra_env)
            putenv(const_cast<char *>(entry.c_str()));
        std::vector<char *> args;
        for (const auto &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path; 127 reports a failed exec.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's write ends must close, or the pipes never reach end-of-file and collect waits
    // out its timeout.
    close(terminal);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (write(master, keystrokes.data(), keystrokes.size()) != static_cast<ssize_t>(keystrokes.size()))
        ADD_FAILURE() << "cannot type the keystrokes";

    process_result result;
    if (!collect(pid, out_pipe[0], err_pipe[0], result, watch)) {
        ADD_FAILURE() << argv[0] << " did not end";
        kill(pid, SIGKILL);
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // The terminal stays open until the program has ended, so it never sees a hang-up.
    close(master);
    // A signal death maps to 128 plus its number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

} // namespace vlm::test
