#include "memcache/detail/connection.hpp"

#include "memcache/exceptions.hpp"

#include <libmemcached/memcached.h>

#include <charconv>
#include <cstdlib>
#include <new>

namespace memcache::detail {

namespace {

// libmemcached's result codes, as a connection failure is recorded.
class result_category : public std::error_category {
public:
    const char *name() const noexcept override { return "libmemcached"; }
    std::string message(int value) const override
    {
        return memcached_strerror(nullptr, static_cast<memcached_return_t>(value));
    }
};

const std::error_category &results()
{
    static const result_category category;
    return category;
}

// libmemcached would take port 0 for its default port and so talk to
// another server than the one named: refuse it with the other bad texts.
in_port_t parse_port(const std::string &text)
{
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value == 0 || value > 65535)
        throw exception("invalid memcached server port: \"" + text + "\"");
    return static_cast<in_port_t>(value);
}

void set(memcached_st *memc, memcached_behavior_t behavior, std::uint64_t value)
{
    if (memcached_failed(memcached_behavior_set(memc, behavior, value)))
        throw exception("cannot configure the memcached client");
}

bool is_connection_failure(memcached_return_t result)
{
    switch (result) {
    case MEMCACHED_HOST_LOOKUP_FAILURE:
    case MEMCACHED_CONNECTION_FAILURE:
    case MEMCACHED_WRITE_FAILURE:
    case MEMCACHED_READ_FAILURE:
    case MEMCACHED_UNKNOWN_READ_FAILURE:
    case MEMCACHED_PARTIAL_READ:
    case MEMCACHED_ERRNO:
    case MEMCACHED_TIMEOUT:
    case MEMCACHED_NO_SERVERS:
    case MEMCACHED_SERVER_MARKED_DEAD:
    case MEMCACHED_SERVER_TEMPORARILY_DISABLED:
        return true;
    default:
        return false;
    }
}

} // namespace

void raw_value::release::operator()(char *data) const { std::free(data); }

connection::connection(const std::string &host, const std::string &port) : memc(nullptr), name_(host + ":" + port)
{
    const in_port_t number = parse_port(port);
    memc = memcached_create(nullptr);
    if (memc == nullptr)
        throw std::bad_alloc();
    try {
        // Non-blocking sockets, so that the connect time-out applies.
        set(memc, MEMCACHED_BEHAVIOR_NO_BLOCK, 1);
        // One small request at a time: do not let Nagle hold it back.
        set(memc, MEMCACHED_BEHAVIOR_TCP_NODELAY, 1);
        // The text protocol ends a key at a space or line end: a key holding
        // one would split the command, so such keys are refused instead.
        set(memc, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
        if (memcached_failed(memcached_server_add(memc, host.c_str(), number)))
            throw exception("cannot register memcached server " + name_);
    } catch (...) {
        memcached_free(memc);
        throw;
    }
}

connection::~connection() { memcached_free(memc); }

std::error_code connection::connect(std::chrono::milliseconds timeout)
{
    set(memc, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, static_cast<std::uint64_t>(timeout.count()));
    // libmemcached connects on first use; the version request is the
    // lightest one that proves the server answers.
    if (memcached_success(memcached_version(memc)))
        return {};
    // The call itself only says "some errors"; the last error is the server's.
    return {static_cast<int>(memcached_last_error(memc)), results()};
}

void connection::fail(int code) const
{
    const auto result = static_cast<memcached_return_t>(code);
    switch (result) {
    case MEMCACHED_NOTFOUND:
        throw key_not_found();
    case MEMCACHED_NOTSTORED:
    case MEMCACHED_DATA_EXISTS:
        throw key_not_stored();
    case MEMCACHED_E2BIG:
        throw key_not_stored("value too large for the server");
    case MEMCACHED_BAD_KEY_PROVIDED:
    case MEMCACHED_NO_KEY_PROVIDED:
    case MEMCACHED_KEY_TOO_BIG:
        throw invalid_key();
    case MEMCACHED_CLIENT_ERROR:
        throw malformed_data();
    case MEMCACHED_MEMORY_ALLOCATION_FAILURE:
        throw std::bad_alloc();
    default:
        if (is_connection_failure(result))
            throw no_available_servers(name_);
        throw invalid_response_found(memcached_strerror(memc, result));
    }
}

void connection::add(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags)
{
    const memcached_return_t result =
        memcached_add(memc, key.data(), key.size(), data.data(), data.size(), expiry, flags);
    if (!memcached_success(result))
        fail(result);
}

void connection::replace(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags)
{
    const memcached_return_t result =
        memcached_replace(memc, key.data(), key.size(), data.data(), data.size(), expiry, flags);
    if (!memcached_success(result))
        fail(result);
}

void connection::remove(const std::string &key, std::time_t hold_time)
{
    const memcached_return_t result = memcached_delete(memc, key.data(), key.size(), hold_time);
    if (!memcached_success(result))
        fail(result);
}

raw_value connection::get(const std::string &key)
{
    std::size_t size = 0;
    std::uint32_t flags = 0;
    memcached_return_t result = MEMCACHED_SUCCESS;
    char *data = memcached_get(memc, key.data(), key.size(), &size, &flags, &result);
    raw_value value(data, size);
    if (!memcached_success(result))
        fail(result);
    return value;
}

} // namespace memcache::detail
