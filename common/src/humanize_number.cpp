#include <vlm/humanize_number.hpp>

#include <vlm/time_stamp_grammar.hpp>

#include <cstdint>
#include <ctime>

namespace vlm::tools {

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
    char text[32];
    char *end = text;
    if (!boost::spirit::karma::generate(end, time_stamp_grammar<char *>() << " UTC", breakdown_timestamp(time_stamp)))
        return "invalid time";
    return std::string(text, end);
}

} // namespace vlm::tools
