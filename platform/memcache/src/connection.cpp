/*
 * Drives one memcached server over a non-blocking TCP socket. open resolves the host and connects
 * within a deadline. Each of add, replace, remove and get builds its request line into request_
 * through the text protocol helpers, then exchange sends it with sendmsg and reads into incoming_
 * until parse reports a whole reply, all within one deadline of timeout_. A failure that may leave
 * the byte stream out of step closes the socket, and the next exchange reopens it within
 * connect_timeout_, the time-out given to the last connect call. fail turns a parsed outcome into
 * the client's exception classes.
 */
#include "memcache/detail/connection.hpp"

#include "memcache/exceptions.hpp"
#include "text_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace memcache::detail {

namespace {

namespace protocol = text_protocol;

// A port the server cannot listen on would make every request fail for a
// reason that does not say so: refuse it with the other bad texts.
void check_port(const std::string &text)
{
    // from_chars into an unsigned takes no sign, space or "+", so "-1" and "" fail; stop != end
    // rejects trailing text such as "11211x"; a number too large for unsigned sets error to
    // result_out_of_range.
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value == 0 || value > 65535)
        throw exception("invalid memcached server port: \"" + text + "\"");
}

// Space of a reply's first read; a larger one, left by a large value, is
// given back before the next request.
constexpr std::size_t first_read = 16 * 1024;
// A buffer grown past this 1 MiB for a large value is freed at the start of the next exchange's
// reading, so one big get does not pin its memory.
constexpr std::size_t kept_space = std::size_t{1} << 20;

// Owns getaddrinfo's list, so each return path of open frees it.
struct address_list {
    addrinfo *first = nullptr;
    ~address_list() { ::freeaddrinfo(first); }
};

} // namespace

connection::connection(const std::string &host, const std::string &port)
    : host_(host), port_(port), name_(host + ":" + port)
{
    check_port(port);
}

connection::~connection() { close(); }

void connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Returns false only when the deadline has passed. The time left is recomputed on each turn, so an
// interrupted poll (EINTR) cannot stretch the deadline. ceil turns 0.4 ms left into a 1 ms wait
// rather than a zero-time poll. A poll error other than EINTR, or POLLERR/POLLHUP, counts as
// ready, and the caller's next system call reports it.
bool connection::wait(short events, clock::time_point deadline) const
{
    pollfd watched{fd_, events, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready != 0 && !(ready < 0 && errno == EINTR))
            return true; // ready, or an error that the next call reports
    }
}

// Tries each resolved address in turn and returns an empty code on the first that connects,
// otherwise the error of the last one tried. Any previous socket is closed first. A resolver
// failure is reported as host_unreachable, not as getaddrinfo's own code. AI_NUMERICSERV fits
// because check_port already proved the port is decimal.
std::error_code connection::open(clock::time_point deadline)
{
    close();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    address_list addresses;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &addresses.first) != 0)
        return std::make_error_code(std::errc::host_unreachable);
    std::error_code failure = std::make_error_code(std::errc::host_unreachable);
    for (const addrinfo *each = addresses.first; each != nullptr; each = each->ai_next) {
        // With SOCK_NONBLOCK, connect returns EINPROGRESS, so the wait below bounds it by
        // deadline; later sends and receives also rely on poll for their waits.
        fd_ = ::socket(each->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            failure = {errno, std::system_category()};
            continue;
        }
        int error = 0;
        if (::connect(fd_, each->ai_addr, each->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                socklen_t size = sizeof error;
                // Once the socket is writable, SO_ERROR holds connect's outcome: 0 on success, or
                // for example ECONNREFUSED when nothing listens, which the down-server test
                // expects as connection_refused. Running out of time becomes ETIMEDOUT.
                error = !wait(POLLOUT, deadline)                                      ? ETIMEDOUT
                        : ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ? errno
                                                                                      : error;
            }
        }
        if (error == 0) {
            // One small request, then its reply: never hold it back for more bytes.
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return {};
        }
        failure = {error, std::system_category()};
        close();
        // A time-out ends the search, because the deadline is spent for every remaining address;
        // other errors move on to the next address.
        if (error == ETIMEDOUT)
            break;
    }
    return failure;
}

std::error_code connection::connect(std::chrono::milliseconds timeout)
{
    // Kept so that a later reconnection inside exchange uses the same bound.
    connect_timeout_ = timeout;
    return open(clock::now() + timeout);
}

