/*
 * Tests the endpoint and time conversions against fixed texts and values. Endpoint parsing runs as
 * two parameterized suites. Accepted texts must give the expected address and port. Rejected ones
 * must give invalid_argument and leave a preset endpoint unchanged. The time cases pin the UTC
 * text of whole seconds, the dropping of sub-second parts, the exceptions that special ptime
 * values raise, and the epoch returned for unreadable or out-of-range ISO texts.
 */
#include <vlm/stringify.hpp>

#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "test_hosts.hpp"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::system_clock;

// Copied into each endpoint before parsing, so a rejected text can be shown to leave the endpoint
// as it was.
const tcp::endpoint untouched(make_address("192.0.2.7"), 7);

struct endpoint_case {
    std::string text;
    const char *address;
    unsigned short port;
};

// Lets googletest name a failing case by its text, quoted so that leading and trailing spaces
// show.
std::ostream &operator<<(std::ostream &out, const endpoint_case &c) { return out << '"' << c.text << '"'; }

class from_string_accepts : public testing::TestWithParam<endpoint_case> {};

TEST_P(from_string_accepts, host_and_port)
{
    auto endpoint = untouched;
    const auto error = vlm::tools::from_string(GetParam().text, endpoint);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(endpoint, tcp::endpoint(make_address(GetParam().address), GetParam().port));
}

INSTANTIATE_TEST_SUITE_P(texts, from_string_accepts,
                         testing::Values(endpoint_case{"127.0.0.1:2836", "127.0.0.1", 2836},
                                         endpoint_case{"127.0.0.1:0", "127.0.0.1", 0},
                                         endpoint_case{"127.0.0.1:65535", "127.0.0.1", 65535},
                                         endpoint_case{"127.0.0.1:00080", "127.0.0.1", 80},
                                         endpoint_case{"127.0.0.1:2836/path", "127.0.0.1", 2836},
                                         endpoint_case{"127.0.0.1:2836 ", "127.0.0.1", 2836},
                                         endpoint_case{"127.0.0.1:80abc", "127.0.0.1", 80},
                                         endpoint_case{"10.0.0.1:1:2", "10.0.0.1", 1}));

class from_string_rejects : public testing::TestWithParam<std::string> {};

TEST_P(from_string_rejects, with_einval_and_keeps_the_endpoint)
{
    auto endpoint = untouched;
    const auto error = vlm::tools::from_string(GetParam(), endpoint);
    EXPECT_EQ(error, boost::system::errc::invalid_argument);
    EXPECT_EQ(error.category(), boost::system::generic_category());
    EXPECT_EQ(endpoint, untouched);
}

// These cover: a missing host or port, IPv6 forms (the first colon ends the host), and a port one
// past 65535 or far too long. Also a space before the digits, a host with bytes of 128 or more,
// and a NUL inside the host. The NUL case needs the explicit length 15 so that the std::string
// keeps it.
INSTANTIATE_TEST_SUITE_P(texts, from_string_rejects,
                         testing::Values("", "127.0.0.1", "127.0.0.1:", ":2836", "::1:2836", "[::1]:2836",
                                         "127.0.0.1:65536", "127.0.0.1:99999999999999999999", "127.0.0.1:x80",
                                         "127.0.0.1: 80", "h\xc3\xb6st:80", std::string("127.0.0.1\0.9:80", 15)));

TEST(from_string, resolves_host_names)
{
    tcp::endpoint endpoint;
    const auto error = vlm::tools::from_string("localhost:2836", endpoint);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(endpoint.address().is_loopback());
    EXPECT_EQ(endpoint.port(), 2836);
}

TEST(from_string, failed_resolution_gives_the_resolver_error_and_the_default_endpoint)
{
    auto endpoint = untouched;
    // Only the kind of error is checked: it comes from the resolver, not from the parser, and the
    // endpoint is reset to its default.
    const auto error = vlm::tools::from_string(vlm::testing_hosts::unresolvable + ":80", endpoint);
    EXPECT_TRUE(error);
    EXPECT_NE(error, boost::system::errc::invalid_argument);
    EXPECT_EQ(endpoint, tcp::endpoint());
}

