/*
 * Pins the text that sampler reports produce, both the console form printed through operator<< and
 * the semicolon-separated CSV rows written by csv_output. The helpers build samplers from fixed
 * millisecond values, so every expected figure can be worked out by hand. The CSV tests also check
 * that close reports a report it could not write.
 */
#include "comparison/console_report.hpp"
#include "comparison/csv_output.hpp"

#include "vlm_test/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace {

// Feeds the given values straight into the accumulator, without the clock, so the mean, variance
// and bandwidth of each expected report are exact.
bench::sampler result(const std::string &description, int thread, bool ok, std::uint64_t bytes,
                      std::initializer_list<double> milliseconds)
{
    bench::sampler s(description, thread);
    s.ok = ok;
    s.bytes = bytes;
    for (double x : milliseconds)
        s.accumulator(x);
    return s;
}

std::string console(const bench::sampler &s)
{
    std::ostringstream out;
    out << s;
    return out.str();
}

using vlm::test::read_file;

const std::string header = "thread;test description;iterations count;iteration size;mean time;median time;max;min;"
                           "standard deviation;mean bandwidth;error of mean bandwidth\r\n";

TEST(console_report, completed_test)
{
    // Samples 1 and 3 ms over 8192 bytes give a mean of 2 ms, a population variance of 1 and a
    // bandwidth of 4096 B / 2 ms = 2,048,000 B/s, printed as 1.953 MiB/s. At 3 ms the bandwidth
    // drops by a third, hence 33.3333 %.
    EXPECT_EQ(console(result("putting 2 entries; of 4.0 KiB", 2, true, 8192, {1, 3})),
              "\n"
              "test putting 2 entries; of 4.0 KiB done on thread #2\n"
              "processed 8.0 KiB (2 iterations)\n"
              "              mean time = 2 ms \n"
              "     error of mean time = 1 ms\n"
              "            median time = 0 ms \n"
              "                    max = 3 ms \n"
              "                    min = 1 ms \n"
              "               variance = 1 \n"
              "     standard deviation = 1\n"
              "         mean bandwidth = 1.953 MiB/s\n"
              "error of mean bandwidth = 33.3333 %\n");
}

TEST(console_report, completed_test_without_iterations)
{
    // With no samples the mean is not a number, min and max keep their starting extremes, and the
    // bandwidth is 0.
    EXPECT_EQ(console(result("t", 0, true, 0, {})), "\n"
                                                    "test t done on thread #0\n"
                                                    "processed 0.0 B (0 iterations)\n"
                                                    "              mean time = nan ms \n"
                                                    "     error of mean time = 0 ms\n"
                                                    "            median time = 0 ms \n"
                                                    "                    max = -1.79769e+308 ms \n"
                                                    "                    min = 1.79769e+308 ms \n"
                                                    "               variance = 0 \n"
                                                    "     standard deviation = 0\n"
                                                    "         mean bandwidth = 0.0 B/s\n"
                                                    "error of mean bandwidth = nan %\n");
}

TEST(console_report, failed_test)
{
    // A failed test still prints its bytes (3000 B as 2.93 KiB) and iteration count, then only the
    // error line in place of its figures.
    EXPECT_EQ(console(result("t", 1, false, 3000, {1, 2, 3})), "\n"
                                                               "test t done on thread #1\n"
                                                               "processed 2.93 KiB (3 iterations)\n"
                                                               " ### test in error \n");
}

TEST(csv_output, header_and_rows)
{
    vlm::test::temp_dir dir;
    const std::string path = dir.path() + "/report.csv";
    {
        // Content already in the file must not survive: the report starts the file afresh.
        std::ofstream(path) << "old content that must go";
        bench::csv_output report(path);
        // Calls chain on what the report returns. Semicolons in a description turn into spaces so
        // that they cannot split a row. The expected iteration size is the bytes over the count:
        // 8192 / 2 = 4096, and 3001 / 3 gives 1000.
        report(result("a;b;c", 2, true, 8192, {1, 3}))(result("failed", 0, false, 3001, {1, 2, 3}));
        report(result("empty", 1, true, 0, {}));
        EXPECT_NO_THROW(report.close());
    }
    // Pins the header's length, so that a change to any column name fails here as well.
    EXPECT_EQ(header.size(), 145u);
    EXPECT_EQ(read_file(path), header + "2;a b c;2;4096;2;0;3;1;1;2.048e+06;33.3333\r\n"
                                        "0;failed;3;1000;0;0;0;0;0;0;0\r\n"
                                        "1;empty;0;0;nan;0;-1.79769e+308;1.79769e+308;0;0;nan\r\n");
}

// A report that cannot be opened or written drops its rows; close says why.
TEST(csv_output, unwritable_report_fails_at_close)
{
    vlm::test::temp_dir dir;
    struct row {
        std::string path;
        std::string reason;
    };
    // Each kind of failure: a missing parent directory, an empty name, a directory, and /dev/full,
    // where every write fails for lack of space.
    const row rows[] = {
        {dir.path() + "/missing/report.csv", "No such file or directory"},
        {"", "No such file or directory"},
        {dir.path(), "Is a directory"},
        {"/dev/full", "No space left on device"},
    };
    for (const auto &r : rows) {
        bench::csv_output report(r.path);
        report(result("t", 0, true, 10, {1, 2}));
        try {
            report.close();
            // Reaching this line means close returned although the report could not be written.
            ADD_FAILURE() << "closed: " << r.path;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "cannot write the report to \"" + r.path + "\": " + r.reason);
        }
    }
    // The failed report leaves no file behind under the missing directory.
    EXPECT_FALSE(std::ifstream(dir.path() + "/missing/report.csv").is_open());
}

} // namespace
