// The command line of bin/vlmbench, run as a process: help, every option
// error with its messages and exit status, and the options that are accepted.
#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vlm::test::bin_path;
using vlm::test::run;

// The help text, with this run's default report name.
std::string help_text(const std::string &report)
{
    // Must match the program's output exactly, including the trailing space after "collect" where
    // program_options wraps the description.
    return "Allowed options:\n"
           "\n"
           "General:\n"
           "  --help                                Display these help information.\n"
           "\n"
           "Networking:\n"
           "  --daemon arg (=127.0.0.1:2836)        Daemon's address and port to collect \n"
           "                                        information from\n"
           "\n"
           "Testing:\n"
           "  --protocol arg (=1)                   Protocol to test\n"
           "  --threads arg (=1)                    Threads count\n"
           "  -f [ --test-file ] arg (=test.cfg)    Test suites configuration file\n"
           "  -o [ --output-file ] arg (=" +
           report +
           ")\n"
           "                                        Test file\n"
           "\n";
}

// The default report name that a help text shows.
std::string report_in(const std::string &help)
{
    // Yields the text between "(=" and ")", e.g. "(=report_2015_03_07-09_05_01.csv)" gives
    // "report_2015_03_07-09_05_01.csv"; begin + 2 skips the "(=".
    const auto begin = help.find("(=report_");
    if (begin == std::string::npos)
        return {};
    const auto end = help.find(')', begin);
    return help.substr(begin + 2, end - begin - 2);
}

class command_line : public ::testing::Test {
protected:
    void SetUp() override
    {
        suite = dir.path() + "/suite.info";
        // A minimal valid suite with one test, so an accepted run reports "1 test(s)".
        std::ofstream(suite) << "tests\n{\n  multiple_put { count 2\n size 4 }\n}\n";
    }

    // Runs vlmbench with the arguments in the temporary directory.
    vlm::test::process_result vlmbench(const std::vector<std::string> &arguments)
    {
        // sh takes the directory as $0 and the program with its arguments as "$@", so vlmbench
        // runs inside the temporary directory and its default test.cfg and report name resolve
        // there.
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), bin_path("vlmbench")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv);
    }

    vlm::test::temp_dir dir;
    std::string suite;
};

