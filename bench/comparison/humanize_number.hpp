// Byte counts and bandwidths as short texts with a binary prefix and a unit:
// humanize_number(1536ul, "B", 1024.0) == "1.5 KiB".
#pragma once

#include <string>

namespace bench {

// Divides value by base while it is at least base, at most eight times
// (" Ki" to " Yi"), then writes it with at most three decimals (fixed
// notation from 0.001 to below 100000, scientific otherwise), the prefix and
// the unit. At most 255 characters; empty if the number cannot be written.
// Instantiated for unsigned long (byte counts) and double (bandwidths).
// Example: humanize_number(2048000.0, "B/s", 1024.0) == "1.953 MiB/s"
template <typename T>
std::string humanize_number(T value, const char *unit, double base);

} // namespace bench
