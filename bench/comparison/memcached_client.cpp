#include "comparison/memcached_client.hpp"

#include <algorithm>
#include <chrono>

namespace bench {

namespace {
constexpr std::chrono::milliseconds connect_timeout(500);
constexpr std::time_t never_expires = 0;
constexpr std::uint32_t no_flags = 0;
} // namespace

memcached_client::memcached_client(const config &settings, std::chrono::milliseconds time_out)
{
    handle.set_timeout(time_out);
    try {
        handle << memcache::server{settings.daemon.address().to_string(), std::to_string(settings.daemon.port())};
    } catch (const memcache::exception &) {
        // A server the component refuses to register (port 0) cannot be
        // reached either: like a server that is down, it fails every test,
        // here with no_available_servers, instead of the whole run.
    }
    handle.connect(connect_timeout);
}

void memcached_client::put(const std::string &key, const std::string &value)
{
    handle.add_raw(handle.pool_index(key), key, value, never_expires, no_flags);
}

void memcached_client::update(const std::string &key, const std::string &value)
{
    handle.replace_raw(handle.pool_index(key), key, value, never_expires, no_flags);
}

void memcached_client::remove(const std::string &key) { handle.delete_(handle.pool_index(key), key, 0); }

void memcached_client::get(const std::string &key, std::string &value, std::uint64_t expected_size)
{
    // A value longer than the one written cannot match it: its bytes are
    // not worth holding.
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, decltype(handle)::largest_value));
    handle.get_raw(handle.pool_index(key), key, value, most);
}

} // namespace bench
