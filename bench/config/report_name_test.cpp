#include "config/report_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(report_name, texts)
{
    struct row {
        bench::formatted_date date;
        const char *name;
    };
    const row rows[] = {
        {{2015, 3, 7, 9, 5, 1}, "report_2015_03_07-09_05_01.csv"},
        {{2026, 12, 31, 23, 59, 60}, "report_2026_12_31-23_59_60.csv"},
        {{7, 1, 1, 0, 0, 0}, "report_0007_01_01-00_00_00.csv"},
        {{12345, 100, 1, 123, 0, 0}, "report_12345_100_01-123_00_00.csv"}, // wider values in full
        // Cut at 48 characters.
        {{65535, 65535, 65535, 1234567890123, 1234567890123, 1}, "report_65535_65535_65535-1234567890123_123456789"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(bench::report_name(r.date), r.name);
}

TEST(report_name, default_is_the_local_time_now)
{
    EXPECT_THAT(
        bench::default_report_name(),
        ::testing::MatchesRegex("report_20[0-9][0-9]_[01][0-9]_[0-3][0-9]-[0-2][0-9]_[0-5][0-9]_[0-6][0-9]\\.csv"));
}

} // namespace
