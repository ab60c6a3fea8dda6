// Time stamps for display. A time stamp is a count of microseconds since
// 1970-01-01T00:00:00 UTC.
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

} // namespace vlm::tools
