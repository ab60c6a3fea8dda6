#include "node_connection.hpp"

#include "wire/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace citrusleaf {
namespace {

int milliseconds_left(node_connection::clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - node_connection::clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Least receive space offered to one read.
constexpr std::size_t read_chunk = 16 * 1024;

} // namespace

node_connection::~node_connection() { close(); }

void node_connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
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

cl_rv node_connection::ensure_open(const std::vector<node_address> &addresses, clock::time_point deadline)
{
    if (fd_ >= 0)
        return CITRUSLEAF_OK;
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
            return CITRUSLEAF_OK;
        }
        close();
        if (outcome == CITRUSLEAF_FAIL_TIMEOUT)
            return outcome;
        outcome = CITRUSLEAF_FAIL_CONNECTION;
    }
    return outcome;
}

cl_rv node_connection::exchange(std::string_view request, wire::frame_type expected, std::string &answer,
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
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const cl_rv ready = wait_until_ready(POLLOUT, deadline); ready != CITRUSLEAF_OK)
                return ready;
        } else if (errno != EINTR) {
            return CITRUSLEAF_FAIL_CONNECTION;
        }
    }
    return CITRUSLEAF_OK;
}

cl_rv node_connection::receive_frame(wire::frame_type expected, std::string &answer, clock::time_point deadline)
{
    answer.clear();
    std::size_t wanted = wire::protocol_header_size;
    for (;;) {
        const wire::frame_scan scan = wire::scan_frame(answer);
        if (scan.state == wire::frame_state::malformed || scan.state == wire::frame_state::oversized ||
            (scan.frame_size != 0 && scan.type != expected))
            return CITRUSLEAF_FAIL_PROTOCOL;
        if (scan.state == wire::frame_state::complete)
            // Nothing may follow the answer: one request, one frame.
            return answer.size() == scan.frame_size ? CITRUSLEAF_OK : CITRUSLEAF_FAIL_PROTOCOL;
        if (scan.frame_size != 0)
            wanted = scan.frame_size;
        const std::size_t have = answer.size();
        // Whatever has arrived, in one read as a rule; bytes past the frame are refused above.
        const std::size_t room = std::max(wanted - have, read_chunk);
        answer.resize(have + room);
        const ssize_t received = ::recv(fd_, answer.data() + have, room, 0);
        answer.resize(have + static_cast<std::size_t>(received > 0 ? received : 0));
        if (received == 0)
            return CITRUSLEAF_FAIL_CONNECTION;
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const cl_rv ready = wait_until_ready(POLLIN, deadline); ready != CITRUSLEAF_OK)
                    return ready;
            } else if (errno != EINTR) {
                return CITRUSLEAF_FAIL_CONNECTION;
            }
        }
    }
}

} // namespace citrusleaf
