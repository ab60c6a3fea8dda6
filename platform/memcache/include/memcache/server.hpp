// The server directive: streamed into a handle, it registers one memcached
// server as a pool of its own.
// Example: handle << memcache::server{"127.0.0.1", "11211"};
#pragma once

#include <string>
#include <system_error>

namespace memcache {

struct server {
    std::string host; // a host name or a numeric address
    std::string port; // decimal, 1 to 65535
};

// What a handle knows of one registered server.
struct server_status {
    std::string name; // "host:port"
    bool connected = false;
    // As connect() found the server: why its connection failed (a system
    // error code, std::errc::timed_out past the time-out); clear when it
    // succeeded or none was made yet. Later requests connect again by
    // themselves without changing it.
    std::error_code error;
};

} // namespace memcache
