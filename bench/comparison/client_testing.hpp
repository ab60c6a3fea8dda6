// Test support for the store clients.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

#include <cstdint>
#include <string>

namespace bench::testing {

// A configuration whose store listens on 127.0.0.1:port.
inline config loopback(int port)
{
    config settings;
    settings.daemon = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    return settings;
}

// The value of key, read into a string that holds other bytes before, as
// the tests' reused buffers do.
inline std::string read(client &store, const std::string &key, std::uint64_t expected_size)
{
    std::string value = "bytes left over from an earlier read";
    store.get(key, value, expected_size);
    return value;
}

} // namespace bench::testing
