// One memcached server over one TCP connection, speaking the text protocol:
// the non-template part of a handle. Every request waits for its whole
// reply within the operation time-out, and a reply may hold no more than
// the caller can use, so no server can stall or swamp its caller. After any
// failure that leaves the stream out of step with the requests (a time-out,
// a lost connection, a reply that is not one) the connection is closed, and
// the next request connects again. Not thread-safe: the handle serialises
// the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

namespace memcache::detail {

namespace text_protocol {
enum class command;
struct reply;
} // namespace text_protocol

class connection {
public:
    using clock = std::chrono::steady_clock;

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
    // failed (std::errc::timed_out when the time-out passed).
    std::error_code connect(std::chrono::milliseconds timeout);

    // How long one request may take, from its first byte sent to the last
    // of its reply; 10 s unless set.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // The memcached commands; each throws a memcache exception on failure.
    void add(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags);
    void replace(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags);
    void remove(const std::string &key, std::time_t hold_time);
    // The value, valid until the next call; a value over most bytes fails
    // at once with invalid_response_found, whatever follows it.
    std::string_view get(const std::string &key, std::size_t most);

private:
    void store(std::string_view verb, const std::string &key, std::string_view data, std::time_t expiry,
               std::uint32_t flags);
    // Sends request_ then data and "\r\n" when with_data, and reads the
    // reply; throws for a connection that fails, a time-out and a reply
    // that is not one. Connects first when no connection is open.
    text_protocol::reply exchange(text_protocol::command kind, std::string_view data, bool with_data,
                                  std::string_view key, std::size_t most);
    // Throws the exception of a reply that is not a success.
    [[noreturn]] void fail(const text_protocol::reply &answer, bool stream_in_step);
    std::error_code open(clock::time_point deadline);
    void close();
    // False when the open connection has been closed by the server or holds
    // bytes nobody asked for; looks without waiting.
    bool idle_and_open() const;
    // Waits until fd_ is ready for events; false once deadline has passed.
    bool wait(short events, clock::time_point deadline) const;
    void send_request(std::string_view data, bool with_data, clock::time_point deadline);
    [[noreturn]] void lost(const std::string &reason);

    std::string host_;
    std::string port_;
    std::string name_;
    int fd_ = -1;
    std::chrono::milliseconds connect_timeout_{4000};
    std::chrono::milliseconds timeout_{10000};
    std::string request_;
    // Space for the reply being read: doubled as its bytes arrive, never
    // grown to the size a reply announces, and given back after a large one.
    std::string incoming_;
};

} // namespace memcache::detail
