/*
 * Builds the default report file name "report_YYYY_MM_DD-hh_mm_ss.csv" from the local time, with a
 * Spirit Karma grammar writing into a fixed buffer. default_report_name fills a formatted_date
 * from localtime_r, and report_name formats it, throwing std::runtime_error if either step fails.
 */
#include "config/report_name.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/karma.hpp>

#include <ctime>
#include <stdexcept>

// The field order here is the order the grammar prints them, so the two must change together.
BOOST_FUSION_ADAPT_STRUCT(bench::formatted_date, year, month, day, hours, minutes, seconds)

namespace bench {

namespace karma = boost::spirit::karma;

// 2015_03_07-09_05_01: every field right-aligned and zero-filled.
template <typename Output>
struct time_format_grammar : karma::grammar<Output, formatted_date()> {
    time_format_grammar() : time_format_grammar::base_type(date)
    {
        using karma::long_;
        using karma::right_align;
        using karma::ushort_;
        // right_align pads with zeros but never cuts, e.g. month 3 gives "03" and year 2015 stays
        // "2015".
        date = right_align(4, '0')[ushort_] << '_' << right_align(2, '0')[ushort_] << '_'
                                            << right_align(2, '0')[ushort_] << '-' << right_align(2, '0')[long_] << '_'
                                            << right_align(2, '0')[long_] << '_' << right_align(2, '0')[long_];
    }

    karma::rule<Output, formatted_date()> date;
};

std::string report_name(const formatted_date &date)
{
    // A usual name is 30 characters (7 + 19 + 4), well under the 48-character cap and the 64-byte
    // buffer.
    constexpr std::size_t max_length = 48;
    char buffer[64];
    char *end = buffer;
    const time_format_grammar<char *> grammar;
    if (!karma::generate(end, karma::maxwidth(max_length)[karma::lit("report_") << grammar << ".csv"], date))
        throw std::runtime_error("Internal error, could not generate the report file name.");
    // end points just past the last byte written; Karma writes no terminating NUL, so the length
    // comes from the two pointers.
    return std::string(buffer, end);
}

std::string default_report_name()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");
    formatted_date date;
    // tm_year counts from 1900 and tm_mon from 0, e.g. 115 and 2 give 2015 and 3.
    date.year = static_cast<unsigned short>(local.tm_year + 1900);
    date.month = static_cast<unsigned short>(local.tm_mon + 1);
    date.day = static_cast<unsigned short>(local.tm_mday);
    date.hours = local.tm_hour;
    date.minutes = local.tm_min;
    date.seconds = local.tm_sec;
    return report_name(date);
}

} // namespace bench
