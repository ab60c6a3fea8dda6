// The critical-signal handler with real faults. Every case that faults runs
// in a child process (a death test), so that a handler gone wrong cannot
// take the other cases with it; the child reports what it saw on standard
// error and in its exit status, and the parent reads the dump file.
#include <vlm/signal_handler.hpp>

#include <vlm/logger.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <vlm_test/process.hpp>

#include "log_test_support.hpp"

namespace {
// Where the signal thread hangs, as on a file system or a loader that does not answer.
enum hang_point { nowhere, in_sync, before_the_dump };
extern std::atomic<int> hanging_at;

// Returns once the thread is let go from point.
void hang_while_at(hang_point point)
{
    while (hanging_at == point)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

// In place of the C library's, for every call in this program. One that
// hung returns as soon as it is let go.
extern "C" void sync() noexcept
{
    if (hanging_at != in_sync) {
        ::syscall(SYS_sync);
        return;
    }
    hang_while_at(in_sync);
}

// The signal thread reads its fault's symbols just before it writes the dump.
extern "C" char **backtrace_symbols(void *const *frames, int count) noexcept
{
    hang_while_at(before_the_dump);
    using symbols_function = char **(*)(void *const *, int);
    static const auto next = reinterpret_cast<symbols_function>(dlsym(RTLD_NEXT, "backtrace_symbols"));
    return next(frames, count);
}

namespace {

namespace fs = boost::filesystem;
using vlm::log::test::logged;
using vlm::log::test::record_line;
using vlm::sys::install_signal_handler;
using vlm::sys::system_signal_exception;
using vlm::sys::uninstall_signal_handler;

// The faults themselves, out of the sanitizers' sight so that the hardware,
// not a sanitizer's check, reports them.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void segmentation_fault()
{
    int *volatile target = reinterpret_cast<int *>(0x10);
    *target = 1;
}

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void arithmetic_fault()
{
    volatile int zero = 0;
    volatile int quotient = 1 / zero;
    static_cast<void>(quotient);
}

[[gnu::noinline]] void illegal_instruction() { __builtin_trap(); }

// A page of a mapped file that is empty: touching it is a bus error.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void bus_error()
{
    static void *const beyond_end = [] {
        FILE *const empty = std::tmpfile();
        return mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
    }();
    static_cast<void>(*static_cast<const volatile char *>(beyond_end));
}

// glibc's allocator by its own names: under AddressSanitizer, malloc is the
// sanitizer's, and these still reach the allocator whose lock a fault inside
// it leaves held.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void __libc_free(void *block);

// A freed block whose list link is overwritten: the next allocation of its
// size faults inside malloc, with the arena's lock held. The thread's cache
// is emptied first, so that the throw's own allocation needs that lock, as
// in a program that has freed nothing yet.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void heap_corruption()
{
    for (std::size_t size = 16; size <= 1024; size += 16) {
        for (int i = 0; i < 8; ++i)
            __libc_malloc(size);
    }
    auto *const block = static_cast<long *>(__libc_malloc(0x500));
    __libc_malloc(0x600); // keeps the freed block from merging with the top
    __libc_free(block);
    block[1] = 0x4141414141414141;
    __libc_malloc(0x500);
}

// kill is declared non-throwing; through a plain pointer the exception passes.
int (*volatile send_signal)(pid_t, int) = ::kill;

std::atomic<int> hanging_at{nowhere};

std::size_t thread_count()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

const std::string begin_marker = "-- BEGIN VELMORA ERROR DUMP --";

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The signal number of the system_signal_exception that `fault` gives, 0 for none.
int caught_signal(void (*fault)())
{
    try {
        fault();
    } catch (const system_signal_exception &caught) {
        return std::string(caught.what()) == "a system signal has been caught" ? caught.signal_number : -1;
    }
    return 0;
}

// Within a child: ends it, so a hang shows as SIGALRM instead of a stuck test.
void watchdog() { alarm(60); }

// A death-test child's start: the watchdog, then the handler installed with
// dump_path, or the child ends with 2.
void start_child_with_handler(const fs::path &dump_path)
{
    watchdog();
    if (install_signal_handler(dump_path))
        std::_Exit(2);
}

// Within a child that is to end by a fault's default action.
void no_core_dumps()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

class signal_handler_test : public testing::Test {
private:
    vlm::test::temp_dir directory;

protected:
    const fs::path root{directory.path()};
    const fs::path dump_file = root / "dumps" / "test_dump.txt";

    std::string dump_text() const { return vlm::test::read_file(dump_file.string()); }
};

TEST_F(signal_handler_test, each_real_fault_reaches_the_code_as_an_exception_after_its_dump)
{
    struct row {
        const char *name;
        void (*fault)();
        int signal_number;
        std::string description;
    };
    const std::vector<row> table = {
        {"SIGSEGV", segmentation_fault, SIGSEGV,
         "memory access violation, no mapping at address 0x0000000000000010 - context dump:\n - rip = 0x"},
        {"SIGFPE", arithmetic_fault, SIGFPE, "integer divide by zero at address 0x"},
        {"SIGILL", illegal_instruction, SIGILL, "illegal operand at address 0x"},
        {"SIGBUS", bus_error, SIGBUS, "memory access violation, non-existent physical address at address 0x"},
        {"SIGSEGV sent with kill", [] { send_signal(getpid(), SIGSEGV); }, SIGSEGV, "kill signal generated by uid "},
    };
    for (const auto &row : table) {
        fs::remove(dump_file);
        EXPECT_EXIT(
            {
                start_child_with_handler(dump_file);
                // A second fault is caught as well: the signal stays unblocked.
                const auto first = caught_signal(row.fault);
                const auto second = caught_signal(row.fault);
                std::fprintf(stderr, "caught %d %d\n", first, second);
                uninstall_signal_handler();
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            "caught " + std::to_string(row.signal_number) + " " + std::to_string(row.signal_number))
            << row.name;
        const auto dumps = dump_text();
        EXPECT_EQ(count_of(dumps, begin_marker), 2) << row.name << ":\n" << dumps;
        EXPECT_EQ(count_of(dumps, "\nError context:\n" + row.description), 2) << row.name << ":\n" << dumps;
    }
}

TEST_F(signal_handler_test, an_abort_ends_the_process_with_status_3_three_seconds_after_its_dump)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            start_child_with_handler(dump_file);
            std::abort();
        },
        testing::ExitedWithCode(3), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const auto dumps = dump_text();
    EXPECT_EQ(count_of(dumps, begin_marker), 1) << dumps;
    EXPECT_EQ(count_of(dumps, "\nError context:\napplication abort requested\n"), 1) << dumps;
}

TEST_F(signal_handler_test, eleven_threads_faulting_at_once_are_all_served)
{
    constexpr int thread_count = 11;
    EXPECT_EXIT(
        {
            start_child_with_handler(dump_file);
            std::atomic<int> ready{0};
            std::atomic<int> caught{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < thread_count; ++i) {
                threads.emplace_back([&] {
                    ++ready;
                    while (ready < thread_count) {
                    }
                    if (caught_signal(segmentation_fault) == SIGSEGV)
                        ++caught;
                });
            }
            for (auto &thread : threads)
                thread.join();
            std::fprintf(stderr, "caught %d\n", caught.load());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "caught 11\n");
    EXPECT_EQ(count_of(dump_text(), begin_marker), thread_count);
    EXPECT_EQ(count_of(dump_text(), "\n-- END VELMORA ERROR DUMP --\n"), thread_count);
}

TEST_F(signal_handler_test, a_fault_while_an_abort_is_served_ends_the_process_with_3)
{
    // The signal thread stops once it has served the abort; the fault comes
    // during the 3 seconds before the exit.
    EXPECT_EXIT(
        {
            start_child_with_handler(dump_file);
            const auto running = thread_count();
            std::thread([] { std::abort(); }).detach();
            // The aborting thread stays; the signal thread ends once it has served it.
            while (thread_count() != running)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            segmentation_fault();
            std::_Exit(0);
        },
        testing::ExitedWithCode(3), testing::Not(testing::HasSubstr("cannot serve")));
    EXPECT_EQ(count_of(dump_text(), begin_marker), 1);
    EXPECT_EQ(count_of(dump_text(), "\nError context:\napplication abort requested\n"), 1);
}

TEST_F(signal_handler_test, a_fault_inside_malloc_ends_the_process_instead_of_hanging)
{
#if defined(__SANITIZE_ADDRESS__)
    // The throw allocates from the sanitizer's allocator, which the fault
    // left alone: the exception gets through.
    const std::function<bool(int)> ends = testing::ExitedWithCode(0);
    const char *const said = "^caught 11\n$";
#else
    // The throw's allocation waits for ever on the arena's lock.
    const std::function<bool(int)> ends = testing::KilledBySignal(SIGSEGV);
    const char *const said = "^critical signal: its exception could not be thrown, the process ends by the signal\n$";
#endif
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            watchdog();
            no_core_dumps();
            if (install_signal_handler(dump_file))
                std::_Exit(2);
            std::fprintf(stderr, "caught %d\n", caught_signal(heap_corruption));
            std::_Exit(0);
        },
        ends, said);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    const auto dumps = dump_text();
    EXPECT_EQ(count_of(dumps, begin_marker), 1) << dumps;
    EXPECT_EQ(count_of(dumps, "\nError context:\nsegmentation fault at address 0x"), 1) << dumps;
}

TEST_F(signal_handler_test, while_its_exception_lives_a_sent_signal_is_dropped_and_a_real_fault_ends_the_process)
{
    struct row {
        const char *label;
        void (*during)();
        std::function<bool(int)> ends;
        const char *said;
        int dumps;
    };
    const std::vector<row> table = {
        // Then the exception dies, and the next fault is caught again.
        {"a signal sent", [] { send_signal(getpid(), SIGFPE); }, testing::ExitedWithCode(0), "^caught 11\n$", 2},
        {"a real fault", arithmetic_fault, testing::KilledBySignal(SIGFPE),
         "^critical signal that the signal thread cannot serve: no emergency dump\n$", 1},
    };
    for (const auto &row : table) {
        fs::remove(dump_file);
        EXPECT_EXIT(
            {
                start_child_with_handler(dump_file);
                try {
                    segmentation_fault();
                } catch (const system_signal_exception &) {
                    row.during();
                }
                std::fprintf(stderr, "caught %d\n", caught_signal(segmentation_fault));
                std::_Exit(0);
            },
            row.ends, row.said)
            << row.label;
        EXPECT_EQ(count_of(dump_text(), begin_marker), row.dumps) << row.label;
    }
}

TEST_F(signal_handler_test, a_second_install_keeps_the_first_path_and_a_new_install_takes_its_own)
{
    const auto second = root / "second_dump.txt";
    const auto third = root / "third_dump.txt";
    EXPECT_EXIT(
        {
            watchdog();
            if (install_signal_handler(dump_file) || install_signal_handler(second))
                std::_Exit(2);
            const auto first_fault = caught_signal(segmentation_fault);
            uninstall_signal_handler();
            uninstall_signal_handler();
            if (install_signal_handler(third))
                std::_Exit(3);
            const auto second_fault = caught_signal(segmentation_fault);
            std::fprintf(stderr, "caught %d %d\n", first_fault, second_fault);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "caught 11 11\n");
    EXPECT_EQ(count_of(dump_text(), begin_marker), 1);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(count_of(vlm::test::read_file(third.string()), begin_marker), 1);
}

// Dumps in one file, each whole: every begin marker has its end marker
// before the next one begins.
bool whole_dumps(const std::string &text)
{
    const std::string end_marker = "-- END VELMORA ERROR DUMP --";
    std::size_t at = 0;
    while ((at = text.find(begin_marker, at)) != std::string::npos) {
        const auto next = text.find(begin_marker, at + begin_marker.size());
        const auto end = text.find(end_marker, at);
        if (end == std::string::npos || end > next || count_of(text.substr(at, end - at), end_marker) != 0)
            return false;
        at = end;
    }
    return true;
}

TEST_F(signal_handler_test, a_signal_thread_stuck_in_a_dump_is_left_behind_and_serves_no_later_install)
{
    // The later install dumps to the same file: the thread left behind wakes
    // while the later one waits for faults, and neither takes the other's
    // work nor writes into its dumps. Stuck before it wrote its dump, it
    // writes none when it wakes.
    struct row {
        hang_point point;
        int dumps;
    };
    for (const auto &row : {row{in_sync, 3}, row{before_the_dump, 2}}) {
        fs::remove(dump_file);
        EXPECT_EXIT(
            {
                watchdog();
                const auto threads = thread_count();
                if (install_signal_handler(dump_file))
                    std::_Exit(2);
                hanging_at = row.point;
                // Thrown once the faulting thread has given up on the stuck signal thread.
                const auto first_fault = caught_signal([] { send_signal(getpid(), SIGSEGV); });
                const auto start = std::chrono::steady_clock::now();
                uninstall_signal_handler();
                const auto uninstall_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                if (install_signal_handler(dump_file))
                    std::_Exit(3);
                // The thread left behind wakes while this installation's thread
                // waits for faults, and ends instead of waiting beside it.
                hanging_at = nowhere;
                for (int turn = 0; turn < 500 && thread_count() != threads + 1; ++turn)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const bool left_behind_ended = thread_count() == threads + 1;
                // Served by this installation's thread at once, twice: no stall waited out.
                const auto served = std::chrono::steady_clock::now();
                const auto second_fault = caught_signal([] { send_signal(getpid(), SIGSEGV); });
                const auto third_fault = caught_signal([] { send_signal(getpid(), SIGSEGV); });
                const bool served_at_once = std::chrono::steady_clock::now() - served < std::chrono::seconds(5);
                uninstall_signal_handler();
                for (int turn = 0; turn < 500 && thread_count() != threads; ++turn)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::fprintf(stderr,
                             "caught %d %d %d, uninstall bounded %d, left behind ended %d, served at once %d, "
                             "threads left %zu\n",
                             first_fault, second_fault, third_fault, uninstall_ms < std::chrono::seconds(5),
                             left_behind_ended, served_at_once, thread_count() - threads);
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            "caught 11 11 11, uninstall bounded 1, left behind ended 1, served at once 1, threads left 0\n")
            << row.point;
        const auto dumps = dump_text();
        EXPECT_EQ(count_of(dumps, begin_marker), row.dumps) << dumps;
        EXPECT_TRUE(whole_dumps(dumps)) << dumps;
    }
}

TEST_F(signal_handler_test, a_fault_with_an_empty_dump_path_is_served_without_a_dump)
{
    EXPECT_EXIT(
        {
            start_child_with_handler(fs::path());
            std::fprintf(stderr, "caught %d\n", caught_signal(segmentation_fault));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "caught 11\n");
}

// True when `expected` appear in `lines` in this order, others between them allowed.
bool in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected)
{
    auto line = lines.begin();
    for (const auto &wanted : expected) {
        line = std::find_if(line, lines.end(), [&](const auto &text) { return text.rfind(wanted, 0) == 0; });
        if (line == lines.end())
            return false;
        ++line;
    }
    return true;
}

TEST_F(signal_handler_test, logs_each_step_at_its_level_and_flushes_the_log_before_the_faulting_thread_goes_on)
{
    EXPECT_EXIT(
        {
            watchdog();
            // A flush thread that waits an hour: only the signal thread flushes here.
            vlm::log::init_logger(vlm::log::log_level::detailed, std::chrono::hours(1));
            vlm::log::add_log_callback(record_line);
            if (install_signal_handler(dump_file))
                std::_Exit(2);
            caught_signal(segmentation_fault);
            const auto flushed_by_the_signal_thread = logged();
            uninstall_signal_handler();
            vlm::log::release_logger();

            const auto quoted = "\"" + dump_file.string() + "\"";
            const auto expected =
                in_order(flushed_by_the_signal_thread,
                         {
                             "debug: handler for signal 4 installed",
                             "debug: handler for signal 8 installed",
                             "debug: handler for signal 11 installed",
                             "debug: handler for signal 7 installed",
                             "debug: handler for signal 6 installed",
                             "info: dumped error context to file " + quoted,
                             "panic: signal caught: memory access violation, no mapping at "
                             "address 0x0000000000000010 - context dump:\n - rip = 0x",
                         }) &&
                in_order(flushed_by_the_signal_thread,
                         {"detailed: signal handler thread started - will dump to " + quoted + " - siginfo size " +
                          std::to_string(sizeof(siginfo_t)) + " context size " + std::to_string(sizeof(ucontext_t))}) &&
                in_order(flushed_by_the_signal_thread, {"debug: signal handler for critical errors installed"}) &&
                in_order(logged(), {
                                       "info: synced to disks after receiving signal 11 code 1",
                                       "debug: handler for signal 4 uninstalled",
                                       "debug: handler for signal 8 uninstalled",
                                       "debug: handler for signal 11 uninstalled",
                                       "debug: handler for signal 7 uninstalled",
                                       "debug: handler for signal 6 uninstalled",
                                       "detailed: signal handler thread exited",
                                       "debug: signal handler for critical errors uninstalled",
                                   });
            for (const auto &line : logged())
                std::fprintf(stderr, "%s\n", line.c_str());
            std::exit(expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A sink that fails when the signal thread sends it the fault it is serving.
void fault_on_the_fault(const char *, const unsigned long *, unsigned long, unsigned long, const char *text,
                        unsigned long)
{
    if (std::string(text).rfind("signal caught: ", 0) == 0)
        segmentation_fault();
}

void abort_on_the_fault(const char *, const unsigned long *, unsigned long, unsigned long, const char *text,
                        unsigned long)
{
    if (std::string(text).rfind("signal caught: ", 0) == 0)
        std::abort();
}

TEST_F(signal_handler_test, a_fault_on_the_signal_thread_ends_the_process_at_once)
{
    struct row {
        const char *label;
        vlm::log::log_callback sink;
        int signal_number;
        const char *said;
    };
    const std::vector<row> table = {
        // The signal thread blocks SIGSEGV: the kernel ends the process itself.
        {"a fault", fault_on_the_fault, SIGSEGV, ""},
        {"an abort", abort_on_the_fault, SIGABRT,
         "critical signal that the signal thread cannot serve: no emergency dump\n"},
    };
    for (const auto &row : table) {
        fs::remove(dump_file);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EXIT(
            {
                watchdog();
                vlm::log::init_logger(vlm::log::log_level::detailed, std::chrono::hours(1));
                vlm::log::add_log_callback(row.sink);
                if (install_signal_handler(dump_file))
                    std::_Exit(2);
                caught_signal(segmentation_fault);
                std::_Exit(0);
            },
            testing::KilledBySignal(row.signal_number), row.said)
            << row.label;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.label;
        EXPECT_EQ(count_of(dump_text(), begin_marker), 1) << row.label;
    }
}

struct sigaction action_of(int signal_number)
{
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action;
}

bool is_ours(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == execution_monitor_jumping_signal_handler;
}

TEST_F(signal_handler_test, install_takes_exactly_its_own_flags_and_uninstall_gives_the_old_action_back)
{
    struct sigaction inherited {};
    inherited.sa_handler = SIG_IGN;
    inherited.sa_flags = SA_RESETHAND | SA_NODEFER;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, &inherited, &before), 0);

    ASSERT_FALSE(install_signal_handler(dump_file));
    for (const auto signal_number : {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT}) {
        const auto action = action_of(signal_number);
        EXPECT_TRUE(is_ours(action)) << signal_number;
        EXPECT_EQ(action.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER), SA_SIGINFO | SA_ONSTACK)
            << signal_number;
    }
    uninstall_signal_handler();
    const auto restored = action_of(SIGBUS);
    EXPECT_EQ(restored.sa_handler, SIG_IGN);
    EXPECT_EQ(restored.sa_flags & (SA_RESETHAND | SA_NODEFER), SA_RESETHAND | SA_NODEFER);
    EXPECT_FALSE(is_ours(action_of(SIGSEGV)));
    sigaction(SIGBUS, &before, nullptr);
}

TEST_F(signal_handler_test, an_action_that_is_already_the_handler_is_left_alone)
{
    struct sigaction ours {};
    ours.sa_sigaction = execution_monitor_jumping_signal_handler;
    ours.sa_flags = SA_SIGINFO;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGFPE, &ours, &before), 0);
    ASSERT_FALSE(install_signal_handler(dump_file));
    EXPECT_EQ(action_of(SIGFPE).sa_flags & SA_ONSTACK, 0);
    uninstall_signal_handler();
    EXPECT_TRUE(is_ours(action_of(SIGFPE)));
    sigaction(SIGFPE, &before, nullptr);
}

TEST_F(signal_handler_test, uninstall_gives_back_the_alternate_stack_that_was_in_force)
{
    stack_t before{};
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    struct row {
        const char *label;
        std::size_t size; // 0: no stack in force
        bool kept;
    };
    const std::vector<row> table = {
        {"none", 0, false},
        {"one of 16 KiB, too small to throw from", 16 * 1024, false},
        {"one of 1 MiB", 1024 * 1024, true},
    };
    for (const auto &row : table) {
        std::vector<char> memory(row.size);
        stack_t mine{};
        mine.ss_sp = memory.data();
        mine.ss_size = row.size;
        mine.ss_flags = row.size == 0 ? SS_DISABLE : 0;
        ASSERT_EQ(sigaltstack(&mine, nullptr), 0) << row.label;

        ASSERT_FALSE(install_signal_handler(dump_file)) << row.label;
        stack_t during{};
        sigaltstack(nullptr, &during);
        EXPECT_EQ(during.ss_flags & SS_DISABLE, 0) << row.label;
        EXPECT_GE(during.ss_size, 64u * 1024) << row.label;
        EXPECT_EQ(during.ss_sp == memory.data(), row.kept) << row.label;

        uninstall_signal_handler();
        stack_t after{};
        sigaltstack(nullptr, &after);
        EXPECT_EQ(after.ss_flags & SS_DISABLE, mine.ss_flags) << row.label;
        if (row.size != 0) {
            EXPECT_EQ(after.ss_sp, memory.data()) << row.label;
            EXPECT_EQ(after.ss_size, row.size) << row.label;
        }
    }
    sigaltstack(&before, nullptr);
}

// The signals the signal thread blocks, read from the kernel's view of each thread.
std::vector<unsigned long long> blocked_signals_of_other_threads()
{
    std::vector<unsigned long long> masks;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(gettid()))
            continue;
        std::ifstream status((task.path() / "status").string());
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0)
                masks.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return masks;
}

