#include "memcache/detail/connection.hpp"

#include "memcache/exceptions.hpp"

#include <libmemcached/memcached.h>

#include <charconv>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>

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

// libmemcached's message for its last error, on one line and without the
// address of its handle that it starts with.
std::string last_error_text(const memcached_st *memc)
{
    std::string text = memcached_last_error_message(memc);
    if (text.rfind("(0x", 0) == 0 && text.find(") ") != std::string::npos)
        text.erase(0, text.find(") ") + 2);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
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

std::string connection::error_text(int code) const
{
    // The last error holds what the server said, when it said something.
    if (memcached_failed(memcached_last_error(memc)))
        return last_error_text(memc);
    return memcached_strerror(memc, static_cast<memcached_return_t>(code));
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
        throw malformed_data(error_text(code));
    case MEMCACHED_MEMORY_ALLOCATION_FAILURE:
        // A reply may announce a value larger than any memory.
        throw exception("cannot allocate memory: " + error_text(code));
    default:
        if (is_connection_failure(result))
            throw no_available_servers(name_);
        throw invalid_response_found(error_text(code));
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
    // The call answers "not found" to an error reply too (CLIENT_ERROR, a
    // line it cannot read): the error it recorded tells them apart.
    if (result == MEMCACHED_NOTFOUND && memcached_failed(memcached_last_error(memc)))
        result = memcached_last_error(memc);
    if (!memcached_success(result))
        fail(result);
    // A length near 2^64 wraps inside the library, which then hands out a
    // buffer shorter than the length it gives: refuse it, and drop the
    // connection, whose bytes no longer line up with the requests.
    if (size > 0 && (data == nullptr || size > ::malloc_usable_size(data))) {
        memcached_quit(memc);
        throw invalid_response_found("a value of " + std::to_string(size) + " bytes announced by " + name_);
    }
    return value;
}

} // namespace memcache::detail
