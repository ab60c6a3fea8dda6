// scripts/compare.sh as a user runs it: a thread count it cannot use is
// refused before any server starts, and a run of vlmbench that fails makes
// the whole comparison fail, after its tables.
#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

vlm::test::process_result compare(const std::string &threads)
{
    return vlm::test::run({"/bin/bash", VLM_SOURCE_DIR "/scripts/compare.sh", "-b", VLM_BUILD_DIR, "-t", threads}, {},
                          vlm::test::input_mode::dev_null);
}

TEST(compare_script, a_thread_count_that_is_not_a_positive_number_gets_the_usage)
{
    for (const std::string threads : {"0", "abc", "", "-1", "2x"}) {
        const auto result = compare(threads);
        EXPECT_EQ(result.status, 2) << threads;
        EXPECT_THAT(result.out, HasSubstr("scripts/compare.sh [-s SUITE] [-t THREADS]")) << threads;
        EXPECT_THAT(result.out, Not(HasSubstr("running "))) << threads;
    }
}

// 101 threads pass the script's check and fail vlmbench's, against every store.
TEST(compare_script, runs_that_fail_end_it_with_1_after_the_tables)
{
    const auto result = compare("101");
    EXPECT_EQ(result.status, 1) << result.err;
    for (const char *store : {"local", "vlm", "redis", "memcached"})
        EXPECT_THAT(result.err, HasSubstr(std::string("vlmbench failed against ") + store)) << result.err;
    EXPECT_THAT(result.out, HasSubstr("no result"));
}

} // namespace
