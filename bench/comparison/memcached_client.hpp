// A memcached server as the store, through the memcache client (text
// protocol). put is memcached's add and update its replace, so each fails
// when the key is present, respectively absent: tests must write fresh keys.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

#include <memcache/handle.hpp>

#include <chrono>

namespace bench {

class memcached_client : public client {
public:
    // Registers config.daemon and connects within 500 ms. Never fails for an
    // unreachable server, port 0 included: the connection failure is recorded
    // and every operation then tries again and throws
    // memcache::no_available_servers while the server cannot be reached.
    // Each operation gives up after time_out (memcache::timed_out).
    explicit memcached_client(const config &settings, std::chrono::milliseconds time_out = std::chrono::seconds(10));

    // Failures are memcache exceptions: key_not_stored for put of a present
    // or update of an absent key, key_not_found for remove or get of an
    // absent key. Entries never expire and carry flags 0; get refuses a
    // value longer than expected_size (invalid_response_found) without
    // reading it.
    void put(const std::string &key, const std::string &value) override;
    void update(const std::string &key, const std::string &value) override;
    void remove(const std::string &key) override;
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override;

private:
    memcache::basic_handle<memcache::policies::boost_threading, memcache::policies::binary_interchange,
                           memcache::policies::default_hash>
        handle;
};

} // namespace bench