// True only when no bytes are waiting and the server has not closed the socket. A peek returning 0
// means end of stream, a byte means unrequested data, and any other errno means a broken socket,
// so each of these gives false.
bool connection::idle_and_open() const
{
    char byte = 0;
    const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes first so the next request reconnects, then throws; it never returns.
void connection::lost(const std::string &reason)
{
    close();
    throw connection_lost(name_ + ": " + reason);
}

// Sends request_ and, for storage commands, the data block and its closing CRLF in one sendmsg, so
// the header and the value need no joined copy. A partial send advances the iovec array and tries
// again.
void connection::send_request(std::string_view data, bool with_data, clock::time_point deadline)
{
    static const char line_end[] = "\r\n";
    iovec parts[3] = {{request_.data(), request_.size()},
                      {const_cast<char *>(data.data()), with_data ? data.size() : 0},
                      {const_cast<char *>(line_end), with_data ? 2u : 0u}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    for (;;) {
        // MSG_NOSIGNAL: a server that went away is an error, not a SIGPIPE.
        const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                lost(std::strerror(errno));
            if (!wait(POLLOUT, deadline)) {
                close();
                // The message reports the whole request time-out; the deadline itself was fixed
                // when exchange began.
                throw timed_out(name_, timeout_.count());
            }
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        // Example: parts of 30, 5 and 2 bytes with 32 sent. The first part is skipped (2 bytes
        // left), then the second is trimmed to its last 3 bytes.
        while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
            left -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0)
            return;
        message.msg_iov->iov_base = static_cast<char *>(message.msg_iov->iov_base) + left;
        message.msg_iov->iov_len -= left;
    }
}

// The deadline is fixed before any reconnection, so time spent connecting also counts against the
// request. kind, key and most go to parse, which decides which replies fit this request.
protocol::reply connection::exchange(protocol::command kind, std::string_view data, bool with_data,
                                     std::string_view key, std::size_t most)
{
    const clock::time_point deadline = clock::now() + timeout_;
    // A connection the server closed since (it stopped or restarted), or one
    // with bytes nobody asked for, is replaced before the request goes out.
    if (fd_ >= 0 && !idle_and_open())
        close();
    if (fd_ < 0)
        if (const std::error_code failure = open(clock::now() + connect_timeout_))
            throw no_available_servers(name_ + " (" + failure.message() + ")");
    send_request(data, with_data, deadline);
    // Done after sending, before any reply byte is read; the next resize starts again from
    // first_read.
    if (incoming_.size() > kept_space)
        std::string().swap(incoming_);
    std::size_t have = 0;
    for (;;) {
        // Each turn reparses every byte read so far; incomplete asks for more. The first parse
        // sees an empty buffer because have starts at 0.
        protocol::reply answer = protocol::parse(kind, std::string_view(incoming_.data(), have), key, most);
        if (answer.result == protocol::outcome::invalid)
            fail(answer, false);
        if (answer.result != protocol::outcome::incomplete) {
            // Bytes past the reply belong to no request: start afresh next time.
            if (have > answer.size)
                close();
            return answer;
        }
        // The buffer doubles only when full (16 KiB, 32 KiB, 64 KiB...), so memory follows the
        // bytes actually received, not a length the server announced.
        if (have == incoming_.size())
            incoming_.resize(std::max(first_read, 2 * incoming_.size()));
        if (!wait(POLLIN, deadline)) {
            close();
            throw timed_out(name_, timeout_.count());
        }
        const ssize_t received = ::recv(fd_, incoming_.data() + have, incoming_.size() - have, 0);
        // recv returning 0 is the end of the stream, so the server closed the connection during
        // the reply.
        if (received == 0)
            lost("closed by the server");
        if (received > 0)
            have += static_cast<std::size_t>(received);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            lost(std::strerror(errno));
    }
}

// stream_in_step is true when the reply was read whole and the server is ready for the next
// command; the socket then stays open. Otherwise it is closed before throwing.
void connection::fail(const protocol::reply &answer, bool stream_in_step)
{
    if (!stream_in_step)
        close();
    switch (answer.result) {
    case protocol::outcome::absent:
        throw key_not_found();
    case protocol::outcome::not_stored:
        throw key_not_stored();
    case protocol::outcome::too_large:
        throw key_not_stored("value too large for the server");
    case protocol::outcome::client_error:
        throw malformed_data(answer.detail);
    case protocol::outcome::server_error:
        throw server_error(answer.detail);
    default:
        throw invalid_response_found(answer.detail);
    }
}

void connection::store(std::string_view verb, const std::string &key, std::string_view data, std::time_t expiry,
                       std::uint32_t flags)
{
    if (!protocol::valid_key(key))
        throw invalid_key();
    // The data's length goes into the command line; exchange sends the data and its CRLF after
    // that line.
    protocol::storage_line(request_, verb, key, flags, expiry, data.size());
    // most is 0 because a storage reply carries no value.
    const protocol::reply answer = exchange(protocol::command::store, data, true, key, 0);
    if (answer.result != protocol::outcome::success)
        // The server reads past a value too large for it, and is in step after it.
        fail(answer, answer.result == protocol::outcome::not_stored || answer.result == protocol::outcome::too_large);
}

void connection::add(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags)
{
    store("add", key, data, expiry, flags);
}

void connection::replace(const std::string &key, std::string_view data, std::time_t expiry, std::uint32_t flags)
{
    store("replace", key, data, expiry, flags);
}

void connection::remove(const std::string &key, std::time_t hold_time)
{
    if (!protocol::valid_key(key))
        throw invalid_key();
    protocol::delete_line(request_, key, hold_time);
    const protocol::reply answer = exchange(protocol::command::remove, {}, false, key, 0);
    if (answer.result != protocol::outcome::success)
        fail(answer, answer.result == protocol::outcome::absent);
}

std::string_view connection::get(const std::string &key, std::size_t most)
{
    if (!protocol::valid_key(key))
        throw invalid_key();
    protocol::get_line(request_, key);
    const protocol::reply answer = exchange(protocol::command::get, {}, false, key, most);
    if (answer.result != protocol::outcome::success)
        fail(answer, answer.result == protocol::outcome::absent);
    return answer.value;
}

} // namespace memcache::detail
