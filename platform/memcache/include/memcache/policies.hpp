// The policies a memcache handle is built from: how it locks, how values
// travel, and how a key picks a server pool.
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace memcache::policies {

// Every call of a handle holds the handle's own Boost mutex, so one handle
// may be shared by threads.
struct boost_threading {
    using mutex = boost::mutex;
    using lock = boost::lock_guard<boost::mutex>;
};

// Values travel as their bytes, unchanged: any byte value, zero included.
struct binary_interchange {
    static std::string_view encode(const std::string &value) { return value; }
    // data may be null when size is 0.
    static void decode(const char *data, std::size_t size, std::string &value)
    {
        if (size == 0)
            value.clear();
        else
            value.assign(data, size);
    }
};

// The standard CRC-32 (zip, Ethernet) of the key's bytes.
// Example: default_hash::hash("123456789") == 0xCBF43926.
struct default_hash {
    static std::uint32_t hash(std::string_view key);
};

} // namespace memcache::policies
