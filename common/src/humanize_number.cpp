#include <vlm/humanize_number.hpp>

#include <vlm/time_stamp_grammar.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

namespace vlm::tools {
namespace {

// At least four digits; a year before 0 gets a minus sign.
std::string whole_year(long year)
{
    std::string digits = std::to_string(year < 0 ? -year : year);
    if (digits.size() < 4)
        digits.insert(0, 4 - digits.size(), '0');
    return year < 0 ? "-" + digits : digits;
}

// `x` times 10^power. Below 1e-308, where a base of 1 or less can bring a
// count, 10^power itself overflows: the power is then applied in two steps,
// so that the mantissa stays finite and its conversion to an integer defined.
double scale_up(double x, int power)
{
    const double scale = std::pow(10.0, power);
    if (std::isfinite(scale))
        return x * scale;
    constexpr int first_step = 300;
    return x * std::pow(10.0, power - first_step) * std::pow(10.0, first_step);
}

// A real number as Spirit Karma's default double_ generator writes it:
// "nan", "inf", or up to three rounded decimals with trailing zeros dropped
// (at least one digit after the "."), in scientific notation with an exponent
// of at least two digits from 100000 up and below 0.001.
std::string number_text(double x)
{
    if (std::isnan(x))
        return std::signbit(x) ? "-nan" : "nan";
    if (std::isinf(x))
        return std::signbit(x) ? "-inf" : "inf";
    const double magnitude = std::fabs(x);
    const bool scientific = magnitude >= 1e5 || (magnitude != 0 && magnitude < 1e-3);
    int exponent = 0;
    double mantissa = magnitude;
    if (scientific) {
        const double decimal_log = std::log10(magnitude);
        exponent = static_cast<int>(decimal_log > 0 ? std::floor(decimal_log) : -std::ceil(-decimal_log));
        mantissa = exponent > 0 ? magnitude / std::pow(10.0, exponent) : scale_up(magnitude, -exponent);
    }
    const double whole_part = std::floor(mantissa);
    auto thousandths = static_cast<unsigned>(std::floor((mantissa - whole_part) * 1000 + 0.5));
    auto whole = static_cast<unsigned long>(whole_part);
    if (thousandths >= 1000) {
        thousandths -= 1000;
        ++whole;
    }

    std::string text = x < 0 && (whole != 0 || thousandths != 0) ? "-" : "";
    text += std::to_string(whole) + ".";
    if (thousandths == 0) {
        text += "0";
    } else {
        const char digits[] = {static_cast<char>('0' + thousandths / 100),
                               static_cast<char>('0' + thousandths / 10 % 10),
                               static_cast<char>('0' + thousandths % 10)};
        const std::string_view fraction(digits, sizeof digits);
        text += fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    if (scientific) {
        char power[16];
        std::snprintf(power, sizeof power, "e%s%02d", exponent < 0 ? "-" : "", std::abs(exponent));
        text += power;
    }
    return text;
}

} // namespace

calendar_fields breakdown_timestamp(unsigned long time_stamp)
{
    // Worked out here rather than by gmtime_r, which takes the C library's
    // time-zone lock: a log sink runs this, and a child forked while the
    // flush thread held that lock would wait for it for ever.
    const std::int64_t seconds = static_cast<std::int64_t>(time_stamp) / 1000000;
    constexpr std::int64_t day_seconds = 86400;
    const std::int64_t days = seconds / day_seconds - (seconds % day_seconds < 0 ? 1 : 0);
    const std::int64_t of_day = seconds - days * day_seconds;
    // The proleptic Gregorian date of a day count, by eras of 400 years
    // (146097 days) counted from 0000-03-01, so that a leap day ends a year.
    const std::int64_t from_march_0000 = days + 719468;
    const std::int64_t era = (from_march_0000 >= 0 ? from_march_0000 : from_march_0000 - 146096) / 146097;
    const std::int64_t day_of_era = from_march_0000 - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const auto field = [](std::int64_t value) { return static_cast<unsigned long>(value); };
    return {field(year),
            field(month),
            field(day),
            field(of_day / 3600),
            field(of_day / 60 % 60),
            field(of_day % 60),
            (time_stamp % 1000000) / 1000};
}

std::string humanize_timestamp(unsigned long time_stamp)
{
    if (time_stamp == 0)
        return "infinite";
    const calendar_fields fields = breakdown_timestamp(time_stamp);
    char text[32];
    char *end = text;
    if (!boost::spirit::karma::generate(end, time_stamp_grammar<char *>() << " UTC", fields))
        return "invalid time";
    // The grammar cuts the year to four digits to keep log lines at a fixed
    // width; a date shown on its own must not lose any.
    return whole_year(static_cast<long>(fields[0])) + std::string(text + 4, end);
}

std::string humanize_number(unsigned long value, const char *unit, double base)
{
    static const char *const units[] = {" ", " Ki", " Mi", " Gi", " Ti", " Pi", " Ei", " Zi", " Yi"};
    constexpr std::size_t longest_unit = 25;
    if (!unit)
        unit = "";
    if (std::strlen(unit) > longest_unit)
        return {};
    auto x = static_cast<double>(value);
    std::size_t divisions = 0;
    while (x >= base && divisions < std::size(units) - 1) {
        x /= base;
        ++divisions;
    }
    return number_text(x) + units[divisions] + unit;
}

} // namespace vlm::tools
