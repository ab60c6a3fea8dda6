/*
 * Checks three things about the build constants. The version tag must be three dot-separated
 * decimal numbers, and the build date must have its fixed shape. The cached build time must be a
 * real time equal to a direct parse, and repeated calls must return the same value. A table of
 * texts then drives parse_build_date: each text gives either the stated UTC time or
 * not_a_date_time, covering zone arithmetic, the 1970 and 9999 bounds, int-range fields and
 * misplaced separators.
 */
#include <vlm/version.hpp>

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// True when `text` has the shape of `model`, where in the model "x" stands for
// a lower-case hexadecimal digit, "9" for a decimal digit, "+" for a sign and
// any other character for itself.
bool has_shape(const std::string &text, const std::string &model)
{
    // The model fixes the exact length as well, so a longer or shorter text fails.
    if (text.size() != model.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // The model character selects the test, and any character without a special meaning must
        // match literally.
        const bool fits = model[i] == 'x'   ? digit || (c >= 'a' && c <= 'f')
                          : model[i] == '9' ? digit
                          : model[i] == '+' ? c == '+' || c == '-'
                                            : c == model[i];
        if (!fits)
            return false;
    }
    return true;
}

TEST(version, texts_have_their_fixed_forms)
{
    const std::string tag = vlm::version::version_tag;
    const auto first_dot = tag.find('.');
    const auto second_dot = tag.find('.', first_dot + 1);
    // With no dot, first_dot + 1 wraps to 0 and the second find also gives npos, so both a tag
    // with no dots and a tag with one dot stop here. A fourth number stays inside the last piece,
    // where its '.' fails the digit check.
    ASSERT_NE(second_dot, std::string::npos) << tag;
    for (const auto &number :
         {tag.substr(0, first_dot), tag.substr(first_dot + 1, second_dot - first_dot - 1), tag.substr(second_dot + 1)})
        EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << tag;
    // The model means seven lower-case hex characters, a date, a time, then a sign and four zone
    // digits.
    EXPECT_TRUE(has_shape(vlm::version::build_date, "xxxxxxx 9999-99-99 99:99:99 +9999")) << vlm::version::build_date;
}

TEST(version, build_time_is_the_parsed_build_date_every_time)
{
    const auto first = vlm::version::build_posix_utc_time();
    // A special value would mean the build date did not parse.
    EXPECT_FALSE(first.is_special());
    EXPECT_EQ(first, vlm::version::detail::parse_build_date(vlm::version::build_date));
    // The second call checks that the cached value is returned unchanged.
    EXPECT_EQ(vlm::version::build_posix_utc_time(), first);
}

struct date_case {
    const char *text;
    const char *utc; // nullptr: not a date
};

// Prints a case as its quoted text, so a failing parameter shows which input it was.
std::ostream &operator<<(std::ostream &out, const date_case &c) { return out << '"' << c.text << '"'; }

class parse_build_date : public testing::TestWithParam<date_case> {};

TEST_P(parse_build_date, gives_utc_or_not_a_date_time)
{
    const auto parsed = vlm::version::detail::parse_build_date(GetParam().text);
    if (GetParam().utc == nullptr)
        EXPECT_TRUE(parsed.is_not_a_date_time()) << parsed;
    else
        EXPECT_EQ(parsed, time_from_string(GetParam().utc));
}

// The "r1" case shows that the leading word can be any length and that text after the zone is
// ignored. The +0530 case expects 03:49:50 because only zone / 100 is applied to the hour.
// 2147483647 as a year fits an int, but year - 1900 is then too far out to become a time point, so
// that case gives not_a_date_time.
INSTANTIATE_TEST_SUITE_P(texts, parse_build_date,
                         testing::Values(date_case{"60033ea 2026-12-16 08:49:50 +0000", "2026-12-16 08:49:50"},
                                         date_case{"60033ea 2026-12-16 08:49:50 +0200", "2026-12-16 06:49:50"},
                                         date_case{"60033ea 2026-12-16 08:49:50 -0700", "2026-12-16 15:49:50"},
                                         date_case{"60033ea 2026-12-16 08:49:50 +0530", "2026-12-16 03:49:50"},
                                         date_case{"60033ea 2026-12-16 23:30:00 -0100", "2026-12-17 00:30:00"},
                                         date_case{"r1 1970-01-01 00:00:00 +0000 and more", "1970-01-01 00:00:00"},
                                         date_case{"0000000 1970-01-01 00:00:00 +0100", nullptr}, // before 1970
                                         date_case{"0000000 9999-12-31 23:59:59 +0000", "9999-12-31 23:59:59"},
                                         // past the last year a time point holds
                                         date_case{"0000000 9999-12-31 23:59:59 -0100", nullptr},
                                         date_case{"0000000 2147483647-12-16 08:49:50 +0000", nullptr},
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

} // namespace
