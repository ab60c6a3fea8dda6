// vlmsh and its critical-signal handler, as a process: the emergency dump in
// the temporary directory after a signal, the outcome the signal gives, and
// nothing left behind by a run that ends normally.
#include "vlm_test/delaying_proxy.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"
#include "vlm_test/terminal_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace vlm::test {
namespace {

namespace fs = boost::filesystem;

// How the shell ends after a signal: its status, its standard error and the fault its dump names.
struct signal_outcome {
    int signal_number;
    int status;
    std::string err;
    std::string fault;
};

const signal_outcome segmentation_fault_outcome = {SIGSEGV, 1, "exception caught: a system signal has been caught\n",
                                                   "segmentation fault at address 0x"};
const signal_outcome abort_outcome = {SIGABRT, 3, "", "application abort requested\n"};

const std::string begin_marker = "\n-- BEGIN VELMORA ERROR DUMP --\n";

std::vector<fs::path> entries_of(const std::string &directory)
{
    return {fs::directory_iterator(directory), fs::directory_iterator()};
}

class vlmsh_signal_test : public testing::Test {
protected:
    vlmd_server node_;
    temp_dir temporary_;
    const std::string tmpdir_ = "TMPDIR=" + temporary_.path();

    // An interactive vlmsh that `send` signals once it waits for input at its
    // first prompt, and `answer` once it has written to standard error.
    // `launcher` runs it, with vlmsh and its arguments following.
    process_result signalled_at_the_prompt(const std::function<void(int pid)> &send,
                                           const std::vector<std::string> &launcher = {},
                                           const std::function<void(int pid)> &answer = {})
    {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {bin_path("vlmsh"), "--daemon", node_.endpoint()});
        bool sent = false;
        bool answered = !answer;
        return run_on_terminal(argv, "", {tmpdir_}, [&](int pid, const process_result &so_far) {
            if (!sent && so_far.out.find("\nok:vlmsh> ") != std::string::npos) {
                wait_for_system_call(pid, read_of_standard_input);
                send(pid);
                sent = true;
            }
            if (!answered && !so_far.err.empty()) {
                answer(pid);
                answered = true;
            }
        });
    }

    process_result signalled_at_the_prompt(int signal_number)
    {
        return signalled_at_the_prompt([=](int pid) { kill(pid, signal_number); });
    }

    // How /proc/PID/syscall begins while the shell is in these calls.
    static constexpr const char *read_of_standard_input = "0 0x0 ";
    static constexpr const char *write_to_standard_output = "1 0x1 ";

