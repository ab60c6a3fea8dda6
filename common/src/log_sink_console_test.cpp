/*
 * Checks the console header for each level, for thread ids of several widths, and at the first and
 * last millisecond of a day. It also checks that send writes the header, the whole text and one
 * line break to stdout.
 */
#include <vlm/log_sink_console.hpp>

#include "log_test_support.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_packet;

using vlm::log::test::make_record;
using vlm::log::test::sample_time;

std::string header_of(const log_packet &record)
{
    char header[vlm::log::log_sink_console::log_max_line_length];
    return std::string(header, vlm::log::format_console_header(record, header));
}

TEST(format_console_header, writes_the_time_and_centres_thread_and_level)
{
    struct header_case {
        std::uint64_t time;
        int level;
        std::uint32_t thread_id;
        std::string header;
    };
    for (const auto &row : {
             // With 4242 the id column holds 10 - (4 + 10) / 2 = 3 spaces, the digits and 3
             // spaces, and "info" gets 4 spaces on each side of its 12 columns. 86399999999
             // microseconds shows 23:59:59.999, so the milliseconds are cut, not rounded.
             header_case{sample_time, 2, 4242, "01:46:40.123   4242       info    "},
             header_case{sample_time, 0, 4242, "01:46:40.123   4242     detailed  "},
             header_case{sample_time, 1, 4242, "01:46:40.123   4242       debug   "},
             header_case{sample_time, 3, 4242, "01:46:40.123   4242      warning  "},
             header_case{sample_time, 4, 4242, "01:46:40.123   4242       error   "},
             header_case{sample_time, 5, 4242, "01:46:40.123   4242       panic   "},
             header_case{sample_time, 7, 4242, "01:46:40.123   4242      unknown  "},
             header_case{sample_time, -1, 4242, "01:46:40.123   4242      unknown  "},
             header_case{sample_time, 2, 12345, "01:46:40.123   12345      info    "},
             header_case{sample_time, 2, 4294967295u, "01:46:40.1234294967295    info    "},
             header_case{sample_time, 2, 7, "01:46:40.123     7        info    "},
             header_case{0, 2, 1, "00:00:00.000     1        info    "},
             header_case{86399999999, 2, 1, "23:59:59.999     1        info    "},
         }) {
        EXPECT_EQ(header_of(make_record(row.time, row.level, row.thread_id, "")), row.header)
            << row.level << " " << row.thread_id;
        // Each row is 34 characters: 12 for the time, 10 for the id and 12 for the level. The
        // 10-digit id fills its column exactly.
        EXPECT_EQ(row.header.size(), 34u);
    }
}

// The whole text goes out, NUL characters included, then one line break.
TEST(log_sink_console, writes_header_every_text_character_and_a_line_break)
{
    // The console does not cut the text: a 1023-character text is written whole, as is an empty
    // one.
    for (const auto &text : {std::string("plain"), std::string("inner\0NUL", 9), std::string(1000, 'x'),
                             std::string(1023, 'y'), std::string()}) {
        const auto record = make_record(sample_time, 2, 4242, text);
        vlm::log::test::captured_stdout console;
        vlm::log::log_sink_console().send(&record);
        EXPECT_EQ(console.text(), header_of(record) + text + "\n") << text.size();
    }
}

} // namespace
