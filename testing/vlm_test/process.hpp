// Running programs from tests: a child process fed with bytes on standard
// input, its standard output, standard error and exit status collected.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vlm::test {

// What a finished child left behind. status is the exit code, or 128 plus
// the signal number when a signal ended it (as shells report it).
struct process_result {
    int status = -1;
    std::string out;
    std::string err;
};

// How the child's standard input is given.
enum class input_mode {
    pipe,     // the given bytes through a pipe, then end of input
    dev_null, // /dev/null: not a terminal, empty
};

// Runs argv[0] (a path) with the arguments, writes input to its standard
// input and closes it, and waits for it to end. A child still running after
// timeout is killed with SIGKILL and the test fails. extra_env entries
// ("NAME=value") are added to the environment, in place of inherited ones of
// the same name.
// Example: run({bin_path("vlmsh"), "--version"}).out
process_result run(const std::vector<std::string> &argv, const std::string &input = {},
                   input_mode mode = input_mode::pipe, std::chrono::seconds timeout = std::chrono::seconds(120),
                   const std::vector<std::string> &extra_env = {});

// The whole content of a file, as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

// How many times part occurs in text, not overlapping: lines of a log, say.
std::size_t occurrences(const std::string &text, const std::string &part);

// A memory figure of a process from its status file, in bytes: "VmRSS" (its
// resident memory) or "VmHWM" (the peak of it). The test fails when absent.
std::size_t resident_bytes(int pid, const std::string &field = "VmRSS");

// Starts the peak ("VmHWM") of this process afresh at what it holds now, so
// that the peak then read is that of what follows.
void reset_peak_resident();

// Path of a program built by this project, e.g. bin_path("vlmd").
std::string bin_path(const std::string &program);

// A free TCP port on 127.0.0.1 (bound to port 0 and read back).
int free_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

// A TCP connection to 127.0.0.1:port that sends small writes at once
// (TCP_NODELAY), or -1 when it cannot be made; the caller closes it.
int connect_to_port(int port);

// A background child that is stopped (SIGTERM, then SIGKILL after a grace
// period) when the object dies, and that gets SIGTERM when this process
// ends without it (abort, an uncaught exception, a signal); so does a child
// of run(). Its output goes to a log file under /tmp
// whose path is log_path(). extra_env ("NAME=value") is added to its
// environment, in place of an inherited entry of the same name.
class background_process {
public:
    background_process(const std::vector<std::string> &argv, const std::string &log_name,
                       const std::vector<std::string> &extra_env = {});
    ~background_process();
    background_process(const background_process &) = delete;
    background_process &operator=(const background_process &) = delete;

    int pid() const { return pid_; }
    const std::string &log_path() const { return log_path_; }
    // Sends SIGTERM and waits; returns the exit status as run() reports it.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
    // True while the child has not ended.
    bool running();
    // The log file's content so far.
    std::string log() const;

private:
    int pid_ = -1;
    int status_ = -1;
    std::string log_path_;
};

// Creates directories below `base` until the deepest one's path is `length`
// characters long, and returns that path: for tests of path length limits.
std::string deep_directory(const std::string &base, std::size_t length);

// A temporary directory removed with its content when the object dies.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace vlm::test
