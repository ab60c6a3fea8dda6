/*
 * Checks humanize_number against tables of inputs and expected texts: byte counts as unsigned
 * long, bandwidths as double (including zero, tiny, huge, NaN and infinity), a base too large for
 * any division, and the 255-character cut. Each failing row reports its input.
 */
#include "comparison/humanize_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(humanize_number, byte_counts)
{
    struct row {
        unsigned long value;
        const char *text;
    };
    // 1025 / 1024 = 1.00097..., written with three decimals as 1.001; the largest unsigned long,
    // 2^64 - 1, divided six times by 1024 leaves about 16, hence 16.0 EiB.
    const row rows[] = {
        {0, "0.0 B"},         {1000, "1000.0 B"},
        {1023, "1023.0 B"},   {1024, "1.0 KiB"},
        {1025, "1.001 KiB"},  {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"}, {std::numeric_limits<unsigned long>::max(), "16.0 EiB"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(bench::humanize_number(r.value, "B", 1024.0), r.text) << r.value;
}

TEST(humanize_number, bandwidths)
{
    struct row {
        double value;
        const char *text;
    };
    // 0.0005 is below 0.001, so it is written in scientific notation; 1024^10 divided eight times
    // leaves 1048576, at least 100000, so it is scientific too.
    const row rows[] = {
        {0, "0.0 B/s"},
        {2048000, "1.953 MiB/s"},
        {0.0005, "5.0e-04 B/s"},
        {std::pow(1024.0, 9), "1024.0 YiB/s"}, // the scaling stops after eight divisions
        {std::pow(1024.0, 10), "1.049e06 YiB/s"},
        {std::numeric_limits<double>::quiet_NaN(), "nan B/s"},
        {std::numeric_limits<double>::infinity(), "inf YiB/s"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(bench::humanize_number(r.value, "B/s", 1024.0), r.text) << r.value;
}

TEST(humanize_number, scientific_without_division)
{
    // 123456 is below the base 1000000, so it is never divided, yet it is at least 100000 and is
    // therefore written in scientific notation.
    EXPECT_EQ(bench::humanize_number(123456ul, "B", 1000000.0), "1.235e05 B");
}

TEST(humanize_number, text_is_cut_at_255_characters)
{
    // The 300-character unit makes the text 304 characters, which is cut to 255.
    const std::string unit(300, 'u');
    const std::string text = bench::humanize_number(1ul, unit.c_str(), 1024.0);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(text.substr(0, 5), "1.0 u");
}

} // namespace
