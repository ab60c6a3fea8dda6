/*
 * Tests the scheduled service: what run and stop return and log, that a pass which throws is
 * logged and the service goes on, how a period becomes the pause between passes, and that stop is
 * prompt even during a very long pause. The tests share one run counter and read the log records
 * through a scoped test logger.
 */
#include <vlm/service.hpp>

#include "log_test_support.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_level;
using vlm::log::test::received_records;
using vlm::log::test::scoped_logger;

// Shared by every task; each test that reads it resets it first.
std::atomic<int> task_runs{0};

struct counting_task {
    void operator()() const { ++task_runs; }
};

struct throwing_task {
    void operator()() const
    {
        // Alternates by count: run 1 throws the runtime_error, run 2 the int 42, matching the two
        // log lines expected below.
        if (++task_runs % 2 == 0)
            throw 42;
        throw std::runtime_error("task failed");
    }
};

using counting_service = vlm::on_schedule<counting_task>;

TEST(service, a_second_run_returns_in_progress_and_says_only_that_it_was_asked)
{
    const scoped_logger logger(log_level::detailed);
    logger.listen();
    counting_service service("test", std::chrono::hours(1));
    // The first run succeeds with code 0 and logs the request, the start-up and the start.
    EXPECT_EQ(service.run().value(), 0);
    vlm::log::flush();
    EXPECT_EQ(
        received_records::take_texts(),
        (std::vector<std::string>{"requested test service run", "starting up test service", "test service started"}));

    const auto second = service.run();
    // A run while the service is already running reports the in-progress code and logs only the
    // request.
    EXPECT_EQ(second.value(), 115);
    EXPECT_EQ(second.category(), boost::system::generic_category());
    vlm::log::flush();
    EXPECT_EQ(received_records::take_texts(), (std::vector<std::string>{"requested test service run"}));
}

TEST(service, stop_then_run_again_starts_a_new_thread)
{
    const scoped_logger logger(log_level::info);
    logger.listen();
    // With a zero period the task runs again and again; the loop waits at most about 2000
    // milliseconds for a first run.
    counting_service service("test", std::chrono::seconds(0));
    for (int round = 0; round < 2; ++round) {
        task_runs = 0;
        ASSERT_FALSE(service.run());
        for (int wait = 0; wait < 2000 && task_runs == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        service.stop();
        EXPECT_GT(task_runs, 0) << round;
    }
    // A stop on a stopped service adds no record: exactly two stops are expected.
    service.stop();
    vlm::log::flush();
    // At info level the detailed request and start-up records are filtered out.
    EXPECT_EQ(received_records::take_texts(),
              (std::vector<std::string>{"test service started", "test service stopped", "test service started",
                                        "test service stopped"}));
}

TEST(on_schedule, logs_what_a_pass_throws_and_goes_on)
{
    const scoped_logger logger(log_level::error);
    logger.listen();
    task_runs = 0;
    {
        // The service lives only in this block, so it is destroyed before the log is flushed.
        vlm::on_schedule<throwing_task> service("test", std::chrono::seconds(0));
        ASSERT_FALSE(service.run());
        for (int wait = 0; wait < 2000 && task_runs < 2; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vlm::log::flush();
    const auto texts = received_records::take_texts();
    // More passes may have thrown before the service ended, so only the first two records are
    // checked.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "exception caught in test: task failed");
    EXPECT_EQ(texts[1], "unknown exception caught in test");
}

// Periods under a second get a short pause; huge ones must not overflow the
// deadline, which would make the thread run without waiting.
TEST(on_schedule, pause_keeps_to_a_floor_and_a_ceiling)
{
    using std::chrono::seconds;
    struct pause_case {
        seconds period;
        std::chrono::steady_clock::duration pause;
    };
    // Zero, negative and minimum periods give the floor, one second and an hour are kept exactly,
    // and the maximum gives the ceiling.
    for (const auto &row :
         {pause_case{seconds(0), counting_service::shortest_pause},
          pause_case{seconds(-5), counting_service::shortest_pause},
          pause_case{seconds::min(), counting_service::shortest_pause}, pause_case{seconds(1), seconds(1)},
          pause_case{seconds(3600), seconds(3600)}, pause_case{seconds::max(), counting_service::longest_pause}})
        EXPECT_EQ(counting_service::pause_for(row.period), row.pause) << row.period.count();
}

TEST(on_schedule, a_huge_period_waits_and_still_stops_at_once)
{
    task_runs = 0;
    counting_service service("test", std::chrono::seconds::max());
    ASSERT_FALSE(service.run());
    // Gives the thread time to enter its pause; the task must not have run yet when stop is
    // called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    service.stop();
    // Stop has to cut the pause short rather than wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(task_runs, 0);
}

} // namespace
