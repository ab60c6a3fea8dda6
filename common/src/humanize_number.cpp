#include <vlm/humanize_number.hpp>

#include <vlm/time_stamp_grammar.hpp>

#include <cstdint>
#include <ctime>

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

} // namespace

calendar_fields breakdown_timestamp(unsigned long time_stamp)
{
    std::time_t const seconds = static_cast<std::int64_t>(time_stamp) / 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    auto const widen = [](int field) { return static_cast<unsigned long>(static_cast<long>(field)); };
    return {widen(utc.tm_year + 1900), widen(utc.tm_mon + 1), widen(utc.tm_mday),           widen(utc.tm_hour),
            widen(utc.tm_min),         widen(utc.tm_sec),     (time_stamp % 1000000) / 1000};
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

} // namespace vlm::tools
