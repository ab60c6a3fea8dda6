#include <vlm/humanize_number.hpp>
#include <vlm/time_stamp_grammar.hpp>

#include <limits>
#include <ostream>
#include <string>

#include <ctime>

#include <gtest/gtest.h>

namespace {

using vlm::tools::calendar_fields;

struct stamp_case {
    unsigned long time_stamp;
    const char *text;
};

std::ostream &operator<<(std::ostream &out, const stamp_case &c) { return out << c.time_stamp; }

class humanize_timestamp : public testing::TestWithParam<stamp_case> {};

TEST_P(humanize_timestamp, prints_utc_fields)
{
    EXPECT_EQ(vlm::tools::humanize_timestamp(GetParam().time_stamp), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(stamps, humanize_timestamp,
                         testing::Values(stamp_case{0, "infinite"}, stamp_case{1, "1970.01.01-00.00.00.000 UTC"},
                                         stamp_case{1000000000123456UL, "2001.09.09-01.46.40.123 UTC"},
                                         // whole seconds, as the shell passes an expiry
                                         stamp_case{1000000000UL * 1000000, "2001.09.09-01.46.40.000 UTC"},
                                         stamp_case{1000000000999999UL, "2001.09.09-01.46.40.999 UTC"},
                                         stamp_case{1000000000001000UL, "2001.09.09-01.46.40.001 UTC"},
                                         stamp_case{1000000000000999UL, "2001.09.09-01.46.40.000 UTC"},
                                         stamp_case{951782400UL * 1000000, "2000.02.29-00.00.00.000 UTC"},
                                         // the year is shown whole, never cut to four digits
                                         stamp_case{253402300800UL * 1000000, "10000.01.01-00.00.00.000 UTC"},
                                         stamp_case{316516204800UL * 1000000, "12000.01.01-00.00.00.000 UTC"},
                                         stamp_case{9223372036854UL * 1000000, "294247.01.10-04.00.54.000 UTC"},
                                         // the earliest stamp, read as negative seconds, lies in a year BC
                                         stamp_case{1UL << 63, "-290308.12.21-19.59.06.775 UTC"}));

TEST(breakdown_timestamp, splits_into_utc_fields)
{
    EXPECT_EQ(vlm::tools::breakdown_timestamp(1000000000123456UL), (calendar_fields{2001, 9, 9, 1, 46, 40, 123}));
    EXPECT_EQ(vlm::tools::breakdown_timestamp(0), (calendar_fields{1970, 1, 1, 0, 0, 0, 0}));
}

// The fields are worked out without the C library; its conversion agrees,
// day after day, leap days and centuries included, on both sides of 1970.
TEST(breakdown_timestamp, agrees_with_the_c_library_on_every_day)
{
    const auto microseconds = [](long seconds) { return static_cast<unsigned long>(seconds) * 1000000UL; };
    const auto check = [&](long seconds) {
        std::tm utc{};
        const std::time_t time = seconds;
        ASSERT_NE(gmtime_r(&time, &utc), nullptr) << seconds;
        const auto widen = [](long field) { return static_cast<unsigned long>(field); };
        EXPECT_EQ(
            vlm::tools::breakdown_timestamp(microseconds(seconds)),
            (calendar_fields{widen(utc.tm_year + 1900L), widen(utc.tm_mon + 1), widen(utc.tm_mday), widen(utc.tm_hour),
                             widen(utc.tm_min), widen(utc.tm_sec), microseconds(seconds) % 1000000 / 1000}))
            << seconds;
    };
    // Every day from 1600 to 2400, at a time of day that changes.
    for (long seconds = -11676096000L; seconds < 13569465600L; seconds += 86400 + 37)
        check(seconds);
    for (const long seconds : {-1L, -86400L, -86401L, 951782400L /* 2000-02-29 */, 4107542400L /* 2100-03-01 */,
                               -62135596800L /* 0001-01-01 */, -62135596801L, 9223372036854L, -9223372036854L})
        check(seconds);
}

// 2^63 microseconds and above are negative seconds: days before 1970.
TEST(breakdown_timestamp, stamps_from_two_to_the_63_lie_before_1970)
{
    const unsigned long one_second_before_1970 = static_cast<unsigned long>(-1000000L);
    // The milliseconds come from the unsigned stamp: (2^64 - 1000000) % 1000000 is 551616.
    EXPECT_EQ(vlm::tools::breakdown_timestamp(one_second_before_1970),
              (calendar_fields{1969, 12, 31, 23, 59, 59, 551}));
    const auto earliest = vlm::tools::breakdown_timestamp(1UL << 63);
    EXPECT_LT(static_cast<long>(earliest[0]), 0); // a year BC, widened with its sign
    EXPECT_EQ(earliest[6], 775u);                 // 2^63 = 9223372036854775808
}

TEST(time_stamp_grammar, cuts_and_pads_every_field_to_its_width)
{
    struct grammar_case {
        calendar_fields fields;
        const char *text;
    };
    for (const auto &row : {grammar_case{{2001, 9, 9, 1, 46, 40, 123}, "2001.09.09-01.46.40.123"},
                            grammar_case{{7, 1, 2, 3, 4, 5, 6}, "0007.01.02-03.04.05.006"},
                            grammar_case{{123456, 123, 456, 789, 100, 999, 12345}, "1234.12.45-78.10.99.123"},
                            grammar_case{{~0UL, 0, 0, 0, 0, 0, 0}, "1844.00.00-00.00.00.000"}}) {
        char text[32];
        char *end = text;
        ASSERT_TRUE(boost::spirit::karma::generate(end, vlm::tools::time_stamp_grammar<char *>(), row.fields));
        EXPECT_EQ(std::string(text, end), row.text);
    }
}

TEST(humanize_number, prefixes_and_number_text)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        unsigned long value;
        const char *unit;
        double base;
        const char *text;
    } const rows[] = {
        {0, "B", 1024, "0.0 B"},
        {1023, "B", 1024, "1023.0 B"},
        {1024, "B", 1024, "1.0 KiB"},
        {1536, "B", 1024, "1.5 KiB"},
        {1048576, "B", 1024, "1.0 MiB"},
        {1500, "B", 1000, "1.5 KiB"}, // binary prefixes whatever the base
        {1025, "B", 1024, "1.001 KiB"},
        {1026, "B", 1024, "1.002 KiB"},
        {1075, "B/s", 1024, "1.05 KiB/s"},
        {2047, "B", 1024, "1.999 KiB"},
        {99999996, "B", 10000, "10000.0 KiB"}, // rounds up to the base without dividing again
        {18446744073709551615UL, "B", 1024, "16.0 EiB"},
        {123456, "B", 1000000, "1.235e05 B"}, // no division, scientific notation
        {99999, "B", 1000000, "99999.0 B"},
        {100000, "B", 1000000, "1.0e05 B"},
        {10000000000000000000UL, "B", 10, "1.0e11 YiB"}, // at most eight divisions
        {5, "", 1024, "5.0 "},
        {5, nullptr, 1024, "5.0 "},
        {5, "B", nan, "5.0 B"},     // a NaN base never divides
        {1, "B", 0.5, "256.0 YiB"}, // a base below 1 makes the value grow
        {1, "B", 1e-300, "inf YiB"},
        {5, "B", -2, "-2.5 KiB"}, // a negative base divides once
        {1, "B", 1, "1.0 YiB"},
        {5, "B", -1e9, "5.0e-72 YiB"}, // negative bases alternate the sign; tiny results are scientific
        // Bases of 1 or less that leave a result below 1e-308, or none at all:
        // each still gives a defined text.
        {5, "B", -1e40, "5.0e-320 YiB"},
        {3, "B", -1e300, "0.0 YiB"},
        {1, "B", 0, "inf YiB"},
        {1, "B", -0.0, "-inf KiB"},
        {3, "B", -4.9e-324, "-inf KiB"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vlm::tools::humanize_number(r.value, r.unit, r.base), r.text)
            << r.value << " " << (r.unit ? r.unit : "(null)") << " " << r.base;
}

TEST(humanize_number, accepts_units_up_to_25_characters)
{
    const std::string longest(25, 'u');
    EXPECT_EQ(vlm::tools::humanize_number(1024, longest.c_str(), 1024), "1.0 Ki" + longest);
    EXPECT_EQ(vlm::tools::humanize_number(1024, (longest + "u").c_str(), 1024), "");
}

} // namespace
