#include <vlm/logger.hpp>

#include "log_test_support.hpp"

#include <vlm/async_logger.hpp>
#include <vlm/os_tools.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <vlm_test/process.hpp>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_level;
using vlm::log::test::captured_stdout;
using vlm::log::test::received_records;
using vlm::log::test::record_callback;
using vlm::log::test::scoped_logger;

const std::string service_name = "asynchronous logger scheduled task";

TEST(level_name, names_each_level_and_unknown_otherwise)
{
    struct name_case {
        int value;
        const char *name;
    };
    for (const auto &row : {name_case{0, "detailed"}, name_case{1, "debug"}, name_case{2, "info"},
                            name_case{3, "warning"}, name_case{4, "error"}, name_case{5, "panic"},
                            name_case{6, "unknown"}, name_case{-1, "unknown"}, name_case{1 << 30, "unknown"}})
        EXPECT_EQ(std::string(vlm::log::level_name(static_cast<log_level>(row.value))), row.name) << row.value;
}

// Neither program creates a logger: emit and flush must then be harmless for
// any level and any message, even one with too few arguments.
TEST(emit, without_a_logger_returns_at_once)
{
    ASSERT_EQ(vlm::log::__logger, nullptr);
    for (int level = -1; level <= 6; ++level) {
        EXPECT_NO_THROW(vlm::log::emit(static_cast<log_level>(level), boost::format("%s and %d") % "one"));
        EXPECT_NO_THROW(vlm::log::emit(static_cast<log_level>(level), boost::format(std::string(5000, 'x'))));
    }
    EXPECT_NO_THROW(vlm::log::flush());
}

TEST(emit, keeps_records_at_or_above_the_threshold)
{
    const scoped_logger logger(log_level::warning);
    logger.listen();
    for (const auto level : {log_level::detailed, log_level::info, log_level::warning, log_level::error,
                             log_level::panic, static_cast<log_level>(7), static_cast<log_level>(-1)})
        vlm::log::emit(level, boost::format("level %d") % static_cast<int>(level));
    vlm::log::flush();
    const auto records = received_records::take();
    std::vector<std::string> levels;
    for (const auto &record : records)
        levels.push_back(record.level + ": " + record.text);
    EXPECT_EQ(levels,
              (std::vector<std::string>{"warning: level 3", "error: level 4", "panic: level 5", "unknown: level 7"}));
    for (const auto &record : records) {
        EXPECT_EQ(record.process_id, static_cast<unsigned long>(::getpid()));
        EXPECT_EQ(record.thread_id, vlm::current_thread_id());
    }
}

TEST(emit, cuts_texts_to_1023_characters_and_leaves_missing_arguments_empty)
{
    struct text_case {
        boost::format message;
        std::string text;
    };
    const std::string long_text(1023, 'a');
    const std::vector<text_case> cases{
        {boost::format(long_text), long_text},
        {boost::format(long_text + "b"), long_text},
        {boost::format(std::string(5000, 'a')), long_text},
        {boost::format("%s and %s") % "one", "one and "},
        {boost::format("%d%%"), "%"},
        {boost::format(""), ""},
    };
    const scoped_logger logger(log_level::detailed);
    logger.listen();
    for (const auto &row : cases)
        EXPECT_NO_THROW(vlm::log::emit(log_level::info, row.message));
    vlm::log::flush();
    const auto texts = received_records::take_texts();
    ASSERT_EQ(texts.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index)
        EXPECT_EQ(texts[index], cases[index].text) << index;
}

// emit reads the caller's message without changing it: one still missing
// an argument keeps reporting that, and can be completed afterwards.
TEST(emit, leaves_the_message_of_its_caller_as_it_was)
{
    const scoped_logger logger(log_level::detailed);
    logger.listen();
    boost::format message("%s and %s");
    message % "one";
    vlm::log::emit(log_level::info, message);
    EXPECT_THROW(message.str(), boost::io::too_few_args);
    message % "two";
    vlm::log::emit(log_level::info, message);
    vlm::log::flush();
    EXPECT_EQ(received_records::take_texts(), (std::vector<std::string>{"one and ", "one and two"}));
}