TEST(to_string, writes_address_colon_port)
{
    EXPECT_EQ(vlm::tools::to_string(tcp::endpoint(make_address("10.0.0.1"), 80)), "10.0.0.1:80");
    // IPv6 addresses are written without brackets, so this text is one that from_string rejects.
    EXPECT_EQ(vlm::tools::to_string(tcp::endpoint(make_address("::1"), 2836)), "::1:2836");
    EXPECT_EQ(vlm::tools::to_string(tcp::endpoint()), "0.0.0.0:0");
}

system_clock::time_point from_nanoseconds(long long nanoseconds)
{
    return system_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

TEST(to_iso_extended_string_utc, writes_utc_date_and_time)
{
    EXPECT_EQ(vlm::tools::to_iso_extended_string_utc(1000000000L), "2001-09-09T01:46:40Z");
    EXPECT_EQ(vlm::tools::to_iso_extended_string_utc(0L), "1970-01-01T00:00:00Z");
    // A count just short of the next second still prints the same second, and so does the
    // fractional part of the ptime below.
    EXPECT_EQ(vlm::tools::to_iso_extended_string_utc(from_nanoseconds(1000000000999999999LL)), "2001-09-09T01:46:40Z");
    EXPECT_EQ(vlm::tools::to_iso_extended_string_utc(boost::posix_time::ptime(
                  boost::gregorian::date(2001, 9, 9), boost::posix_time::time_duration(1, 46, 40, 5))),
              "2001-09-09T01:46:40Z");
}

TEST(to_iso_extended_string_utc, seconds_beyond_the_calendar_give_an_empty_text)
{
    // The largest long gives an empty text rather than a wrong date.
    EXPECT_EQ(vlm::tools::to_iso_extended_string_utc(std::numeric_limits<long>::max()), "");
}

TEST(to_iso_extended_string_utc, special_ptime_values_throw)
{
    struct special_case {
        boost::posix_time::special_values value;
        const char *text;
    };
    // boost's to_tm throws std::out_of_range for each special value; the message tells the three
    // apart.
    for (const auto &special : {special_case{boost::posix_time::not_a_date_time, "not-a-date-time value"},
                                special_case{boost::posix_time::neg_infin, "-infinity date value"},
                                special_case{boost::posix_time::pos_infin, "+infinity date value"}}) {
        try {
            vlm::tools::to_iso_extended_string_utc(boost::posix_time::ptime(special.value));
            ADD_FAILURE() << special.text << " did not throw";
        } catch (const std::out_of_range &error) {
            EXPECT_EQ(std::string(error.what()), std::string("tm unable to handle ") + special.text);
        }
    }
}

struct iso_case {
    std::string text;
    long long seconds;
};

std::ostream &operator<<(std::ostream &out, const iso_case &c) { return out << '"' << c.text << '"'; }

class from_iso_extended_string_utc : public testing::TestWithParam<iso_case> {};

TEST_P(from_iso_extended_string_utc, reads_utc_seconds)
{
    EXPECT_EQ(vlm::tools::from_iso_extended_string_utc(GetParam().text),
              system_clock::time_point(std::chrono::seconds(GetParam().seconds)));
}

// Text after the seconds is ignored and the zone letter is optional. The 1677 case sits just
// inside the accepted range, while years 9999 and -1 fall outside it.
INSTANTIATE_TEST_SUITE_P(texts, from_iso_extended_string_utc,
                         testing::Values(iso_case{"2001-09-09T01:46:40Z", 1000000000},
                                         iso_case{"2001-09-09T01:46:40.5 and more", 1000000000},
                                         iso_case{"+2001-09-09T01:46:40", 1000000000},
                                         iso_case{"2000-13-01T00:00:00", 978307200}, // month 13: January 2001
                                         iso_case{"1969-12-31T23:59:59", -1},
                                         iso_case{"1677-09-22T00:00:00", -9223286400},
                                         // no match, or outside the clock's years 1677 to 2262: the epoch
                                         iso_case{"", 0}, iso_case{"2001-9-09T01:46:40", 0},
                                         iso_case{" 2001-09-09T01:46:40", 0}, iso_case{"2001-09-09 01:46:40", 0},
                                         iso_case{"2001-09-09T01:46", 0}, iso_case{"9999-12-31T23:59:59", 0},
                                         iso_case{"-0001-01-01T00:00:00", 0}));

TEST(to_simple_string, writes_local_time)
{
    // Pins the zone so that the local text matches the UTC seconds on any machine. The setting
    // stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(vlm::tools::to_simple_string(system_clock::time_point(std::chrono::seconds(1000000000))),
              "09-09-2001 01:46:40");
}

} // namespace
