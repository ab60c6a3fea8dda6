#include "config/report_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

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

// The name must be that of the local time of the run, field by field: a
// month counted from 0 or a year off by 1900 would still look like a date.
TEST(report_name, default_is_the_local_time_now)
{
    const auto name_at = [](std::time_t when) {
        std::tm local{};
        localtime_r(&when, &local);
        char text[64];
        std::strftime(text, sizeof text, "report_%Y_%m_%d-%H_%M_%S.csv", &local);
        return std::string(text);
    };
    const std::time_t before = std::time(nullptr);
    const std::string name = bench::default_report_name();
    const std::time_t after = std::time(nullptr);
    // Zero-padded fields sort as the times do.
    EXPECT_GE(name, name_at(before));
    EXPECT_LE(name, name_at(after));
    EXPECT_THAT(name, ::testing::MatchesRegex("report_[0-9]{4}_[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9]{2}_[0-9]{2}\\.csv"));
}

} // namespace
