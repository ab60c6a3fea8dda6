// Time stamps and counts for display. A time stamp is a count of
// microseconds since 1970-01-01T00:00:00 UTC.
#pragma once

#include <array>
#include <string>

namespace vlm::tools {

// UTC calendar fields of a time stamp: year, month (1-12), day (1-31),
// hour, minute, second and milliseconds within the second.
using calendar_fields = std::array<unsigned long, 7>;

// Splits a time stamp into its UTC calendar fields. Stamps of 2^63 and above
// count as negative seconds (before 1970); a negative field is widened with
// its sign. Milliseconds are (stamp % 1000000) / 1000.
calendar_fields breakdown_timestamp(unsigned long time_stamp);

// "YYYY.MM.DD-HH.MM.SS.mmm UTC", e.g. 1000000000123456 gives
// "2001.09.09-01.46.40.123 UTC"; 0 means no time is set and gives "infinite".
// The year is shown whole and signed (12345.01.01-..., -0044.03.15-...);
// the other fields keep their widths.
std::string humanize_timestamp(unsigned long time_stamp);

// A count with a binary prefix and a unit: `value` is divided by `base` while
// it is at least `base`, at most 8 times, and written with up to three
// decimals (trailing zeros dropped, at least one kept) and the prefix of the
// number of divisions (none, Ki, Mi, Gi, Ti, Pi, Ei, Zi, Yi), whatever the
// base. A number of 100000 and above, or below 0.001 but not 0, is written in
// scientific notation. Examples, with base 1024 and unit "B": 1536 gives
// "1.5 KiB", 1023 gives "1023.0 B"; 123456 with base 1000000 gives
// "1.235e05 B". A unit longer than 25 characters gives the empty string; a
// null unit counts as empty.
std::string humanize_number(unsigned long value, const char *unit, double base);

} // namespace vlm::tools