    // Waits until the shell is in `call`. The prompt is out before the shell
    // reads: a signal sent in between would meet the flush of the prompt,
    // not the wait for input.
    static void wait_for_system_call(int pid, const std::string &call)
    {
        const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
        for (int turn = 0; turn < 1000 && read_file(syscall_file).rfind(call, 0) != 0; ++turn)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Reads the pipe that the shell writes into up to its end, closes it, and
    // gives the shell's exit status once it has ended.
    static int status_once_drained(int reader, background_process &shell)
    {
        fcntl(reader, F_SETFL, 0);
        char chunk[65536];
        pollfd readable{reader, POLLIN, 0};
        while (poll(&readable, 1, 60000) > 0 && read(reader, chunk, sizeof chunk) > 0) {
        }
        close(reader);
        for (int turn = 0; turn < 1000 && shell.running(); ++turn)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return shell.stop();
    }

    static void wait_until_stopped(int pid)
    {
        const std::string stat_file = "/proc/" + std::to_string(pid) + "/stat";
        for (int turn = 0; turn < 1000; ++turn) {
            const std::string stat = read_file(stat_file);
            const auto state = stat.rfind(") ");
            if (state != std::string::npos && stat.compare(state + 2, 1, "T") == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The one dump file the run left, by its name: the program's name, 8 hex digits, "_dump.txt".
    std::string only_dump()
    {
        const auto entries = entries_of(temporary_.path());
        EXPECT_EQ(entries.size(), 1u);
        if (entries.size() != 1)
            return {};
        const auto &dump = entries.front();
        EXPECT_TRUE(std::regex_match(dump.filename().string(), std::regex("vlmsh_[0-9a-f]{8}_dump\\.txt"))) << dump;
        struct stat status {};
        EXPECT_EQ(lstat(dump.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        return read_file(dump.string());
    }

    std::string sent_by_this_test() const
    {
        return "\nError context:\nkill signal generated by uid " + std::to_string(getuid()) + " pid " +
               std::to_string(getpid()) + " - ";
    }

    // The exception of the signal delivered first reaches main, however
    // close the next ones come, in every one of several runs; those that come
    // while it is handled are dropped. `faults` are the dump texts it may
    // have: two signals pending at once are delivered lower number first.
    void expect_one_exception_to_reach_main(const std::function<void(int pid)> &send,
                                            const std::vector<std::string> &faults, int runs = 3,
                                            const std::function<void(int pid)> &answer = {})
    {
        for (int run = 0; run < runs; ++run) {
            const process_result result = signalled_at_the_prompt(send, {}, answer);
            EXPECT_EQ(result.status, 1) << "run " << run;
            EXPECT_EQ(result.err, "exception caught: a system signal has been caught\n") << "run " << run;
            const std::string dump = only_dump();
            // One dump only, the first.
            EXPECT_EQ(dump.rfind("\n-- BEGIN VELMORA ERROR DUMP --\n"), 0u) << dump;
            EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const std::string &fault) {
                return dump.find(sent_by_this_test() + fault) != std::string::npos;
            })) << dump;
            clear_temporary_directory();
        }
    }

    // The run ended as `expected` says, with one dump whose fault text follows
    // `context`; the temporary directory is then emptied for the next run.
    void expect_outcome(const process_result &result, const signal_outcome &expected, const std::string &context)
    {
        EXPECT_EQ(result.status, expected.status) << expected.signal_number;
        EXPECT_EQ(result.err, expected.err) << expected.signal_number;
        const std::string dump = only_dump();
        EXPECT_EQ(dump.rfind(begin_marker), 0u) << "one dump only: " << dump;
        EXPECT_NE(dump.find(context + expected.fault), std::string::npos) << dump;
        clear_temporary_directory();
    }

    // ASAN_OPTIONS for a child: the ones inherited, then `extra`.
    static std::string sanitizer_options(const std::string &extra)
    {
        const char *const inherited = std::getenv("ASAN_OPTIONS");
        return "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":" + extra;
    }

    void clear_temporary_directory()
    {
        for (const auto &entry : entries_of(temporary_.path()))
            fs::remove_all(entry);
    }
};

TEST_F(vlmsh_signal_test, an_abort_signal_ends_the_shell_with_3_after_one_dump)
{
    const process_result result = signalled_at_the_prompt(SIGABRT);
    EXPECT_EQ(result.status, 3) << result.err;
    const std::string dump = only_dump();
    EXPECT_EQ(dump.find("\n-- BEGIN VELMORA ERROR DUMP --\n"), 0u) << dump;
    EXPECT_NE(dump.find(sent_by_this_test() + "application abort requested\n"), std::string::npos) << dump;
}

TEST_F(vlmsh_signal_test, a_fault_signal_at_the_prompt_reaches_main_as_an_exception)
{
    const process_result result = signalled_at_the_prompt(SIGSEGV);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "exception caught: a system signal has been caught\n");
    const std::string dump = only_dump();
    EXPECT_NE(dump.find(sent_by_this_test() + "segmentation fault at address 0x"), std::string::npos) << dump;
}

TEST_F(vlmsh_signal_test, a_second_fault_signal_10_ms_after_the_first_gives_one_exception)
{
    // Sent to a stopped shell, so that the second is certain to come while
    // the first is handled; one that comes later is held (see below).
    const auto two = [](int first, int second) {
        return [=](int pid) {
            kill(pid, SIGSTOP);
            wait_until_stopped(pid);
            kill(pid, first);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(pid, second);
            kill(pid, SIGCONT);
        };
    };
    expect_one_exception_to_reach_main(
        two(SIGSEGV, SIGFPE), {"segmentation fault at address 0x", "erroneous arithmetic operation at address 0x"});
    expect_one_exception_to_reach_main(two(SIGILL, SIGBUS),
                                       {"illegal instruction at address 0x", "bus error at address 0x"});
}

TEST_F(vlmsh_signal_test, a_storm_of_100_fault_signals_gives_one_exception)
{
    const auto storm = [](int pid) {
        for (int i = 0; i < 100; ++i)
            kill(pid, SIGSEGV);
    };
    expect_one_exception_to_reach_main(storm, {"segmentation fault at address 0x"});
}

TEST_F(vlmsh_signal_test, fault_signals_sent_after_the_first_change_nothing_once_it_has_decided_the_end)
{
    // Sent to a running shell: the later ones may come while the first is
    // handled, once the shell has its status, or after its uninstall. The
    // last row sends one more once the shell has written its message.
    struct row {
        int count;
        std::chrono::milliseconds apart;
        int runs;
        bool after_the_message;
    };
    const std::vector<row> table = {
        {2, std::chrono::milliseconds(2), 6, false},
        {2, std::chrono::milliseconds(10), 3, false},
        {40, std::chrono::milliseconds(1), 3, false},
        {1, std::chrono::milliseconds(0), 6, true},
    };
    const auto one_more = [](int pid) { kill(pid, SIGSEGV); };
    for (const auto &row : table) {
        const auto spaced = [&](int pid) {
            for (int i = 0; i < row.count; ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(row.apart);
                kill(pid, SIGSEGV);
            }
        };
        expect_one_exception_to_reach_main(spaced, {"segmentation fault at address 0x"}, row.runs,
                                           row.after_the_message ? one_more : std::function<void(int)>());
    }
}

TEST_F(vlmsh_signal_test, a_dump_whose_sync_never_returns_still_ends_the_shell_with_its_status)
{
    const std::vector<std::string> hanging = {"/usr/bin/env", "LD_PRELOAD=" VLM_SYNC_THAT_HANGS,
                                              sanitizer_options("verify_asan_link_order=0")};
    struct row {
        std::vector<int> signals; // sent 100 ms apart
        signal_outcome outcome;
    };
    // A fault then an abort: the abort finds the signal thread stalled
    // already, and ends with 3 in its 3 seconds. Its dump cannot be written.
    const std::vector<row> table = {
        {{SIGSEGV}, segmentation_fault_outcome},
        {{SIGABRT}, abort_outcome},
        {{SIGSEGV, SIGABRT}, {SIGSEGV, 3, "", segmentation_fault_outcome.fault}},
    };
    for (const auto &row : table) {
        std::chrono::steady_clock::time_point sent;
        const process_result result = signalled_at_the_prompt(
            [&](int pid) {
                sent = std::chrono::steady_clock::now();
                for (const int signal_number : row.signals) {
                    kill(pid, signal_number);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            },
            hanging);
        // The faulting thread stops waiting after its 10 s stall limit; the
        // end follows within 3 s (an abort's wait before its exit): 13 s at
        // most, with room for a loaded machine, below the 23 s that an abort
        // waiting out a stall of its own would add up to.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20)) << row.signals.size();
        expect_outcome(result, row.outcome, sent_by_this_test());
    }
}

TEST_F(vlmsh_signal_test, a_fault_signal_while_a_result_is_written_is_that_commands_failure)
{
    ASSERT_EQ(run({bin_path("vlmsh"), "--daemon", node_.endpoint(), "put", "big"}, std::string(1u << 20, 'b')).status,
              0);
    // A FIFO that takes a little of the result and then nothing until the signal has been sent.
    const temp_dir elsewhere;
    const std::string fifo = elsewhere.path() + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    background_process shell(
        {"/bin/sh", "-c", "exec \"$0\" --daemon \"$1\" get big > \"$2\"", bin_path("vlmsh"), node_.endpoint(), fifo},
        "vlmsh_blocked_write", {tmpdir_});
    wait_for_system_call(shell.pid(), write_to_standard_output);
    kill(shell.pid(), SIGSEGV);
    // The rest of the result, up to the shell's end.
    EXPECT_EQ(status_once_drained(reader, shell), 1);
    EXPECT_EQ(shell.log(), "a system signal has been caught\n");
    const std::string dump = only_dump();
    EXPECT_NE(dump.find(sent_by_this_test() + "segmentation fault at address 0x"), std::string::npos) << dump;
}

// The command line can end the run too: --help and --version once their
// text is written, piped input that cannot be read. Signals sent while the
// shell writes that text into a full pipe, or waits for input that stalls,
// are reported as the fault they are, once, with the status it gives.
TEST_F(vlmsh_signal_test, fault_signals_while_the_command_line_ends_the_run_are_reported_as_the_fault)
{
    struct row {
        std::string name;
        std::string command; // run by /bin/sh with $0 vlmsh, $1 the pipe
        const char *call;    // where the shell waits when the signals come
        int signals;
    };
    const std::vector<row> table = {
        {"one signal while --version writes", "exec \"$0\" --version > \"$1\"", write_to_standard_output, 1},
        {"a storm while --version writes", "exec \"$0\" --version > \"$1\"", write_to_standard_output, 100},
        {"a storm while --help writes", "exec \"$0\" --help > \"$1\"", write_to_standard_output, 100},
        {"a storm while piped input stalls", "exec \"$0\" put a < \"$1\"", read_of_standard_input, 100},
    };
    for (const auto &row : table) {
        const temp_dir elsewhere;
        const std::string fifo = elsewhere.path() + "/pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Both ends held here: the shell's write finds the pipe full, its read finds nothing.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        const std::string filler(4096, 'f');
        while (write(writer, filler.data(), filler.size()) > 0) {
        }
        background_process shell({"/bin/sh", "-c", row.command, bin_path("vlmsh"), fifo}, "vlmsh_command_line",
                                 {tmpdir_});
        wait_for_system_call(shell.pid(), row.call);
        for (int i = 0; i < row.signals; ++i)
            kill(shell.pid(), SIGSEGV);
        close(writer);
        EXPECT_EQ(status_once_drained(reader, shell), 1) << row.name;
        EXPECT_EQ(shell.log(), segmentation_fault_outcome.err) << row.name;
        const std::string dump = only_dump();
        EXPECT_EQ(dump.rfind(begin_marker), 0u) << row.name << ": one dump only: " << dump;
        EXPECT_NE(dump.find(sent_by_this_test() + segmentation_fault_outcome.fault), std::string::npos) << dump;
        clear_temporary_directory();
    }
}

TEST_F(vlmsh_signal_test, a_fault_in_the_flush_of_the_prompt_leaves_the_next_result_printed)
{
    const process_result result = run_on_terminal({"/usr/bin/env", "LD_PRELOAD=" VLM_FAULT_AT_FIRST_FLUSH,
                                                   sanitizer_options("verify_asan_link_order=0"), bin_path("vlmsh"),
                                                   "--daemon", node_.endpoint()},
                                                  "hop\nexit\n", {tmpdir_});
    // The first prompt is lost with the flush; all that follows it is there.
    const std::string after =
        "\nMoi, je n'aime pas les hops!\n\nok:vlmsh> Thank you for flying vlm, we hope to see you soon.\n";
    EXPECT_EQ(result.out.substr(result.out.size() - std::min(after.size(), result.out.size())), after) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string dump = only_dump();
    EXPECT_NE(dump.find("\nError context:\nmemory access violation, no mapping at address 0x0000000000000010"),
              std::string::npos)
        << dump;
}

TEST_F(vlmsh_signal_test, a_dump_past_the_file_size_limit_is_reported_and_the_shell_ends_as_usual)
{
    struct row {
        int signal_number;
        int status;
        std::string after;
    };
    const std::vector<row> table = {
        {SIGSEGV, 1, "exception caught: a system signal has been caught\n"},
        {SIGABRT, 3, ""},
    };
    // A limit of 1 KiB, below the size of one dump.
    const std::vector<std::string> limited = {"/bin/bash", "-c", "ulimit -f 1 && exec \"$0\" \"$@\""};
    for (const auto &row : table) {
        const process_result result = signalled_at_the_prompt([&](int pid) { kill(pid, row.signal_number); }, limited);
        EXPECT_EQ(result.status, row.status) << row.signal_number;
        EXPECT_TRUE(std::regex_match(
            result.err, std::regex("cannot write emergency dump file \"[^\"]+\": File too large\n" + row.after)))
            << result.err;
        EXPECT_EQ(only_dump().size(), 1024u) << row.signal_number;
        clear_temporary_directory();
    }
}

TEST_F(vlmsh_signal_test, a_signal_while_the_shell_installs_its_handler_is_served_at_once)
{
    const std::vector<signal_outcome> table = {
        segmentation_fault_outcome,
        {SIGFPE, 1, segmentation_fault_outcome.err, "erroneous arithmetic operation at address 0x"},
        abort_outcome,
    };
    // The sanitizer's runtime then is not the first library loaded, which it accepts only when told.
    const std::string preload_accepted = sanitizer_options("verify_asan_link_order=0");
    for (const auto &row : table) {
        const auto start = std::chrono::steady_clock::now();
        const process_result result =
            run({bin_path("vlmsh"), "--daemon", node_.endpoint()}, {}, input_mode::dev_null, std::chrono::seconds(20),
                {tmpdir_, "LD_PRELOAD=" VLM_SIGNAL_AT_FIRST_THREAD,
                 "VLM_TEST_SIGNAL=" + std::to_string(row.signal_number), preload_accepted});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << row.signal_number;
        expect_outcome(result, row, "\nError context:\n");
    }
}

TEST_F(vlmsh_signal_test, runs_that_end_normally_leave_nothing_in_the_temporary_directory)
{
    const std::vector<std::vector<std::string>> runs = {
        {bin_path("vlmsh"), "--version"},
        {bin_path("vlmsh"), "--help"},
        {bin_path("vlmsh"), "--no-such-option=1", "--daemon", "no port"},
        {bin_path("vlmsh"), "--daemon", node_.endpoint(), "put", "a", "b"},
        {bin_path("vlmsh"), "--daemon", node_.endpoint(), "get", "missing"},
    };
    for (const auto &argv : runs) {
        const process_result result = run(argv, {}, input_mode::dev_null, std::chrono::seconds(120), {tmpdir_});
        EXPECT_NE(result.status, 3) << testing::PrintToString(argv);
        EXPECT_TRUE(entries_of(temporary_.path()).empty()) << testing::PrintToString(argv);
    }
    const process_result session =
        run_on_terminal({bin_path("vlmsh"), "--daemon", node_.endpoint()}, "exit\n", {tmpdir_});
    EXPECT_EQ(session.status, 0);
    EXPECT_TRUE(entries_of(temporary_.path()).empty());
}

// A fault while the shell waits inside the client library for an answer
// on its way fails that command and every later one on the connection: none
// may show the answer meant for another.
TEST_F(vlmsh_signal_test, a_fault_while_an_answer_is_on_its_way_leaves_it_to_no_later_command)
{
    for (const auto &[alias, content] : {std::pair{"alpha", "ALPHA-CONTENT"}, std::pair{"beta", "BETA-CONTENT"}})
        ASSERT_EQ(run({bin_path("vlmsh"), "--daemon", node_.endpoint(), "put", alias, content}).status, 0);
    // A signal sent once the shell waits for an answer that a proxy holds back.
    const auto sent = [&](int signal_number) {
        return [&, signal_number](const std::string &keystrokes) {
            delaying_proxy proxy(node_.port(), std::chrono::milliseconds(1500));
            bool signalled = false;
            return run_on_terminal({bin_path("vlmsh"), "--daemon", proxy.endpoint()}, keystrokes, {tmpdir_},
                                   [&](int pid, const process_result &so_far) {
                                       if (!signalled && so_far.out.find("\nok:vlmsh> ") != std::string::npos) {
                                           wait_for_system_call(pid, std::to_string(SYS_recvfrom) + " ");
                                           kill(pid, signal_number);
                                           signalled = true;
                                       }
                                   });
        };
    };
    // A real fault inside the library's first wait, with the node's answer right behind it.
    const auto inside_recv = [&](const std::string &keystrokes) {
        return run_on_terminal(
            {bin_path("vlmsh"), "--daemon", node_.endpoint()}, keystrokes,
            {tmpdir_, "LD_PRELOAD=" VLM_FAULT_IN_RECV, sanitizer_options("verify_asan_link_order=0")});
    };
    struct row {
        std::string name;
        std::string command;
        std::function<process_result(const std::string &keystrokes)> session;
        std::string fault;
    };
    const std::vector<row> table = {
        {"SIGSEGV sent during a get", "get beta\n", sent(SIGSEGV), "segmentation fault at address 0x"},
        {"SIGFPE sent during a put", "put gamma GAMMA-CONTENT\n", sent(SIGFPE),
         "erroneous arithmetic operation at address 0x"},
        {"a fault in recv during a get", "get beta\n", inside_recv, "no mapping at address 0x0000000000000000"},
        {"a fault in recv during a put", "put delta DELTA-CONTENT\n", inside_recv,
         "no mapping at address 0x0000000000000000"},
    };
    for (const auto &row : table) {
        const process_result result = row.session(row.command + "get alpha\nget beta\nexit\n");
        EXPECT_EQ(result.out.find("-CONTENT"), std::string::npos) << row.name << ": " << result.out;
        EXPECT_EQ(result.err, "a system call failed: Input/output error\n"
                              "connection to the node lost\n"
                              "connection to the node lost\n")
            << row.name;
        EXPECT_EQ(result.status, 0) << row.name;
        EXPECT_NE(only_dump().find(row.fault), std::string::npos) << row.name;
        clear_temporary_directory();
    }
}

// A signal in the shell's copy of a large result fails that command; one in
// the free of the library's buffer, where no exception may pass (a
// destructor, munmap), reaches std::terminate and ends the shell as a fault
// that reaches main does: one dump, no abort. Nothing is lost either way.
TEST_F(vlmsh_signal_test, a_fault_signal_while_a_large_result_is_copied_or_freed_ends_as_that_fault_does)
{
    // The preload's threshold: 64 MiB.
    ASSERT_EQ(run({bin_path("vlmsh"), "--daemon", node_.endpoint(), "put", "big"}, std::string(64u << 20, '~')).status,
              0);
    struct row {
        std::string at;
        bool at_the_prompt;
        int status;
        std::string err;
    };
    const std::string reached_main = segmentation_fault_outcome.err;
    const std::vector<row> table = {
        {"copy", false, 1, "a system signal has been caught\n"},
        {"copy", true, 0, "a system signal has been caught\n"},
        {"free", false, 1, reached_main},
        {"free", true, 1, reached_main},
    };
    const std::vector<std::string> shell = {bin_path("vlmsh"), "--daemon", node_.endpoint()};
    for (const auto &row : table) {
        const std::string label = row.at + (row.at_the_prompt ? " at the prompt" : " one-shot");
        const std::vector<std::string> env = {tmpdir_, "LD_PRELOAD=" VLM_SIGNAL_IN_LARGE_RESULT,
                                              "VLM_TEST_AT=" + row.at, "VLM_TEST_SIGNAL=" + std::to_string(SIGSEGV),
                                              sanitizer_options("verify_asan_link_order=0")};
        std::vector<std::string> one_shot = shell;
        one_shot.insert(one_shot.end(), {"get", "big"});
        const process_result result = row.at_the_prompt
                                          ? run_on_terminal(shell, "get big\nhop\nexit\n", env)
                                          : run(one_shot, {}, input_mode::dev_null, std::chrono::seconds(120), env);
        EXPECT_EQ(result.out.find('~'), std::string::npos) << label;
        if (row.at == "copy" && row.at_the_prompt) {
            const std::string goes_on = "\nok:vlmsh> \nko:vlmsh> Moi, je n'aime pas les hops!\n\nok:vlmsh> Thank you";
            EXPECT_NE(result.out.find(goes_on), std::string::npos) << label << ": " << result.out;
        }
        expect_outcome(result, {SIGSEGV, row.status, row.err, segmentation_fault_outcome.fault}, "\nError context:\n");
    }
}

// The dump's name ("vlmsh_", 8 hex digits, "_dump.txt") is longer than the
// probe file's: a temporary directory deep enough that only the shorter
// name fits is refused at the start, as the probe would refuse the dump's.
TEST_F(vlmsh_signal_test, a_temporary_directory_too_deep_for_the_dump_is_refused_at_the_start)
{
    const std::size_t dump_name = std::string("vlmsh_0123abcd_dump.txt").size();
    constexpr std::size_t longest_path = 4095; // PATH_MAX, its NUL included
    const std::size_t deepest = longest_path - 1 - dump_name;
    for (const std::size_t length : {deepest - 1, deepest, deepest + 1, deepest + 11}) {
        const auto deep = deep_directory(temporary_.path(), length);
        bool sent = false;
        const process_result result =
            run_on_terminal({bin_path("vlmsh"), "--daemon", node_.endpoint()}, "", {"TMPDIR=" + deep},
                            [&](int pid, const process_result &so_far) {
                                if (!sent && so_far.out.find("\nok:vlmsh> ") != std::string::npos) {
                                    wait_for_system_call(pid, read_of_standard_input);
                                    kill(pid, SIGSEGV);
                                    sent = true;
                                }
                            });
        const auto left = entries_of(deep);
        if (length <= deepest) {
            EXPECT_EQ(result.status, 1) << length;
            EXPECT_EQ(result.err, "exception caught: a system signal has been caught\n") << length;
            ASSERT_EQ(left.size(), 1u) << length;
            EXPECT_TRUE(std::regex_match(left.front().filename().string(), std::regex("vlmsh_[0-9a-f]{8}_dump\\.txt")))
                << left.front();
        } else {
            EXPECT_EQ(result.status, ENAMETOOLONG) << length;
            EXPECT_EQ(result.err, "cannot initialize error handling: File name too long\n") << length;
            EXPECT_EQ(result.out, "") << length;
            EXPECT_TRUE(left.empty()) << length;
        }
        clear_temporary_directory();
    }
}

TEST(vlmsh_signal_start, a_temporary_directory_that_cannot_hold_the_dump_ends_with_its_error_code)
{
    // Not even root may create a file under /sys.
    const process_result result =
        run({bin_path("vlmsh"), "--version"}, {}, input_mode::dev_null, std::chrono::seconds(120), {"TMPDIR=/sys"});
    EXPECT_EQ(result.err, "cannot initialize error handling: Permission denied\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 13);
}

} // namespace
} // namespace vlm::test
