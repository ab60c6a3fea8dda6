// One memcached server reached through libmemcached's text protocol: the
// non-template part of a handle, which keeps libmemcached out of the
// handle's header. Not thread-safe: the handle serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

struct memcached_st;

namespace memcache::detail {

// A value as libmemcached returned it, freed with it.
class raw_value {
public:
    raw_value(char *data, std::size_t size) : data_(data), size_(size) {}
    const char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct release {
        void operator()(char *data) const;
    };
    std::unique_ptr<char, release> data_;
    std::size_t size_;
};

class connection {
public:
    // Registers the server; nothing is sent yet. Throws memcache::exception
    // when port is not a decimal number from 1 to 65535.
    connection(const std::string &host, const std::string &port);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // "host:port".
    const std::string &name() const { return name_; }

    // Opens the connection, waiting at most timeout for it; the same bound
    // holds for every later reconnection. Returns a clear code, or why it
    // failed: libmemcached's result, in the category "libmemcached".
    std::error_code connect(std::chrono::milliseconds timeout);

    // The memcached commands; each throws a memcache exception on failure.
    void add(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags);
    void replace(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags);
    void remove(const std::string &key, std::time_t hold_time);
    raw_value get(const std::string &key);

private:
    // Throws the exception for a libmemcached result, with the library's text.
    [[noreturn]] void fail(int result) const;
    // The library's description of the call's failure: its last error, or
    // the text of result.
    std::string error_text(int result) const;

    memcached_st *memc;
    std::string name_;
};

} // namespace memcache::detail
