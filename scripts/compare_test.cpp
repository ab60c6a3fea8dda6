// scripts/compare.sh as a user runs it: help on request, a command line it
// cannot use refused with its reason before any server starts, a suite that
// can be read only once read once for all runs, and a run of vlmbench that
// fails making the whole comparison fail, after its tables.
#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string script = VLM_SOURCE_DIR "/scripts/compare.sh";
const std::string usage_line = "  scripts/compare.sh [-s SUITE] [-t THREADS] [-b BUILD_DIR] [--aerospike HOST:PORT]";

vlm::test::process_result compare(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"/bin/bash", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return vlm::test::run(argv, {}, vlm::test::input_mode::dev_null);
}

TEST(compare_script, help)
{
    for (const std::string option : {"-h", "--help"}) {
        const auto result = compare({option});
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_THAT(result.out, StartsWith("Runs one vlmbench test suite")) << option;
        EXPECT_THAT(result.out, HasSubstr(usage_line)) << option;
        EXPECT_EQ(result.err, "") << option;
    }
}

TEST(compare_script, a_command_line_it_cannot_use_is_named_before_the_usage)
{
    struct row {
        std::vector<std::string> arguments;
        std::string error;
    };
    const row rows[] = {
        {{"-t", "0"}, "-t wants a whole number from 1, not \"0\""},
        {{"-t", "abc"}, "-t wants a whole number from 1, not \"abc\""},
        {{"-t", ""}, "-t wants a whole number from 1, not \"\""},
        {{"-t", "-1"}, "-t wants a whole number from 1, not \"-1\""},
        {{"-t", "2x"}, "-t wants a whole number from 1, not \"2x\""},
        {{"-t"}, "-t needs a value"},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"-t", "2", "--", "stray"}, "unexpected argument \"stray\""},
        {{"-x"}, "unknown option -x"},
        {{"--threads", "2"}, "unknown option --threads"},
        {{"--aerospike"}, "--aerospike needs HOST:PORT"},
        {{"--aerospike", "host"}, "--aerospike wants HOST:PORT, not \"host\""},
    };
    for (const auto &r : rows) {
        const auto result = compare(r.arguments);
        EXPECT_EQ(result.status, 2) << r.error;
        EXPECT_THAT(result.err, StartsWith("compare: " + r.error + "\nRuns one vlmbench test suite")) << r.error;
        EXPECT_THAT(result.err, HasSubstr(usage_line)) << r.error;
        EXPECT_EQ(result.out, "") << r.error;
    }
}

// Each of the four runs, and the tables' titles, get the whole suite. Tests
// from an included file are not in the suite's own text: its tables are
// numbered, not titled by a kind that may be another test's.
TEST(compare_script, a_suite_that_can_be_read_once)
{
    const vlm::test::temp_dir dir;
    std::ofstream(dir.path() + "/included.info") << "multiple_put_remain { count 5\n size 2 }\n";
    struct row {
        std::string suite;
        std::vector<std::string> titles;
    };
    const row rows[] = {
        {"tests {\n multiple_put { count 20\n size 8 }\n}\n", {"multiple_put: putting 20 entries of 8.0 B"}},
        {"tests {\n#include \"" + dir.path() + "/included.info\"\n multiple_put { count 20\n size 8 }\n}\n",
         {"test 1: putting 5 entries of 2.0 B and do not remove them", "test 2: putting 20 entries of 8.0 B"}},
    };
    for (const auto &r : rows) {
        const auto result = vlm::test::run(
            {"/bin/bash", "-c", "exec bash \"$0\" -b \"$1\" -s <(printf %s \"$2\")", script, VLM_BUILD_DIR, r.suite},
            {}, vlm::test::input_mode::dev_null);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const auto &title : r.titles)
            EXPECT_THAT(result.out, HasSubstr("\n" + title + "\n")) << r.suite;
        for (const char *store : {"local", "vlm", "redis", "memcached"})
            EXPECT_EQ(vlm::test::occurrences(result.out, "\n  " + std::string(store) + " "), r.titles.size()) << store;
        EXPECT_THAT(result.out, Not(HasSubstr("no result")));
        EXPECT_THAT(result.out, Not(HasSubstr("test failed")));
    }
}

// 101 threads pass the script's check and fail vlmbench's, against every store.
TEST(compare_script, runs_that_fail_end_it_with_1_after_the_tables)
{
    const auto result = compare({"-b", VLM_BUILD_DIR, "-t", "101"});
    EXPECT_EQ(result.status, 1) << result.err;
    for (const char *store : {"local", "vlm", "redis", "memcached"})
        EXPECT_THAT(result.err, HasSubstr(std::string("vlmbench failed against ") + store)) << result.err;
    EXPECT_THAT(result.out, HasSubstr("no result"));
}

} // namespace
