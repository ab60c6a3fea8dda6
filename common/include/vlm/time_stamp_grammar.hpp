// The generator of the fixed-width time-stamp text YYYY.MM.DD-HH.MM.SS.mmm
// (23 characters, no terminating NUL) from calendar fields. Kept apart from
// humanize_number.hpp because the generator is heavy to compile.
#pragma once

#include <vlm/humanize_number.hpp>

// GCC 12 mistakes Karma's counting of generated characters, which keeps the
// address of a local counter only while it is alive, for a dangling pointer.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <boost/spirit/include/karma.hpp>
#pragma GCC diagnostic pop
#else
#include <boost/spirit/include/karma.hpp>
#endif

namespace vlm::tools {

// Each field is written as decimal digits cut to its width (leading digits
// kept) and padded on the left with "0". Generation cannot fail. Build one
// per use; it is cheap and holds no state beyond its rule.
// Example:
//   char text[24]; char* end = text;
//   boost::spirit::karma::generate(end, time_stamp_grammar<char*>(), fields);
//   *end = '\0';
template <typename OutputIterator>
struct time_stamp_grammar : boost::spirit::karma::grammar<OutputIterator, calendar_fields()> {
    time_stamp_grammar() : time_stamp_grammar::base_type(start)
    {
        using boost::spirit::karma::maxwidth;
        using boost::spirit::karma::right_align;
        using boost::spirit::karma::ulong_;
        start = right_align(4, '0')[maxwidth(4)[ulong_]]
                << '.' << right_align(2, '0')[maxwidth(2)[ulong_]] << '.' << right_align(2, '0')[maxwidth(2)[ulong_]]
                << '-' << right_align(2, '0')[maxwidth(2)[ulong_]] << '.' << right_align(2, '0')[maxwidth(2)[ulong_]]
                << '.' << right_align(2, '0')[maxwidth(2)[ulong_]] << '.' << right_align(3, '0')[maxwidth(3)[ulong_]];
    }

    boost::spirit::karma::rule<OutputIterator, calendar_fields()> start;
};

} // namespace vlm::tools
