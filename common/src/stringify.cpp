/*
 * Converts TCP endpoints to and from "host:port" text, and time points to and from calendar text.
 * Parsing walks the text by hand, with small readers that advance a shared pointer. A malformed
 * text ends early with a fixed result: invalid_argument for endpoints, the epoch for times. Every
 * formatter reduces its input to whole seconds or a std::tm and prints through one bounded buffer.
 * A failed calendar conversion or a result that does not fit gives an empty text.
 */
#include <vlm/stringify.hpp>

#include <vlm/resolve.hpp>

#include <cstdio>
#include <limits>

#include <boost/date_time/posix_time/conversion.hpp>

namespace vlm::tools {

namespace {

constexpr long nanoseconds_per_second = 1000000000L;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` decimal digits.
bool read_digits(const char *&p, int count, int &value)
{
    value = 0;
    // On failure p is left at the first non-digit; callers do not reuse it. The NUL ending a
    // c_str() text is not a digit, so a short text stops here without reading past its end.
    for (int i = 0; i < count; ++i, ++p) {
        if (!is_digit(*p))
            return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

bool read_char(const char *&p, char expected)
{
    if (*p != expected)
        return false;
    ++p;
    return true;
}

// duration_cast truncates toward zero, so fractions are dropped: 1000000000.999999999 s gives
// 1000000000.
long seconds_of(const std::chrono::system_clock::time_point &time)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// Prints calendar fields into a short text; empty if they do not fit.
template <typename... Fields>
std::string print_fields(const char *format, Fields... fields)
{
    char text[32];
    const int length = std::snprintf(text, sizeof text, format, fields...);
    // snprintf returns the length it wanted, so 32 or more means the text was cut; that gives an
    // empty text, never a truncated date.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof text)
        return {};
    return std::string(text, static_cast<std::size_t>(length));
}

// Wide, so that the largest tm_year still gives its calendar year.
long long year_of(const std::tm &fields) { return static_cast<long long>(fields.tm_year) + 1900; }

std::string to_iso_extended_string_utc(const std::tm &fields)
{
    return print_fields("%04lld-%02d-%02dT%02d:%02d:%02dZ", year_of(fields), fields.tm_mon + 1, fields.tm_mday,
                        fields.tm_hour, fields.tm_min, fields.tm_sec);
}

} // namespace

boost::system::error_code from_string(const std::string &text, boost::asio::ip::tcp::endpoint &endpoint)
{
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);

    // A NUL ends the host here rather than later inside the address and name
    // look-ups, which would otherwise quietly read a shorter host.
    std::size_t host_end = 0;
    // Only a colon lets parsing go on: a NUL or a byte of 128 or more rejects the text. With
    // "::1:2836" the host is empty, and with "[::1]:2836" the port starts with ':', so both are
    // rejected.
    while (host_end < text.size() && text[host_end] != ':' && text[host_end] != '\0' &&
           static_cast<unsigned char>(text[host_end]) < 128)
        ++host_end;
    if (host_end == 0 || host_end == text.size() || text[host_end] != ':')
        return invalid;

    std::size_t digit = host_end + 1;
    if (digit == text.size() || !is_digit(text[digit]))
        return invalid;
    unsigned long port = 0;
    // Digits are read up to the first non-digit, and the rest is ignored: "80abc" gives 80. The
    // check after each digit keeps port at most 65535 before the next multiply, so twenty nines
    // are rejected at the fifth digit without overflow.
    for (; digit < text.size() && is_digit(text[digit]); ++digit) {
        port = port * 10 + static_cast<unsigned long>(text[digit] - '0');
        if (port > std::numeric_limits<unsigned short>::max())
            return invalid;
    }

    boost::system::error_code error;
    // The endpoint is written only after the text parses; on a resolver failure it takes whatever
    // resolve returns.
    endpoint = vlm::network::resolve(text.substr(0, host_end), static_cast<unsigned short>(port), error);
    return error;
}

std::string to_string(const boost::asio::ip::tcp::endpoint &endpoint)
{
    return endpoint.address().to_string() + ':' + std::to_string(endpoint.port());
}

std::string to_iso_extended_string_utc(long seconds_since_epoch)
{
    const std::time_t seconds = seconds_since_epoch;
    std::tm fields{};
    // Fails when the seconds have no year that fits tm_year; the caller then gets an empty text.
    if (gmtime_r(&seconds, &fields) == nullptr)
        return {};
    return to_iso_extended_string_utc(fields);
}

std::string to_iso_extended_string_utc(const std::chrono::system_clock::time_point &time)
{
    return to_iso_extended_string_utc(seconds_of(time));
}

std::string to_iso_extended_string_utc(const boost::posix_time::ptime &time)
{
    return to_iso_extended_string_utc(boost::posix_time::to_tm(time));
}

std::chrono::system_clock::time_point from_iso_extended_string_utc(const std::string &text)
{
    const std::chrono::system_clock::time_point epoch{};
    const char *p = text.c_str();
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    int year, month, day, hour, minute, second;
    // The first mismatch gives the epoch. Anything after the seconds, such as a fraction or a 'Z',
    // is ignored, and the fields are not range-checked.
    if (!(read_digits(p, 4, year) && read_char(p, '-') && read_digits(p, 2, month) && read_char(p, '-') &&
          read_digits(p, 2, day) && read_char(p, 'T') && read_digits(p, 2, hour) && read_char(p, ':') &&
          read_digits(p, 2, minute) && read_char(p, ':') && read_digits(p, 2, second)))
        return epoch;

    std::tm fields{};
    fields.tm_year = (negative ? -year : year) - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm normalizes out-of-range fields rather than rejecting them, carrying an excess month
    // into the year.
    const std::time_t seconds = timegm(&fields);
    // Nanosecond time points reach only the years 1677 to 2262.
    constexpr auto limit = std::numeric_limits<std::chrono::system_clock::rep>::max() / nanoseconds_per_second;
    if (seconds > limit || seconds < -limit)
        return epoch;
    return epoch + std::chrono::seconds(seconds);
}

std::string to_simple_string(const std::chrono::system_clock::time_point &time)
{
    const std::time_t seconds = seconds_of(time);
    std::tm fields{};
    if (localtime_r(&seconds, &fields) == nullptr)
        return {};
    // This one is local time, month first, with no zone marker.
    return print_fields("%02d-%02d-%04lld %02d:%02d:%02d", fields.tm_mon + 1, fields.tm_mday, year_of(fields),
                        fields.tm_hour, fields.tm_min, fields.tm_sec);
}

} // namespace vlm::tools
