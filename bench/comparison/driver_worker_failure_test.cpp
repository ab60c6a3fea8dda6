// A worker that fails after it has sent results. Nothing in a worker throws
// once its tester is built except running out of memory, so this binary
// makes that happen: it replaces the allocator and refuses, in the workers,
// the allocation that hands the second test's result to the output thread.
#include "comparison/driver.hpp"
#include "comparison/sampler.hpp"

#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> refusing{false};
// Set before main, on the thread that runs the tests.
const std::thread::id test_thread = std::this_thread::get_id();
thread_local int sampler_allocations = 0;

// The second allocation of a sampler's size on a thread of the run: in a
// worker, its second result (the first has been sent by then).
bool refused(std::size_t size)
{
    return refusing.load(std::memory_order_relaxed) && size == sizeof(bench::sampler) &&
           std::this_thread::get_id() != test_thread && ++sampler_allocations == 2;
}

} // namespace

void *operator new(std::size_t size)
{
    if (refused(size))
        throw std::bad_alloc();
    if (void *block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}
// Not inlined: the compiler would take the free for a mismatch with new.
[[gnu::noinline]] void operator delete(void *block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void *block, std::size_t) noexcept { std::free(block); }

namespace {

using ::testing::HasSubstr;
using vlm::test::occurrences;

// Each of the two workers sends its first result, then fails: both results
// are on the console and in the report, and the failure ends the run.
TEST(worker_failure, after_sending_keeps_every_result_sent)
{
    vlm::test::temp_dir dir;
    bench::config settings;
    settings.protocol = bench::protocol_type::local;
    settings.threads = 2;
    settings.output_file = dir.path() + "/report.csv";
    std::vector<bench::test> tests;
    for (std::uint64_t count : {3, 4, 5})
        tests.push_back(bench::multiple_put{16, count});

    testing::internal::CaptureStdout();
    refusing = true;
    EXPECT_THROW(bench::run_suite(settings, tests), std::bad_alloc);
    refusing = false;
    const std::string console = testing::internal::GetCapturedStdout();

    for (const char *thread : {"0", "1"})
        EXPECT_EQ(occurrences(console, "test putting 3 entries of 16.0 B done on thread #" + std::string(thread)), 1u)
            << console;
    EXPECT_EQ(occurrences(console, "\ntest "), 2u) << console;
    const std::string report = vlm::test::read_file(settings.output_file);
    EXPECT_EQ(occurrences(report, ";putting 3 entries of 16.0 B;3;16;"), 2u) << report;
    EXPECT_EQ(occurrences(report, "\r\n"), 3u) << report;
}

} // namespace
