#include <vlm/version.hpp>

#include <cctype>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(version, texts_have_their_fixed_forms)
{
    EXPECT_TRUE(std::regex_match(vlm::version::version_tag, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")))
        << vlm::version::version_tag;
    EXPECT_EQ(std::strlen(vlm::version::build_date), 33u) << vlm::version::build_date;
    EXPECT_TRUE(std::regex_match(
        vlm::version::build_date,
        std::regex(R"([0-9a-f]{7} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4})")))
        << vlm::version::build_date;
}

TEST(version, build_time_is_the_parsed_build_date_every_time)
{
    auto const first = vlm::version::build_posix_utc_time();
    EXPECT_FALSE(first.is_special());
    EXPECT_EQ(first, vlm::version::detail::parse_build_date(vlm::version::build_date));
    EXPECT_EQ(vlm::version::build_posix_utc_time(), first);
}

struct date_case
{
    char const* text;
    char const* utc;  // nullptr: not a date
};

std::ostream& operator<<(std::ostream& out, date_case const& c)
{
    return out << '"' << c.text << '"';
}

class parse_build_date : public testing::TestWithParam<date_case>
{
};

TEST_P(parse_build_date, gives_utc_or_not_a_date_time)
{
    auto const parsed = vlm::version::detail::parse_build_date(GetParam().text);
    if (GetParam().utc == nullptr)
        EXPECT_TRUE(parsed.is_not_a_date_time()) << parsed;
    else
        EXPECT_EQ(parsed, time_from_string(GetParam().utc));
}

INSTANTIATE_TEST_SUITE_P(
    texts, parse_build_date,
    testing::Values(date_case{"60033ea 2026-12-16 08:49:50 +0000", "2026-12-16 08:49:50"},
                    date_case{"60033ea 2026-12-16 08:49:50 +0200", "2026-12-16 06:49:50"},
                    date_case{"60033ea 2026-12-16 08:49:50 -0700", "2026-12-16 15:49:50"},
                    date_case{"60033ea 2026-12-16 08:49:50 +0530", "2026-12-16 03:49:50"},
                    date_case{"60033ea 2026-12-16 23:30:00 -0100", "2026-12-17 00:30:00"},
                    date_case{"r1 1970-01-01 00:00:00 +0000 and more", "1970-01-01 00:00:00"},
                    date_case{"0000000 1970-01-01 00:00:00 +0100", nullptr},  // before 1970
                    date_case{" 60033ea 2026-12-16 08:49:50 +0000", nullptr},
                    date_case{"-60033ea 2026-12-16 08:49:50 +0000", nullptr},
                    date_case{"60033ea  2026-12-16 08:49:50 +0000", nullptr},
                    date_case{"60033ea-2026-12-16 08:49:50 +0000", nullptr},
                    date_case{"60033ea 2026-12-16 08:49:50", nullptr},
                    date_case{"60033ea 2026-12-16T08:49:50 +0000", nullptr},
                    date_case{"60033ea 2026-12-16 08:49:50 +", nullptr},
                    date_case{"60033ea 2147483648-12-16 08:49:50 +0000", nullptr},
                    date_case{"60033ea -2147483648-12-16 08:49:50 +0000", nullptr},
                    date_case{"", nullptr}));

}  // namespace