TEST_F(signal_handler_test, the_signal_thread_blocks_the_five_signals_and_stops_at_uninstall)
{
    const auto others = blocked_signals_of_other_threads().size();
    ASSERT_FALSE(install_signal_handler(dump_file));
    const auto masks = blocked_signals_of_other_threads();
    ASSERT_EQ(masks.size(), others + 1);
    unsigned long long five = 0;
    for (const auto signal_number : {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT})
        five |= 1ull << (signal_number - 1);
    EXPECT_EQ(std::count_if(masks.begin(), masks.end(), [&](auto mask) { return (mask & five) == five; }), 1);
    uninstall_signal_handler();
    // The kernel may list a thread for a moment after it was joined.
    for (int turn = 0; turn < 100 && blocked_signals_of_other_threads().size() != others; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(blocked_signals_of_other_threads().size(), others);
}

TEST_F(signal_handler_test, paths_that_cannot_hold_a_dump_are_refused_and_missing_directories_are_made)
{
    EXPECT_EQ(install_signal_handler(root).value(), EINVAL);
    EXPECT_FALSE(is_ours(action_of(SIGSEGV)));

    const auto deep = root / "a" / "b" / "c" / "dump.txt";
    EXPECT_FALSE(install_signal_handler(deep));
    uninstall_signal_handler();
    EXPECT_TRUE(fs::is_directory(deep.parent_path()));
    EXPECT_TRUE(fs::is_empty(deep.parent_path()));
}

TEST_F(signal_handler_test, uninstall_without_install_does_nothing)
{
    const auto before = action_of(SIGSEGV);
    uninstall_signal_handler();
    const auto after = action_of(SIGSEGV);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

} // namespace
