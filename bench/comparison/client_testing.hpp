// Test support for the store clients.
#pragma once

#include "config/config.hpp"

namespace bench::testing {

// A configuration whose store listens on 127.0.0.1:port.
inline config loopback(int port) {
    config settings;
    settings.daemon = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    return settings;
}

} // namespace bench::testing
