#include "node_connection.hpp"

#include "wire/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace citrusleaf {
namespace {

// The longest single wait: what poll takes, and far less than what the
// socket time-outs take. A longer deadline is kept by waiting again.
constexpr std::int64_t longest_wait_ms = std::numeric_limits<int>::max();

int milliseconds_left(node_connection::clock::time_point deadline)
{
    const std::int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - node_connection::clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, longest_wait_ms));
}

// Receive space of an answer's first read; growing at least doubles it.
constexpr std::size_t read_chunk = 16 * 1024;
// Receive space kept between answers; a larger buffer, left by a large
// answer, is given back before the next one.
constexpr std::size_t kept_buffer_size = std::size_t{1} << 20;

} // namespace

node_connection::~node_connection() { close(); }

void node_connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    applied_timeout_ms_ = -1;
}

cl_rv node_connection::wait_until_ready(short events, clock::time_point deadline)
{
    pollfd watched{fd_, events, 0};
    for (;;) {
        const int left = milliseconds_left(deadline);
        if (left == 0)
            return CITRUSLEAF_FAIL_TIMEOUT;
        const int ready = ::poll(&watched, 1, left);
        if (ready > 0)
            return CITRUSLEAF_OK;
        if (ready < 0 && errno != EINTR)
            return CITRUSLEAF_FAIL_CONNECTION;
    }
}

// Rounding up keeps the time-out already on the socket for the usual call,
// which ends within the millisecond: no system call then.
cl_rv node_connection::bound_next_wait(clock::time_point deadline)
{
    const int left = milliseconds_left(deadline);
    if (left == 0)
        return CITRUSLEAF_FAIL_TIMEOUT;
    if (left == applied_timeout_ms_)
        return CITRUSLEAF_OK;
    timeval limit{};
    limit.tv_sec = left / 1000;
    limit.tv_usec = (left % 1000) * 1000;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return CITRUSLEAF_FAIL_CONNECTION;
    applied_timeout_ms_ = left;
    return CITRUSLEAF_OK;
}

cl_rv node_connection::ensure_open(const std::vector<node_address> &addresses, clock::time_point deadline)
{
    if (fd_ >= 0) {
        if (idle_and_open())
            return CITRUSLEAF_OK;
        close();
    }
    cl_rv outcome = CITRUSLEAF_FAIL_CONNECTION;
    for (const node_address &node : addresses) {
        fd_ = ::socket(node.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            continue;
        if (::connect(fd_, reinterpret_cast<const sockaddr *>(&node.address), node.size) == 0)
            outcome = CITRUSLEAF_OK;
        else if (errno == EINPROGRESS)
            outcome = wait_until_ready(POLLOUT, deadline);
        if (outcome == CITRUSLEAF_OK) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                outcome = CITRUSLEAF_FAIL_CONNECTION;
        }
        if (outcome == CITRUSLEAF_OK) {
            // One small request, then its answer: never hold it back for more bytes.
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Blocking from now on, each wait bounded by the socket's time-outs:
            // one system call per send and per receive.
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            return CITRUSLEAF_OK;
        }
        close();
        if (outcome == CITRUSLEAF_FAIL_TIMEOUT)
            return outcome;
        outcome = CITRUSLEAF_FAIL_CONNECTION;
    }
    return outcome;
}

bool node_connection::idle_and_open() const
{
    char byte = 0;
    const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

cl_rv node_connection::exchange(std::string_view request, wire::frame_type expected, std::string_view &answer,
                                clock::time_point deadline)
{
    if (fd_ < 0)
        return CITRUSLEAF_FAIL_CONNECTION;
    cl_rv outcome = send_all(request, deadline);
    if (outcome == CITRUSLEAF_OK)
        outcome = receive_frame(expected, answer, deadline);
    if (outcome != CITRUSLEAF_OK)
        close();
    return outcome;
}

cl_rv node_connection::send_all(std::string_view bytes, clock::time_point deadline)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a node that went away is an error code, not a SIGPIPE.
        if (const cl_rv bounded = bound_next_wait(deadline); bounded != CITRUSLEAF_OK)
            return bounded;
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return CITRUSLEAF_FAIL_CONNECTION;
    }
    return CITRUSLEAF_OK;
}

void node_connection::grow_receive_space(std::size_t have, std::size_t frame_size)
{
    if (have < incoming_size_)
        return;
    std::size_t grown = std::max(read_chunk, 2 * incoming_size_);
    if (frame_size != 0)
        grown = std::min(grown, frame_size);
    // Uninitialised on purpose: only received bytes are ever read from it.
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (have != 0)
        std::memcpy(bigger.get(), incoming_.get(), have);
    incoming_ = std::move(bigger);
    incoming_size_ = grown;
}

cl_rv node_connection::receive_frame(wire::frame_type expected, std::string_view &answer, clock::time_point deadline)
{
    if (incoming_size_ > kept_buffer_size) {
        incoming_.reset();
        incoming_size_ = 0;
    }
    std::size_t have = 0;
    for (;;) {
        const std::string_view received_so_far(incoming_.get(), have);
        const wire::frame_scan scan = wire::scan_frame(received_so_far);
        if (scan.state == wire::frame_state::malformed || scan.state == wire::frame_state::oversized ||
            (scan.frame_size != 0 && scan.type != expected))
            return CITRUSLEAF_FAIL_PROTOCOL;
        if (scan.state == wire::frame_state::complete) {
            answer = received_so_far;
            // Nothing may follow the answer: one request, one frame.
            return have == scan.frame_size ? CITRUSLEAF_OK : CITRUSLEAF_FAIL_PROTOCOL;
        }
        // Whatever has arrived, in one read as a rule; bytes past the frame are refused above.
        grow_receive_space(have, scan.frame_size);
        if (const cl_rv bounded = bound_next_wait(deadline); bounded != CITRUSLEAF_OK)
            return bounded;
        const ssize_t received = ::recv(fd_, incoming_.get() + have, incoming_size_ - have, 0);
        if (received == 0)
            return CITRUSLEAF_FAIL_CONNECTION;
        if (received > 0)
            have += static_cast<std::size_t>(received);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return CITRUSLEAF_FAIL_CONNECTION;
    }
}

} // namespace citrusleaf
