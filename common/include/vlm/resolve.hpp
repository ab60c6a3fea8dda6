// Host name resolution for TCP endpoints.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vlm::network {

// Returns the endpoint of `host` (a numeric IPv6 or IPv4 address, or a name
// given to the system resolver for the address families this machine has
// configured; the first address wins) with `port` (host byte order).
// Always sets `error`: success; EINVAL (generic category) for an empty host;
// otherwise the resolver's error. On failure returns 0.0.0.0 port 0.
// Blocks while the system resolver works; shares no state between calls.
// Example: resolve("::1", 80, error) gives [::1]:80 and success.
boost::asio::ip::tcp::endpoint resolve(std::string host, unsigned short port, boost::system::error_code &error);

} // namespace vlm::network
