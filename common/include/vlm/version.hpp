// The version record of this build: the release text and the source revision
// with its commit time, both fixed when the program is built.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

namespace vlm::version {

// Release number, "major.minor.patch", e.g. "0.1.0".
extern const char *const version_tag;

// Source revision and commit time, 33 characters:
// "<7 hex digits> YYYY-MM-DD HH:MM:SS +hhmm", e.g. "60033ea 2026-12-16 08:49:50 +0000".
extern const char *const build_date;

// The commit time of build_date in UTC, or not-a-date-time when build_date
// cannot be read. Parsed once per process; safe from any thread.
boost::posix_time::ptime build_posix_utc_time();

namespace detail {

// Reads a build date text: alphanumeric revision, " ", then signed integers
// year-month-day hour:minute:second and a zone offset written hhmm; text after
// the offset is ignored. Only whole hours of the offset are applied (+0530
// counts as +5 hours). A text that does not match, or a time before 1970 or
// after 9999, gives not-a-date-time.
boost::posix_time::ptime parse_build_date(const char *text);

} // namespace detail
} // namespace vlm::version
