/*
 * Scales a number down by a base until it is below that base or the largest prefix is reached,
 * prints it with Karma, then appends the prefix and unit; only two value types are instantiated.
 */
#include "comparison/humanize_number.hpp"

#include <boost/spirit/include/karma.hpp>

#include <iterator>

namespace bench {

template <typename T>
std::string humanize_number(T value, const char *unit, double base)
{
    static const char *const units[] = {" ", " Ki", " Mi", " Gi", " Ti", " Pi", " Ei", " Zi", " Yi"};
    constexpr std::size_t max_length = 255;
    constexpr std::size_t last_unit = sizeof units / sizeof units[0] - 1;

    auto x = static_cast<double>(value);
    std::size_t i = 0;
    // With base 1024, a value of 1536 is divided once, leaving x at 1.5 with prefix " Ki".
    while (x >= base && i < last_unit) {
        x /= base;
        ++i;
    }

    std::string text;
    // If Karma fails to generate the number, the result is an empty string.
    if (!boost::spirit::karma::generate(std::back_inserter(text), boost::spirit::karma::double_, x))
        return {};
    text += units[i];
    text += unit;
    if (text.size() > max_length)
        text.resize(max_length);
    return text;
}

template std::string humanize_number<unsigned long>(unsigned long, const char *, double);
template std::string humanize_number<double>(double, const char *, double);

} // namespace bench
