// The default name of the report file, made from the local date and time:
// "report_2015_03_07-09_05_01.csv" for 7 March 2015 at 09:05:01.
#pragma once

#include <string>

namespace bench {

// A local date and time; month 1 to 12.
struct formatted_date {
    unsigned short year = 0;
    unsigned short month = 0;
    unsigned short day = 0;
    long hours = 0;
    long minutes = 0;
    long seconds = 0;
};

// "report_", the year in 4 digits, "_", month, "_", day, "-", hours, "_",
// minutes, "_", seconds (2 digits each, zero-filled, wider values in full),
// ".csv"; at most 48 characters. Throws std::runtime_error when the text
// cannot be generated.
std::string report_name(const formatted_date &date);

// report_name of the current local time. Throws std::runtime_error when the
// local time is not available.
std::string default_report_name();

} // namespace bench