TEST_F(command_line, help)
{
    // The second case shows that help ends the process before the missing test file is checked.
    for (const auto &arguments : std::vector<std::vector<std::string>>{{"--help"}, {"--help", "-f", "missing"}}) {
        const auto result = vlmbench(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::string report = report_in(result.out);
        // The report name changes with the clock, so it is taken from the output and matched by
        // shape before the whole text is compared.
        EXPECT_THAT(report, MatchesRegex("report_[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\\.csv"));
        EXPECT_EQ(result.out, help_text(report));
    }
}

TEST_F(command_line, help_that_cannot_be_written)
{
    // /dev/full makes every write fail, so the help cannot be written and the program is expected
    // to exit with status 1 and name the cause.
    const auto result = run({"/bin/sh", "-c", "exec \"$0\" --help > /dev/full", bin_path("vlmbench")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "cannot write to standard output: No space left on device\n");
}

TEST_F(command_line, errors)
{
    const std::string missing = dir.path() + "/missing.info";
    struct row {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Each row holds the arguments and the exact standard error; every row must also exit with 1
    // and print the help, checked in the loop below.
    const row rows[] = {
        {{"--threads", "0"}, "Invalid threads count (0) specified\nError: Invalid threads count specified\n"},
        {{"--threads", "101"}, "Invalid threads count (101) specified\nError: Invalid threads count specified\n"},
        {{"--threads", "-1"}, "Invalid threads count (-1) specified\nError: Invalid threads count specified\n"},
        {{"--threads", "x"}, "Error: the argument ('x') for option '--threads' is invalid\n"},
        {{"--threads", "1", "--threads", "2"}, "Error: option '--threads' cannot be specified more than once\n"},
        {{"--protocol", "VLM"}, "Error: the argument for option '--protocol' is invalid\n"},
        {{"--protocol", ""}, "Error: the argument for option '--protocol' is invalid\n"},
        {{"--protocol"}, "Error: the required argument for option '--protocol' is missing\n"},
        {{"--daemon", "127.0.0.1"}, "Error: the argument for option '--daemon' is invalid\n"},
        {{"--daemon", "127.0.0.1:65536"}, "Error: the argument for option '--daemon' is invalid\n"},
        {{"--bogus"}, "Error: unrecognised option '--bogus'\n"},
        {{"--help", "--bogus"}, "Error: unrecognised option '--bogus'\n"},
        {{"suite.info"}, "Error: too many positional options have been specified on the command line\n"},
        {{"--protocol", "local", "-f", suite, "extra"},
         "Error: too many positional options have been specified on the command line\n"},
        {{"-f", suite, "-o", dir.path()},
         "The path to the configuration file is invalid: Invalid argument\nError: Invalid path to report file\n"},
        // A directory's name, never made into one; a name no file system takes.
        {{"-f", suite, "-o", dir.path() + "/new/"},
         "The path to the configuration file is invalid: Is a directory\nError: Invalid path to report file\n"},
        {{"-f", suite, "-o", dir.path() + "/" + std::string(300, 'r')},
         "The path to the configuration file is invalid: File name too long\nError: Invalid path to report file\n"},
        {{"-f", missing}, "Error: The test file cannot be found or acceded\n"},
        {{"-f", suite, "-o", dir.path() + "/./suite.info"}, "Error: The report file is the test file\n"},
        {{}, "Error: The test file cannot be found or acceded\n"}, // no test.cfg here
    };
    for (const auto &r : rows) {
        const auto result = vlmbench(r.arguments);
        const std::string called = ::testing::PrintToString(r.arguments);
        EXPECT_EQ(result.status, 1) << called;
        EXPECT_EQ(result.err, r.err) << called;
        EXPECT_EQ(result.out, help_text(report_in(result.out))) << called;
    }
    // The trailing-slash row must not have made the directory while probing the report path.
    EXPECT_FALSE(boost::filesystem::exists(dir.path() + "/new"));
}

// A run of the in-process store with what the command line selected: the
// first lines name the endpoint and the thread count.
TEST_F(command_line, accepted_options)
{
    // The in-process store runs with status 0 even though nothing listens on this port, which
    // shows that only the endpoint's text is printed.
    const std::string port = std::to_string(vlm::test::free_port()); // nothing listens there
    struct row {
        std::vector<std::string> arguments;
        std::string first_lines;
    };
    // The first row repeats --protocol: composing lets it pass and the last word, local, is the
    // one used.
    const row rows[] = {
        {{"--protocol", "redis", "--protocol", "local", "--daemon", "127.0.0.1:" + port, "-f", suite},
         "connecting to 127.0.0.1:" + port + "\nrunning 1 test(s) in a single thread...\n"},
        {{"--protocol", "local", "--daemon", "127.0.0.1:" + port, "-f", suite, "--threads", "100"},
         "connecting to 127.0.0.1:" + port + "\nrunning 1 test(s) in 100 thread...\n"},
        {{"--protocol=local", "--daemon=127.1.2.3:7", "--test-file=" + suite, "--threads=2"},
         "connecting to 127.1.2.3:7\nrunning 1 test(s) in 2 thread...\n"},
    };
    for (const auto &r : rows) {
        const auto result = vlmbench(r.arguments);
        const std::string called = ::testing::PrintToString(r.arguments);
        EXPECT_EQ(result.status, 0) << called << result.err;
        EXPECT_EQ(result.err, "") << called;
        EXPECT_THAT(result.out, HasSubstr("loading test file: " + suite + "...\n" + r.first_lines)) << called;
    }
}

TEST_F(command_line, host_name_is_resolved_while_parsing)
{
    const std::string port = std::to_string(vlm::test::free_port());
    // A host name is accepted because it is resolved while the option is parsed; the printed
    // address is either loopback form.
    const auto result = vlmbench({"--protocol", "local", "--daemon", "localhost:" + port, "-f", suite});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, ::testing::ContainsRegex("\nconnecting to (127\\.0\\.0\\.1|::1):" + port + "\n"));
}

TEST_F(command_line, default_files_in_the_current_directory)
{
    boost::filesystem::rename(suite, dir.path() + "/test.cfg");
    const auto result = vlmbench({"--protocol", "local"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("loading test file: test.cfg...\nconnecting to 127.0.0.1:2836\n"));
    std::vector<std::string> reports;
    // Apart from test.cfg, the directory must hold exactly one entry, the report with its default
    // name.
    for (const auto &entry : boost::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename() != "test.cfg")
            reports.push_back(entry.path().filename().string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], MatchesRegex("report_[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\\.csv"));
}

TEST_F(command_line, report_in_missing_directories)
{
    // Neither a nor b exists yet; the run must still succeed and leave the report as a regular
    // file.
    const std::string report = dir.path() + "/a/b/report.csv";
    const auto result = vlmbench({"--protocol", "local", "-f", suite, "-o", report});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(boost::filesystem::is_regular_file(report));
}

TEST_F(command_line, test_file_that_is_a_directory)
{
    const std::string report = dir.path() + "/report.csv";
    // A directory passes the existence check in config, so the failure comes only while loading
    // the suite.
    const auto result = vlmbench({"--protocol", "local", "-f", dir.path(), "-o", report});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "loading test file: " + dir.path() + "...\n");
    EXPECT_THAT(result.err, MatchesRegex("Error in benchmark: .+\n"));
    // The report must not be created when loading the suite fails.
    EXPECT_FALSE(boost::filesystem::exists(report));
}

} // namespace
