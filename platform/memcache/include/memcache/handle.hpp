// A memcached client over the text protocol, built from three policies:
// threading (how calls are serialised), data interchange (how values
// travel) and hashing (which pool a key goes to). Every registered server
// forms a pool of its own, so a pool index is a server's position.
//
// Example:
//   memcache::handle h;
//   h << memcache::server{"127.0.0.1", "11211"};
//   h.connect(std::chrono::milliseconds(500));
//   h.add_raw(h.pool_index("k"), "k", "v", 0, 0);
//
// The handle speaks the protocol itself, over one connection per server:
// each request gives up after the operation time-out (10 s unless set),
// counted from its start to the last byte of its reply, and a get reads no
// value longer than the caller allows. A request after a failure, or after
// the server closed the connection, connects again.
#pragma once

#include "memcache/detail/connection.hpp"
#include "memcache/exceptions.hpp"
#include "memcache/policies.hpp"
#include "memcache/server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace memcache {

template <class threading_policy, class data_interchange_policy, class hash_policy>
class basic_handle {
public:
    basic_handle() = default;
    basic_handle(const basic_handle &) = delete;
    basic_handle &operator=(const basic_handle &) = delete;

    // Registers a server as a new pool; nothing is sent until connect().
    // Throws memcache::exception for a port that is not 1 to 65535.
    basic_handle &operator<<(const server &directive)
    {
        auto added = std::make_unique<detail::connection>(directive.host, directive.port);
        lock guard(mutex);
        added->set_timeout(operation_timeout);
        pools.push_back(pool{std::move(added), server_status{}});
        pools.back().status.name = pools.back().connection->name();
        return *this;
    }

    // The largest value a get reads unless told otherwise: the largest item
    // a memcached server can be set to hold (-I 1024m).
    static constexpr std::size_t largest_value = std::size_t{1} << 30;

    // Connects every registered server that is not connected yet, each
    // within timeout. A failure is recorded in that server's status, not
    // thrown: operations on it try again, each within the same timeout, and
    // fail with no_available_servers while it cannot be reached.
    void connect(std::chrono::milliseconds timeout)
    {
        lock guard(mutex);
        for (pool &each : pools) {
            if (each.status.connected)
                continue;
            each.status.error = each.connection->connect(timeout);
            each.status.connected = !each.status.error;
        }
    }

    // How long each request may take, on every server registered and to
    // come; a request past it fails with timed_out.
    void set_timeout(std::chrono::milliseconds timeout)
    {
        lock guard(mutex);
        operation_timeout = timeout;
        for (pool &each : pools)
            each.connection->set_timeout(timeout);
    }

    std::size_t pool_count() const
    {
        lock guard(mutex);
        return pools.size();
    }

    // The pool that key goes to: its hash modulo the number of pools.
    // Throws no_available_servers when no server is registered.
    std::size_t pool_index(std::string_view key) const
    {
        lock guard(mutex);
        if (pools.empty())
            throw no_available_servers();
        return hash_policy::hash(key) % pools.size();
    }

    // The registered servers, in pool order.
    std::vector<server_status> servers() const
    {
        lock guard(mutex);
        std::vector<server_status> result;
        result.reserve(pools.size());
        for (const pool &each : pools)
            result.push_back(each.status);
        return result;
    }

    // Stores the entry only when key is absent; key_not_stored otherwise.
    void add_raw(std::size_t index, const std::string &key, const std::string &value, std::time_t expiry,
                 std::uint32_t flags)
    {
        lock guard(mutex);
        at(index).add(key, data_interchange_policy::encode(value), expiry, flags);
    }

    // Stores the entry only when key is present; key_not_stored otherwise.
    void replace_raw(std::size_t index, const std::string &key, const std::string &value, std::time_t expiry,
                     std::uint32_t flags)
    {
        lock guard(mutex);
        at(index).replace(key, data_interchange_policy::encode(value), expiry, flags);
    }

    // Deletes the entry; key_not_found when it is absent. Servers since
    // memcached 1.4 accept only a hold time of 0.
    void delete_(std::size_t index, const std::string &key, std::time_t hold_time)
    {
        lock guard(mutex);
        at(index).remove(key, hold_time);
    }

    // Replaces value's content with the entry's data; key_not_found when it
    // is absent; malformed_data, server_error or invalid_response_found, with
    // what the server said, when it answers with an error, a line that is no
    // reply to a get, or a value of more than most bytes.
    void get_raw(std::size_t index, const std::string &key, std::string &value, std::size_t most = largest_value)
    {
        lock guard(mutex);
        const std::string_view data = at(index).get(key, most);
        data_interchange_policy::decode(data.data(), data.size(), value);
    }

private:
    using lock = typename threading_policy::lock;

    struct pool {
        std::unique_ptr<detail::connection> connection;
        server_status status;
    };

    detail::connection &at(std::size_t index)
    {
        if (index >= pools.size())
            throw offset_out_of_bounds();
        return *pools[index].connection;
    }

    mutable typename threading_policy::mutex mutex;
    std::vector<pool> pools;
    std::chrono::milliseconds operation_timeout{10000};
};

using handle = basic_handle<policies::boost_threading, policies::binary_interchange, policies::default_hash>;

} // namespace memcache
