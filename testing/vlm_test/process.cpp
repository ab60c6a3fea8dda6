/*
 * Helpers for tests that run programs, use ports and files. run and background_process both fork,
 * and the child calls end_with_parent, points descriptors 0 to 2 elsewhere, and calls exec_child.
 * exec_child runs argv[0] with the merged environment or exits with 127. decode_status turns a raw
 * wait status into the code both report. run feeds the input and drains both outputs in one poll
 * loop, so neither side blocks on a full pipe. background_process reaps its child lazily through
 * running() and caches the status.
 */
#include "vlm_test/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <iterator>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vlm::test {
namespace {

int decode_status(int raw)
{
    // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137; any other raw
    // status gives -1.
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// The pointers point into the texts' own buffers, with the null terminator execve needs, so texts
// must outlive the result and stay unchanged.
std::vector<char *> c_strings(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (auto &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// In a child just forked by parent: the child ends with its parent, however
// the parent ends (an uncaught exception, abort, a signal), so that no server
// a program started outlives it. The signal comes when the forking thread
// ends; the tests and benchmarks start their children from the main thread.
void end_with_parent(pid_t parent)
{
    // If the parent died before prctl, the child has already been reparented and no signal would
    // come. getppid then no longer matches, and the child exits instead.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        _exit(127);
}

[[noreturn]] void exec_child(std::vector<std::string> argv, const std::vector<std::string> &extra_env)
{
    // An extra entry replaces the inherited one of its name: a program reads
    // the first.
    const auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    const auto replaced = [&](const std::string &entry) {
        for (const std::string &extra : extra_env)
            if (name_of(entry) == name_of(extra))
                return true;
        return false;
    };
    // The inherited entries come first, without those an extra entry replaces, then the extras.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    // argv[0] is used as a path, with no PATH search.
    execve(args[0], args.data(), envp.data());
    // This is reached only when execve failed: the message goes to the child's stderr, and exit
    // code 127 is what a shell gives for a command it cannot run.
    dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

} // namespace

process_result run(const std::vector<std::string> &argv, const std::string &input, input_mode mode,
                   std::chrono::seconds timeout, const std::vector<std::string> &extra_env)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of the exec'd program; the dup2 copies on 0 to 2 drop the
    // flag and survive exec.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        end_with_parent(parent);
        if (mode == input_mode::dev_null) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        exec_child(argv, extra_env);
    }
    // The parent drops the child's ends, so its read ends see end of file once every writer has
    // closed.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (mode == input_mode::dev_null) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    // Non-blocking writes take what the pipe holds and return, so a large input cannot stall the
    // loop while the child's output pipes fill.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    // Writing to a child that closed its input then fails with EPIPE, which closes the pipe below,
    // instead of killing this process. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);

    process_result result;
    size_t written = 0;
    // With empty input, the child gets end of input at once.
    if (in_pipe[1] >= 0 && input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char chunk[65536];
    bool timed_out = false;
    // Only the two outputs keep the loop going; input still unwritten when both have closed is
    // dropped.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (in_pipe[1] >= 0)
            fds[n++] = {in_pipe[1], POLLOUT, 0};
        // The remaining time is recomputed on each pass, so timeout bounds the whole run, not each
        // wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // After EINTR the revents stay 0 as set above, so the pass does nothing and the loop polls
        // again.
        if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_pipe[1]) {
                const ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // Any error but EAGAIN, such as EPIPE, closes the pipe, and so does writing the
                // last byte; either way the child gets end of input.
                if (w < 0 && errno != EAGAIN) {
                    close(in_pipe[1]);
                    in_pipe[1] = -1;
                } else if (written == input.size()) {
                    close(in_pipe[1]);
                    in_pipe[1] = -1;
                }
                continue;
            }
            // revents is set both for data and for a hang-up. On a hang-up read returns 0, and
            // that end is closed and left out of later polls.
            const ssize_t r = read(fds[i].fd, chunk, sizeof chunk);
            if (r > 0) {
                (fds[i].fd == out_fd ? result.out : result.err).append(chunk, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    // The child is killed only after the pipes are closed; waitpid below then reaps it with status
    // 137.
    if (timed_out) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << argv[0] << " did not end within " << timeout.count() << " s";
    }
    int raw = 0;
    // waitpid is retried on EINTR, so a signal cannot leave the child unreaped.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    return result;
}

// VLM_TEST_BIN_DIR is a macro given at build time.
std::string bin_path(const std::string &program) { return std::string(VLM_TEST_BIN_DIR) + "/" + program; }

int free_port()
{
    // The port is free only at the moment of the check: the socket is closed, so another program
    // can take the port before it is used.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool port_accepts(int port)
{
    const int fd = connect_to_port(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

int connect_to_port(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // TCP_NODELAY is set after connecting, so small writes leave at once instead of waiting to be
    // merged.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

background_process::background_process(const std::vector<std::string> &argv, const std::string &log_name,
                                       const std::vector<std::string> &extra_env)
{
    // mkstemp makes a unique name. The rename appends log_name so the file shows which program
    // wrote it, and the open descriptor follows the file.
    char log_template[] = "/tmp/vlm_test_XXXXXX";
    const int log_fd = mkstemp(log_template);
    if (log_fd < 0)
        throw std::runtime_error("cannot create a log file");
    log_path_ = std::string(log_template) + "_" + log_name + ".log";
    rename(log_template, log_path_.c_str());
    const pid_t parent = getpid();
    pid_ = fork();
    // On fork failure the log file is removed before throwing, because no destructor will run.
    if (pid_ < 0) {
        close(log_fd);
        unlink(log_path_.c_str());
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        end_with_parent(parent);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // stdout and stderr share one log, in the order they were written.
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        exec_child(argv, extra_env);
    }
    // The parent drops its copy; the child's descriptors keep the log open for writing.
    close(log_fd);
}

background_process::~background_process()
{
    stop();
    unlink(log_path_.c_str());
}

bool background_process::running()
{
    // status_ >= 0 means the child was reaped already. A pid can be reaped only once, so the
    // cached status stands from then on.
    if (status_ >= 0)
        return false;
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode_status(raw);
        return false;
    }
    return true;
}

int background_process::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return status_;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The check runs every 5 ms until grace runs out: with the default 5000 ms, that is up to
    // about a thousand checks.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A child still running after grace gets SIGKILL, which cannot be caught, so the blocking
    // waitpid returns, and the status is 137.
    if (running()) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = decode_status(raw);
    }
    return status_;
}

std::string background_process::log() const { return read_file(log_path_); }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no characters, hence the empty result.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches never overlap: "aa" occurs twice in
    // "aaaa", not three times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::size_t resident_bytes(int pid, const std::string &field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string word;
    // The file holds lines such as "VmRSS:  1234 kB". The word after the field name and its colon
    // is the figure in KiB, so 1234 gives 1263616 bytes.
    while (status >> word)
        if (word == field + ":") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    ADD_FAILURE() << "no " << field << " for process " << pid;
    return 0;
}

void reset_peak_resident()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    // An ASSERT in a void function returns at once on failure, so no write is tried on a bad
    // descriptor.
    ASSERT_GE(fd, 0) << "cannot open /proc/self/clear_refs: " << std::strerror(errno);
    EXPECT_EQ(::write(fd, "5", 1), 1) << "cannot reset the peak: " << std::strerror(errno);
    ::close(fd);
}

std::string deep_directory(const std::string &base, std::size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        // One character of each part goes to its slash. With a 6-character base and length 500,
        // the parts are 200, 200 and 91 characters long: 6 + 201 + 201 + 92 = 500.
        const std::size_t room = length - path.size() - 1;
        // Long parts, and a last one of what is left; none over NAME_MAX.
        path += "/" + std::string(room > 255 ? 200 : room, 'd');
        // Each level is created after its parent, so a single-level mkdir is enough.
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0)
            << "cannot create " << path.size() << " characters: " << std::strerror(errno);
    }
    return path;
}

temp_dir::temp_dir()
{
    char name[] = "/tmp/vlm_test_dir_XXXXXX";
    // mkdtemp replaces the X's in name itself.
    if (!mkdtemp(name))
        throw std::runtime_error("cannot create a temporary directory");
    path_ = name;
}

temp_dir::~temp_dir()
{
    // The template and the letters mkdtemp adds put no quote in the path, so the single quotes
    // keep it one word for the shell. A failure is reported rather than thrown from the
    // destructor.
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

} // namespace vlm::test