// A thread's ids are kept between records; a forked child's own logger must
// still stamp the child's.
TEST(emit, stamps_the_ids_of_a_forked_child)
{
    const scoped_logger logger(log_level::info);
    logger.listen();
    vlm::log::emit(log_level::info, boost::format("parent"));
    vlm::log::flush();
    ASSERT_EQ(received_records::take().at(0).process_id, static_cast<unsigned long>(::getpid()));
    EXPECT_EXIT(
        {
            const scoped_logger own(log_level::info);
            own.listen();
            vlm::log::emit(log_level::info, boost::format("child"));
            vlm::log::flush();
            const auto records = received_records::take();
            const bool own_ids = records.size() == 1 &&
                                 records[0].process_id == static_cast<unsigned long>(::getpid()) &&
                                 records[0].thread_id == vlm::current_thread_id();
            std::_Exit(own_ids ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Holds the flush that reaches it with the record "slow" until released.
std::atomic<bool> slow_sink_entered{false};
std::atomic<bool> slow_sink_released{false};

void slow_callback(const char *, const unsigned long *, unsigned long, unsigned long, const char *text, unsigned long)
{
    if (std::string(text) != "slow")
        return;
    slow_sink_entered = true;
    while (!slow_sink_released)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flush thread holds the flush lock, and stays behind, when the child is
// made: the child's emit and flush leave the parent's logger alone, and a
// logger of its own works. An alarm ends a child that hangs.
TEST(fork, a_child_made_while_the_flush_thread_is_in_a_slow_sink_emits_and_flushes)
{
    const scoped_logger logger(log_level::info, std::chrono::seconds(0));
    vlm::log::add_log_callback(slow_callback);
    logger.listen();
    vlm::log::emit(log_level::info, boost::format("slow"));
    for (int turn = 0; turn < 10000 && !slow_sink_entered; ++turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(slow_sink_entered);
    EXPECT_EXIT(
        {
            ::alarm(10);
            vlm::log::emit(log_level::info, boost::format("inherited"));
            vlm::log::flush();
            vlm::log::release_logger();
            received_records::take();
            vlm::log::init_logger(log_level::info, std::chrono::seconds(0));
            vlm::log::add_log_callback(record_callback);
            vlm::log::emit(log_level::info, boost::format("child"));
            vlm::log::release_logger();
            const auto texts = received_records::take_texts();
            const bool own = std::count(texts.begin(), texts.end(), "child") == 1 &&
                             std::count(texts.begin(), texts.end(), "inherited") == 0;
            std::_Exit(own ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    slow_sink_released = true;
}

// Children forked from four threads while four others emit, one flushes
// without pause and one adds sinks: at the fork those threads may hold any
// lock of the logger's memory, queue or sinks, or of the allocators behind
// them. A child leaves the parent's logger alone (its records are the
// parent's to write), and some log through a logger of their own to the
// parent's file; none may hang, no line may be lost or written twice.
TEST(fork, children_of_a_process_that_logs_from_many_threads_never_hang)
{
#if defined(__SANITIZE_ADDRESS__)
    // The C library's allocator is made whole again in a child; this
    // sanitizer's is not: a child forked while another thread allocated
    // waits for that thread's allocator lock, whatever the logger does.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
#endif
    constexpr int emitters = 4;
    const vlm::test::temp_dir directory;
    const auto path = directory.path() + "/vlm.log";
    const scoped_logger logger(log_level::info, std::chrono::seconds(0));
    vlm::log::add_log_sink_file(path);
    vlm::log::test::logging_load load(emitters, true);
    const auto statuses = vlm::log::test::statuses_of_children(4, 100, [&path](int child) {
        vlm::log::emit(log_level::info, boost::format("child %d") % child);
        vlm::log::flush();
        // Its own logger costs the child a tenth of a second on a loaded
        // machine (the pages it writes are copied), so every eighth has one.
        if (child % 8 == 0) {
            vlm::log::init_logger(log_level::info, std::chrono::hours(1));
            vlm::log::add_log_sink_file(path);
            vlm::log::emit(log_level::info, boost::format("child %d own") % child);
            vlm::log::release_logger();
        }
        return 0;
    });
    load.stop();
    vlm::log::flush();

    for (const int child : vlm::log::test::failed_children(statuses))
        ADD_FAILURE() << "child " << child << " ended with status " << statuses[static_cast<std::size_t>(child)];
    const auto content = vlm::test::read_file(path);
    for (std::size_t child = 0; child < statuses.size(); ++child) {
        EXPECT_EQ(vlm::test::occurrences(content, "\tchild " + std::to_string(child) + " own\n"),
                  child % 8 == 0 ? 1u : 0u)
            << child;
        EXPECT_EQ(vlm::test::occurrences(content, "\tchild " + std::to_string(child) + "\n"), 0u) << child;
    }
    // Each emitter's records, once each, from 0 up to where it stopped.
    std::vector<std::vector<int>> received(emitters);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("\tparent ");
        int emitter = -1;
        int record = -1;
        if (at != std::string::npos && std::istringstream(line.substr(at + 8)) >> emitter >> record)
            received.at(static_cast<std::size_t>(emitter)).push_back(record);
    }
    for (auto &records : received) {
        std::sort(records.begin(), records.end());
        for (std::size_t index = 0; index < records.size(); ++index)
            ASSERT_EQ(records[index], static_cast<int>(index));
    }
}

// Flushes run while the records are emitted, so popping races the pushes.
TEST(emit, concurrent_threads_lose_no_record_and_keep_their_order)
{
    constexpr int thread_count = 8;
    constexpr int records_per_thread = 5000;
    const scoped_logger logger(log_level::info);
    logger.listen();

    std::vector<unsigned long> thread_ids(thread_count);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < thread_count; ++thread)
        threads.emplace_back([thread, &thread_ids, &finished] {
            thread_ids[static_cast<std::size_t>(thread)] = vlm::current_thread_id();
            for (int record = 0; record < records_per_thread; ++record)
                vlm::log::emit(log_level::info, boost::format("%d %d") % thread % record);
            ++finished;
        });
    while (finished < thread_count)
        vlm::log::flush();
    for (auto &thread : threads)
        thread.join();
    vlm::log::flush();

    const auto records = received_records::take();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(thread_count * records_per_thread));
    std::vector<int> next(thread_count, 0);
    for (const auto &record : records) {
        int thread = -1;
        int sequence = -1;
        std::istringstream(record.text) >> thread >> sequence;
        ASSERT_TRUE(thread >= 0 && thread < thread_count) << record.text;
        const auto index = static_cast<std::size_t>(thread);
        ASSERT_EQ(sequence, next[index]) << "thread " << thread;
        ++next[index];
        EXPECT_EQ(record.thread_id, thread_ids[index]);
    }
}

// Each emitting thread carves its records from a slab of its own; one that
// ends must give up the rest, or every short-lived thread that logged once
// would keep a slab until the release.
TEST(emit, threads_that_end_leave_no_slab_behind)
{
    constexpr int thread_count = 8000;
    const scoped_logger logger(log_level::info);
    logger.listen();
    const auto virtual_size = [] {
        std::uint64_t pages = 0;
        EXPECT_FALSE(vlm::getprocvmsize(pages));
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    const auto one_round = [] {
        std::thread([] { vlm::log::emit(log_level::info, boost::format("short-lived")); }).join();
        vlm::log::flush();
    };
    // The pool's first slabs, and the thread stacks' first mappings.
    for (int thread = 0; thread < 100; ++thread)
        one_round();
    const auto before = virtual_size();
    for (int thread = 0; thread < thread_count; ++thread)
        one_round();
    // A slab is about 68 KiB: kept by every thread, they would take 500 MiB.
    EXPECT_LT(virtual_size() - before, std::uint64_t{64} << 20);
    EXPECT_EQ(received_records::take_texts(), std::vector<std::string>(100 + thread_count, "short-lived"));
}

// A sink appended while flushes run is only visited once it is built.
TEST(add_log_callback, sinks_added_during_flushes_each_get_every_later_record)
{
    constexpr int sink_count = 50;
    const scoped_logger logger(log_level::info);
    std::atomic<bool> adding{true};
    std::thread flusher([&adding] {
        while (adding) {
            vlm::log::emit(log_level::info, boost::format("during"));
            vlm::log::flush();
        }
    });
    for (int sink = 0; sink < sink_count; ++sink)
        vlm::log::add_log_callback(record_callback);
    adding = false;
    flusher.join();
    vlm::log::flush();
    received_records::take();

    vlm::log::emit(log_level::info, boost::format("after"));
    vlm::log::flush();
    EXPECT_EQ(received_records::take_texts(), std::vector<std::string>(sink_count, "after"));
}

std::vector<std::size_t> received_after_each_pass(std::size_t records, std::size_t null_every = 0)
{
    for (std::size_t index = 0; index < records; ++index) {
        if (null_every != 0 && index % null_every == 0)
            vlm::log::__logger->queue.push(nullptr);
        else
            vlm::log::emit(log_level::info, boost::format("%d") % index);
    }
    std::vector<std::size_t> received;
    std::size_t total = 0;
    bool last = false;
    while (!last) {
        const std::lock_guard<std::mutex> lock(vlm::log::__logger->mutex);
        last = vlm::log::__logger->partial_flush();
        total += received_records::take().size();
        received.push_back(total);
    }
    return received;
}

TEST(flush, sends_at_most_1000_entries_per_pass)
{
    struct pass_case {
        std::size_t queued;
        std::size_t null_every; // every n-th entry is the null entry of an exhausted pool
        std::vector<std::size_t> received_after_each_pass;
    };
    for (const auto &row : {
             pass_case{0, 0, {0}},
             pass_case{999, 0, {999}},
             pass_case{1000, 0, {1000, 1000}},
             pass_case{2500, 0, {1000, 2000, 2500}},
             pass_case{1000, 10, {900, 900}},
             pass_case{1001, 1000, {999, 999}},
         }) {
        const scoped_logger logger(log_level::info);
        logger.listen();
        EXPECT_EQ(received_after_each_pass(row.queued, row.null_every), row.received_after_each_pass)
            << row.queued << " entries, null every " << row.null_every;
    }
}

TEST(flush, keeps_the_order_around_null_entries)
{
    const scoped_logger logger(log_level::info);
    logger.listen();
    vlm::log::emit(log_level::info, boost::format("first"));
    vlm::log::__logger->queue.push(nullptr);
    vlm::log::__logger->queue.push(nullptr);
    vlm::log::emit(log_level::info, boost::format("second"));
    vlm::log::flush();
    EXPECT_EQ(received_records::take_texts(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(vlm::log::__logger->queue.empty());
}

// Callback sinks for a flush called from inside a sink: the first flushes on
// every record, the second checks that "order N" records come as 0, 1, 2...
std::atomic<int> flushing_sink_calls{0};
// How long the flushing sink works on a record before it flushes.
std::chrono::nanoseconds flushing_sink_work{0};

// Busy for `time`: a sleep would last far longer.
void work_for(std::chrono::nanoseconds time)
{
    const auto done = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < done) {
    }
}
int next_in_order = 0;
int out_of_order = 0;

void flushing_callback(const char *, const unsigned long *, unsigned long, unsigned long, const char *, unsigned long)
{
    ++flushing_sink_calls;
    work_for(flushing_sink_work);
    vlm::log::flush();
}

void order_callback(const char *, const unsigned long *, unsigned long, unsigned long, const char *text, unsigned long)
{
    int number = -1;
    if (std::sscanf(text, "order %d", &number) != 1)
        return;
    if (number != next_in_order)
        ++out_of_order;
    next_in_order = number + 1;
}

// In a child, so that a crash fails this test alone: `records` are emitted
// by one thread, `gap` apart, while the flush thread runs without pause, so
// that records arrive during every pass, and the flushing sink works `work`
// on each; the child ends with 0 when every record reached the sinks, in
// order.
void flush_from_a_sink_on_every_record(int records, bool check_order, std::chrono::nanoseconds gap,
                                       std::chrono::nanoseconds work)
{
    EXPECT_EXIT(
        {
            ::alarm(60);
            flushing_sink_work = work;
            vlm::log::init_logger(log_level::info, std::chrono::seconds(0));
            vlm::log::add_log_callback(flushing_callback);
            if (check_order)
                vlm::log::add_log_callback(order_callback);
            std::thread([records, gap] {
                for (int record = 0; record < records; ++record) {
                    vlm::log::emit(log_level::info, boost::format("order %d") % record);
                    work_for(gap);
                }
            }).join();
            vlm::log::release_logger();
            const bool all = flushing_sink_calls >= records;
            const bool ordered = !check_order || (next_in_order == records && out_of_order == 0);
            if (!all || !ordered)
                std::fprintf(stderr, "%d calls, %d out of order, next %d\n", flushing_sink_calls.load(), out_of_order,
                             next_in_order);
            std::_Exit(all && ordered ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A flush asked for by a sink waits for the pass under way to end: records
// that arrived meanwhile must not overtake that pass's batch on its way to
// the sinks after the one that asked.
TEST(flush, called_from_a_sink_keeps_the_order_of_later_sinks)
{
    flush_from_a_sink_on_every_record(200000, true, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
}

// Nor does each such flush nest one more pass on the flush thread's stack:
// with records coming one by one to a sink a little slower, a flush that
// nested would find new records, and go one level deeper, at nearly every
// record.
TEST(flush, called_from_a_sink_on_every_record_does_not_nest)
{
    flush_from_a_sink_on_every_record(50000, false, std::chrono::microseconds(2), std::chrono::microseconds(4));
}

TEST(init_logger, a_second_call_changes_nothing)
{
    const scoped_logger logger(log_level::info, std::chrono::seconds(5));
    auto *const first = vlm::log::__logger;
    vlm::log::init_logger(log_level::detailed, std::chrono::seconds(0));
    vlm::log::init_logger(vlm::config::logger{log_level::detailed, std::chrono::seconds(0), {"/tmp/x"}, true, true});
    EXPECT_EQ(vlm::log::__logger, first);
    vlm::log::add_log_callback(record_callback);
    vlm::log::emit(log_level::debug, boost::format("dropped"));
    vlm::log::emit(log_level::info, boost::format("kept"));
    vlm::log::flush();
    const auto texts = received_records::take_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "kept");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "dropped"), 0);
}

TEST(add_log_sink, does_nothing_without_a_logger)
{
    vlm::log::release_logger();
    ASSERT_EQ(vlm::log::__logger, nullptr);
    EXPECT_NO_THROW(vlm::log::add_log_sink_file(""));
    EXPECT_NO_THROW(vlm::log::add_log_sink_file("/tmp/vlm_never_written.log"));
    EXPECT_NO_THROW(vlm::log::add_log_sink_syslog());
    EXPECT_NO_THROW(vlm::log::add_log_console());
    EXPECT_NO_THROW(vlm::log::add_log_callback(record_callback));
    EXPECT_NO_THROW(vlm::log::release_logger());
    EXPECT_EQ(vlm::log::__logger, nullptr);
    EXPECT_FALSE(boost::filesystem::exists("/tmp/vlm_never_written.log"));
}

std::string callback_address(vlm::log::log_callback callback)
{
    std::ostringstream text;
    text << reinterpret_cast<const void *>(callback);
    return text.str();
}

// Each add call says what it added; the console and syslog sinks exist once.
TEST(add_log_sink, announces_each_sink_it_adds)
{
    const vlm::test::temp_dir directory;
    captured_stdout console;
    const scoped_logger logger(log_level::info);
    vlm::log::add_log_callback(record_callback);
    vlm::log::add_log_callback(nullptr);
    vlm::log::add_log_sink_file(directory.path() + "/a\"b&c.log");
    vlm::log::add_log_console();
    vlm::log::add_log_console();
    vlm::log::flush();
    const auto sinks = vlm::log::__logger->built_sinks.load();
    const auto texts = received_records::take_texts();
    vlm::log::release_logger();
    const auto lines = console.text();
    EXPECT_EQ(sinks, 3u);
    EXPECT_EQ(texts, (std::vector<std::string>{"will log to callback " + callback_address(record_callback),
                                               "will log to the file \"" + directory.path() + "/a&\"b&&c.log\"",
                                               "will log to the console"}));
    EXPECT_EQ(lines.find("will log to the console"), lines.rfind("will log to the console")) << lines;
}

TEST(add_log_sink_file, refuses_an_empty_path)
{
    const scoped_logger logger(log_level::info);
    try {
        vlm::log::add_log_sink_file("");
        FAIL() << "no exception";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "An empty path is not a valid log output");
    }
    EXPECT_EQ(vlm::log::__logger->built_sinks.load(), 0u);
}

TEST(init_logger, from_a_configuration_adds_its_sinks_in_order)
{
    const vlm::test::temp_dir directory;
    captured_stdout console;
    vlm::config::logger configuration;
    configuration.level = log_level::debug;
    configuration.flush_period = std::chrono::microseconds(1500000);
    configuration.files = {directory.path() + "/one.log", directory.path() + "/two.log"};
    configuration.console = true;
    vlm::log::test::without_logger();
    vlm::log::init_logger(configuration);
    vlm::log::add_log_callback(record_callback);
    vlm::log::release_logger();
    const auto console_text = console.text();
    const auto texts = received_records::take_texts();
    const std::vector<std::string> expected{
        "starting up " + service_name + " service", service_name + " service started",
        "will log to the file \"" + directory.path() + "/one.log\"",
        "will log to the file \"" + directory.path() + "/two.log\"", "will log to the console"};
    ASSERT_GE(texts.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5), expected);
    const auto file_text = vlm::test::read_file(directory.path() + "/one.log");
    EXPECT_EQ(file_text, vlm::test::read_file(directory.path() + "/two.log"));
    EXPECT_NE(file_text.find("will log to the console"), std::string::npos);
    EXPECT_NE(console_text.find("will log to the file"), std::string::npos);
}

TEST(init_logger, from_a_configuration_stops_at_an_empty_path_and_keeps_the_logger)
{
    const vlm::test::temp_dir directory;
    vlm::config::logger configuration;
    configuration.files = {directory.path() + "/kept.log", "", directory.path() + "/never.log"};
    configuration.console = true;
    vlm::log::test::without_logger();
    EXPECT_THROW(vlm::log::init_logger(configuration), std::invalid_argument);
    ASSERT_NE(vlm::log::__logger, nullptr);
    EXPECT_EQ(vlm::log::__logger->built_sinks.load(), 1u);
    vlm::log::release_logger();
    EXPECT_NE(vlm::test::read_file(directory.path() + "/kept.log").find("will log to the file"), std::string::npos);
    EXPECT_FALSE(boost::filesystem::exists(directory.path() + "/never.log"));
}

TEST(release_logger, reports_the_flush_service_stopping_then_sends_everything)
{
    vlm::log::test::without_logger();
    vlm::log::init_logger(log_level::detailed, std::chrono::hours(1));
    vlm::log::add_log_callback(record_callback);
    vlm::log::emit(log_level::info, boost::format("last record"));
    vlm::log::release_logger();
    const std::vector<std::string> expected{
        "requested " + service_name + " service run",
        "starting up " + service_name + " service",
        service_name + " service started",
        "will log to callback " + callback_address(record_callback),
        "last record",
        "requested " + service_name + " service stop",
        "stopping " + service_name + " service",
        "exiting " + service_name + " thread",
        service_name + " service stopped",
        "requested " + service_name + " service stop",
        service_name + " service already stopped",
    };
    EXPECT_EQ(received_records::take_texts(), expected);
    EXPECT_EQ(vlm::log::__logger, nullptr);
}

// The same sequence reaches the console, at the levels the service uses.
TEST(release_logger, prints_the_service_messages_on_the_console)
{
    captured_stdout console;
    vlm::log::test::without_logger();
    vlm::log::init_logger(log_level::detailed, std::chrono::hours(1));
    vlm::log::flush();
    vlm::log::add_log_console();
    vlm::log::release_logger();
    std::istringstream lines(console.text());
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        found.push_back(line.substr(22)); // after the time and the thread column
    EXPECT_EQ(found, (std::vector<std::string>{
                         "    info    will log to the console",
                         "  detailed  requested " + service_name + " service stop",
                         "    debug   stopping " + service_name + " service",
                         "    debug   exiting " + service_name + " thread",
                         "    info    " + service_name + " service stopped",
                         "  detailed  requested " + service_name + " service stop",
                         "  detailed  " + service_name + " service already stopped",
                     }));
}

TEST(release_logger, returns_at_once_with_a_long_period)
{
    vlm::log::test::without_logger();
    vlm::log::init_logger(log_level::info, std::chrono::seconds::max());
    vlm::log::add_log_callback(record_callback);
    vlm::log::emit(log_level::info, boost::format("last record"));
    const auto start = std::chrono::steady_clock::now();
    vlm::log::release_logger();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const auto texts = received_records::take_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), service_name + " service stopped");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "last record"), texts.end());
}

TEST(release_logger, lets_a_new_logger_add_its_console_again)
{
    captured_stdout console;
    {
        const scoped_logger logger(log_level::info);
        vlm::log::add_log_console();
    }
    std::size_t sinks = 0;
    {
        const scoped_logger logger(log_level::info);
        vlm::log::add_log_console();
        sinks = vlm::log::__logger->built_sinks.load();
    }
    const auto text = console.text();
    EXPECT_EQ(sinks, 1u);
    EXPECT_NE(text.find("will log to the console"), text.rfind("will log to the console"));
}

// Waits up to `limit` for a record to arrive; the time it took, or limit.
std::chrono::steady_clock::duration time_to_arrive(std::chrono::steady_clock::duration limit)
{
    const auto start = std::chrono::steady_clock::now();
    vlm::log::emit(log_level::info, boost::format("scheduled"));
    while (std::chrono::steady_clock::now() - start < limit) {
        if (!received_records::take().empty())
            return std::chrono::steady_clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return limit;
}

TEST(flush_service, first_flushes_one_period_after_the_start)
{
    const scoped_logger logger(log_level::info, std::chrono::seconds(1));
    vlm::log::add_log_callback(record_callback);
    const auto waited = time_to_arrive(std::chrono::seconds(10));
    EXPECT_GT(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A period of 0 flushes promptly but pauses between passes.
TEST(flush_service, with_a_period_of_0_delivers_promptly_without_keeping_a_core_busy)
{
    const scoped_logger logger(log_level::info, std::chrono::seconds(0));
    logger.listen();
    // The median of a few, so that one late wake-up on a loaded machine does not count.
    std::vector<std::chrono::steady_clock::duration> waits;
    for (int attempt = 0; attempt < 5; ++attempt)
        waits.push_back(time_to_arrive(std::chrono::seconds(2)));
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[2], std::chrono::milliseconds(50));
    EXPECT_LT(waits.back(), std::chrono::seconds(2));

    const auto cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.2);
}

// The handler's line must be on standard output before the abort, even
// when standard output is a file and so fully buffered.
TEST(terminate_handler, prints_its_panic_line_on_the_console_before_aborting)
{
    const vlm::test::temp_dir directory;
    const auto output = directory.path() + "/stdout.txt";
    EXPECT_EXIT(
        {
            std::freopen(output.c_str(), "w", stdout);
            vlm::configure_system_handlers();
            vlm::log::init_logger(log_level::panic, std::chrono::hours(1));
            vlm::log::add_log_console();
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "");
    const auto text = vlm::test::read_file(output);
    ASSERT_EQ(text.size(), 34 + std::string("terminate handler called\n").size()) << text;
    EXPECT_EQ(text.substr(22), "    panic   terminate handler called\n");
}

void stderr_callback(const char *, const unsigned long *, unsigned long, unsigned long, const char *text,
                     unsigned long length)
{
    const std::string line = std::string(text, length) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// As a sink that lets an exception out of a function that may not throw.
void terminating_on_fatal(const char *, const unsigned long *, unsigned long, unsigned long, const char *text,
                          unsigned long)
{
    if (std::string(text) == "fatal")
        std::terminate();
}

void terminating_always(const char *, const unsigned long *, unsigned long, unsigned long, const char *, unsigned long)
{
    std::terminate();
}

// The flush thread reaches the handler from a sink while it holds the flush
// lock: the handler must neither wait for it nor come back through the same
// sink for ever, and a sink after the one that called it still gets the
// batch under way, then the panic line. An alarm ends a child that hangs.
TEST(terminate_handler, reached_from_a_sink_on_the_flush_thread_aborts_after_its_panic_line)
{
    struct sink_case {
        vlm::log::log_callback terminating;
        bool terminating_first;
    };
    for (const auto &row : {sink_case{terminating_on_fatal, false}, sink_case{terminating_always, false},
                            sink_case{terminating_on_fatal, true}}) {
        EXPECT_EXIT(
            {
                ::alarm(10);
                vlm::configure_system_handlers();
                vlm::log::init_logger(log_level::info, std::chrono::seconds(0));
                if (row.terminating_first)
                    vlm::log::add_log_callback(row.terminating);
                vlm::log::add_log_callback(stderr_callback);
                if (!row.terminating_first)
                    vlm::log::add_log_callback(row.terminating);
                vlm::log::emit(log_level::info, boost::format("fatal"));
                for (;;)
                    ::pause();
            },
            testing::KilledBySignal(SIGABRT), "\nfatal\n(.*\n)?terminate handler called\n$")
            << "terminating sink first: " << row.terminating_first;
    }
}

TEST(unexpected_handler, sends_its_panic_record_before_throwing)
{
    const scoped_logger logger(log_level::panic);
    logger.listen();
    vlm::configure_system_handlers();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const auto handler = std::get_unexpected();
#pragma GCC diagnostic pop
    EXPECT_THROW(handler(), std::bad_exception);
    const auto records = received_records::take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "panic");
    EXPECT_EQ(records[0].text, "unexpected exception thrown");
}

} // namespace
