// Conversions between values and their texts: TCP endpoints written
// host:port, and points in time as ISO 8601 extended (UTC) or simple (local)
// texts.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/system/error_code.hpp>

namespace vlm::tools {

// Parses "host:port" and resolves the host (vlm::network::resolve). The host is
// one or more 7-bit characters other than ":" and NUL, so an IPv6 literal
// cannot be written; the port is decimal, 0 to 65535, leading zeros allowed;
// text after the port is ignored ("127.0.0.1:2836/x" is 127.0.0.1 port 2836).
// A text that does not match gives EINVAL (generic category) and leaves
// `endpoint` unchanged. Otherwise `endpoint` receives what resolve produced,
// 0.0.0.0 port 0 when resolution failed, and resolve's error is returned.
boost::system::error_code from_string(const std::string &text, boost::asio::ip::tcp::endpoint &endpoint);

// Address text, ":", decimal port: "10.0.0.1:80", "::1:2836" (no brackets).
std::string to_string(const boost::asio::ip::tcp::endpoint &endpoint);

// UTC text YYYY-MM-DDTHH:MM:SSZ, e.g. to_iso_extended_string_utc(1000000000L)
// is "2001-09-09T01:46:40Z". Empty when the seconds have no calendar date.
std::string to_iso_extended_string_utc(long seconds_since_epoch);

// As above; the fraction of a second is dropped (truncated toward zero).
std::string to_iso_extended_string_utc(const std::chrono::system_clock::time_point &time);

// As above; throws std::out_of_range ("tm unable to handle ...") for the
// special values not-a-date-time, -infinity and +infinity.
std::string to_iso_extended_string_utc(const boost::posix_time::ptime &time);

// Reads YYYY-MM-DDTHH:MM:SS (optional leading "+" or "-" on the year, exactly
// four year digits and two for every other field) as UTC; whatever follows the
// seconds is ignored, out-of-range fields are normalised (month 13 is January
// of the next year). A text that does not match, and a time outside the
// range of the clock, give the epoch.
std::chrono::system_clock::time_point from_iso_extended_string_utc(const std::string &text);

// Local time text MM-DD-YYYY HH:MM:SS, e.g. "09-09-2001 01:46:40" in UTC.
std::string to_simple_string(const std::chrono::system_clock::time_point &time);

} // namespace vlm::tools
