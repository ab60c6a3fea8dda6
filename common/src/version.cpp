/*
 * Turns the build date text into a UTC time point and caches it for the process. read_field
 * consumes one separator followed by a signed integer, and it moves the cursor only on success.
 * parse_build_date skips a leading alphanumeric word, reads seven such fields, folds the zone into
 * the hour and converts the result with timegm. Any malformed or out-of-range text gives
 * not_a_date_time rather than an error. build_posix_utc_time parses once, behind a once flag, and
 * returns the cached value on every call.
 */
#include <vlm/version.hpp>

#include <cctype>
#include <climits>
#include <ctime>
#include <mutex>

#include <boost/date_time/posix_time/conversion.hpp>

#include "vlm_build_revision.hpp"

namespace vlm::version {

const char *const version_tag = VLM_VERSION_TAG;
const char *const build_date = VLM_BUILD_DATE;

namespace {

// Takes long long so that callers can range-check a wide result before narrowing it to int.
bool fits_int(long long value) { return value >= INT_MIN && value <= INT_MAX; }

// Reads `expected` followed by an optional sign and one or more digits whose
// value fits in an int; advances `text` past them.
bool read_field(const char *&text, char expected, int &value)
{
    // On any failure `text` is left where it was, because the cursor is only written once the
    // whole field has been read.
    if (*text != expected)
        return false;
    const char *p = text + 1;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        // No int has a magnitude above INT_MAX + 1 (that of INT_MIN), so the loop stops there and
        // a long digit run cannot overflow. "2147483648" survives this check and is rejected only
        // when unsigned, by fits_int below.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    const long long signed_value = negative ? -magnitude : magnitude;
    if (!fits_int(signed_value))
        return false;
    value = static_cast<int>(signed_value);
    text = p;
    return true;
}

} // namespace

namespace detail {

boost::posix_time::ptime parse_build_date(const char *text)
{
    const boost::posix_time::ptime invalid(boost::posix_time::not_a_date_time);
    const char *p = text;
    // The leading word needs at least one letter or digit, so text that starts with a space or '-'
    // fails here.
    if (!std::isalnum(static_cast<unsigned char>(*p)))
        return invalid;
    while (std::isalnum(static_cast<unsigned char>(*p)))
        ++p;
    int year, month, day, hour, minute, second, zone;
    if (!(read_field(p, ' ', year) && read_field(p, '-', month) && read_field(p, '-', day) &&
          read_field(p, ' ', hour) && read_field(p, ':', minute) && read_field(p, ':', second) &&
          read_field(p, ' ', zone)))
        return invalid;

    // Computed wide: fields at the ends of the int range must not overflow.
    const long long tm_year = static_cast<long long>(year) - 1900;
    const long long tm_mon = static_cast<long long>(month) - 1;
    // zone / 100 keeps the hours of the offset, with the sign: for -0700, 8 - (-7) gives hour 15.
    const long long tm_hour = static_cast<long long>(hour) - zone / 100;
    if (!fits_int(tm_year) || !fits_int(tm_mon) || !fits_int(tm_hour))
        return invalid;
    std::tm fields{};
    fields.tm_year = static_cast<int>(tm_year);
    fields.tm_mon = static_cast<int>(tm_mon);
    fields.tm_mday = day;
    fields.tm_hour = static_cast<int>(tm_hour);
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm normalises fields that are out of range. Hour 24 rolls into the next day (23:30 at
    // -0100 becomes 00:30), and hour -1 on 1970-01-01 gives -3600, which the check below rejects.
    const std::time_t seconds = timegm(&fields);
    // A time point ends with the year 9999; from_time_t would overflow past it.
    constexpr std::time_t last_second = 253402300799; // 9999-12-31 23:59:59
    if (seconds < 0 || seconds > last_second)
        return invalid;
    return boost::posix_time::from_time_t(seconds);
}

} // namespace detail

boost::posix_time::ptime build_posix_utc_time()
{
    static std::once_flag parsed;
    static boost::posix_time::ptime build_time(boost::posix_time::not_a_date_time);
    // build_date never changes, so every call after the first returns the same value, even when
    // several threads make the first call together.
    std::call_once(parsed, [] { build_time = detail::parse_build_date(build_date); });
    return build_time;
}

} // namespace vlm::version
