#include "node_socket.hpp"

#include "protocol/codec.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <sys/uio.h>
#include <tuple>
#include <utility>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vlm::api {
namespace {

// A response carries at most one content; the node's entry limit is at most
// 1 GiB, so anything larger is not from a node.
constexpr std::size_t max_response_frame = (std::size_t{1} << 30) + (std::size_t{1} << 20);
// Receive space kept between exchanges; larger buffers are given back.
constexpr std::size_t kept_buffer_size = 64 * 1024;
// A large content starts in a block of this size, or of the bytes already
// there, and doubles as it fills.
constexpr std::size_t first_content_block = 1024 * 1024;

// The next size of a receive block that is full at current bytes and is to
// hold wanted: doubled, never past wanted.
std::size_t grown_size(std::size_t current, std::size_t wanted) { return std::min(wanted, 2 * current); }

vlm_error_t from_errno(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return vlm_error_connection_refused;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
        return vlm_error_connection_lost;
    case EAGAIN:
    case ETIMEDOUT:
        return vlm_error_timeout;
    case ENOMEM:
    case ENOBUFS:
        return vlm_error_no_memory;
    default:
        errno = error;
        return vlm_error_system;
    }
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects a non-blocking socket to one address and waits for the outcome.
vlm_error_t connect_one(int fd, const addrinfo &address, std::chrono::steady_clock::time_point deadline)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return vlm_error_success;
    if (errno != EINPROGRESS)
        return from_errno(errno);
    pollfd watched{fd, POLLOUT, 0};
    for (;;) {
        const int left = milliseconds_left(deadline);
        if (left == 0)
            return vlm_error_timeout;
        const int ready = ::poll(&watched, 1, left);
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return from_errno(errno);
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return from_errno(errno);
    return error == 0 ? vlm_error_success : from_errno(error);
}

vlm_error_t from_resolver(int code)
{
    switch (code) {
    case EAI_MEMORY:
        return vlm_error_no_memory;
    case EAI_SYSTEM:
        return vlm_error_system;
    default:
        return vlm_error_host_not_found;
    }
}

} // namespace

node_socket::descriptor::descriptor(descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

node_socket::descriptor &node_socket::descriptor::operator=(descriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void node_socket::descriptor::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// A program started with a standard stream closed would otherwise get the
// connection as that stream, and write its output into the node. The new
// descriptor is close-on-exec too.
bool node_socket::above_standard_streams(descriptor &fd)
{
    if (fd.get() > STDERR_FILENO)
        return true;
    descriptor moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (moved.get() < 0)
        return false;
    fd = std::move(moved);
    return true;
}

void node_socket::close()
{
    fd_.reset();
    applied_timeout_ms_ = -1;
    last_id_ = 0;
    release_large_buffers();
}

vlm_error_t node_socket::open(const char *host, std::uint16_t port, clock::time_point deadline)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
        return from_resolver(resolved);
    // Owned, as each socket tried, so that an exception thrown into the wait
    // for a connection (a fault signal's) releases them.
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, ::freeaddrinfo);
    vlm_error_t outcome = vlm_error_host_not_found;
    for (const addrinfo *address = addresses.get(); address; address = address->ai_next) {
        descriptor candidate(
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol));
        if (candidate.get() < 0 || !above_standard_streams(candidate)) {
            outcome = from_errno(errno);
            continue;
        }
        outcome = connect_one(candidate.get(), *address, deadline);
        if (outcome == vlm_error_success) {
            fd_ = std::move(candidate);
            break;
        }
        if (outcome == vlm_error_timeout)
            break;
    }
    if (fd_.get() < 0)
        return outcome;
    // Requests are small and answered at once: never let them wait for more bytes.
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Blocking from now on, bounded by the send and receive time-outs: one
    // system call per send and per receive, no poll in between.
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    return vlm_error_success;
}

// Rounding up keeps the time-out already on the socket for the usual
// exchange, which ends within the millisecond: no system call then.
vlm_error_t node_socket::bound_next_wait(clock::time_point deadline)
{
    const int left = milliseconds_left(deadline);
    if (left == 0)
        return vlm_error_timeout;
    if (left == applied_timeout_ms_)
        return vlm_error_success;
    timeval limit{};
    limit.tv_sec = left / 1000;
    limit.tv_usec = (left % 1000) * 1000;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return from_errno(errno);
    applied_timeout_ms_ = left;
    return vlm_error_success;
}

bool node_socket::byte_block::resize(std::size_t size)
{
    void *const moved = std::realloc(bytes_, size);
    if (!moved)
        return false;
    bytes_ = static_cast<char *>(moved);
    capacity_ = size;
    return true;
}

void node_socket::byte_block::reset() { std::free(release()); }

char *node_socket::byte_block::release()
{
    capacity_ = 0;
    return std::exchange(bytes_, nullptr);
}

void node_socket::release_large_buffers()
{
    content_block_.reset();
    if (incoming_.capacity() > kept_buffer_size)
        incoming_.reset();
    if (outgoing_.fields.capacity() > kept_buffer_size) {
        outgoing_.fields.clear();
        outgoing_.fields.shrink_to_fit();
    }
}

vlm_error_t node_socket::exchange(const protocol::request &message, protocol::response &answer,
                                  clock::time_point deadline)
{
    if (fd_.get() < 0)
        return vlm_error_not_connected;
    protocol::request numbered = message;
    // 0 is never used: the node's refusal of a frame of another version carries it.
    last_id_ = last_id_ == std::numeric_limits<std::uint32_t>::max() ? 1 : last_id_ + 1;
    numbered.id = last_id_;
    if (!protocol::encode_request(numbered, outgoing_))
        return vlm_error_entry_too_large;
    if (const vlm_error_t sent = send_all(deadline); sent != vlm_error_success)
        return sent;
    if (const vlm_error_t received = receive_frame(answer, deadline); received != vlm_error_success)
        return received;
    // A frame the node sent unasked, or an answer it sent again, is not this one.
    return answer.id == numbered.id ? vlm_error_success : vlm_error_protocol;
}

vlm_error_t node_socket::expect_nothing_unread()
{
    char byte = 0;
    for (;;) {
        const ssize_t peeked = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0)
            return vlm_error_protocol;
        if (peeked == 0)
            return vlm_error_connection_lost;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return vlm_error_success;
        if (errno != EINTR)
            return from_errno(errno);
    }
}

void *node_socket::take_received_content(std::string_view content)
{
    return content_block_.data() && content.data() == content_block_.data() ? content_block_.release() : nullptr;
}

vlm_error_t node_socket::send_all(clock::time_point deadline)
{
    protocol::frame_pieces pieces = protocol::pieces_of(outgoing_);
    while (pieces.count > 0) {
        if (const vlm_error_t bounded = bound_next_wait(deadline); bounded != vlm_error_success)
            return bounded;
        iovec vectors[std::tuple_size_v<decltype(pieces.piece)>];
        for (std::size_t i = 0; i < pieces.count; ++i)
            vectors[i] = {const_cast<char *>(pieces.piece[i].data()), pieces.piece[i].size()};
        msghdr header{};
        header.msg_iov = vectors;
        header.msg_iovlen = pieces.count;
        const ssize_t sent = ::sendmsg(fd_.get(), &header, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return from_errno(errno);
        }
        protocol::drop_sent(pieces, static_cast<std::size_t>(sent));
    }
    return vlm_error_success;
}

vlm_error_t node_socket::receive_some(char *at, std::size_t size, clock::time_point deadline, std::size_t &got)
{
    for (;;) {
        if (const vlm_error_t bounded = bound_next_wait(deadline); bounded != vlm_error_success)
            return bounded;
        const ssize_t received = ::recv(fd_.get(), at, size, 0);
        if (received == 0)
            return vlm_error_connection_lost;
        if (received > 0) {
            got = static_cast<std::size_t>(received);
            return vlm_error_success;
        }
        if (errno != EINTR)
            return from_errno(errno);
    }
}

vlm_error_t node_socket::receive_exactly(char *at, std::size_t size, clock::time_point deadline)
{
    for (std::size_t done = 0; done < size;) {
        std::size_t got = 0;
        if (const vlm_error_t outcome = receive_some(at + done, size - done, deadline, got);
            outcome != vlm_error_success)
            return outcome;
        done += got;
    }
    return vlm_error_success;
}

vlm_error_t node_socket::receive_growing(byte_block &block, std::size_t filled, std::size_t size,
                                         clock::time_point deadline)
{
    while (filled < size) {
        if (filled == block.capacity() && !block.resize(grown_size(block.capacity(), size)))
            return vlm_error_no_memory;
        std::size_t got = 0;
        if (const vlm_error_t outcome = receive_some(block.data() + filled, block.capacity() - filled, deadline, got);
            outcome != vlm_error_success)
            return outcome;
        filled += got;
    }
    return vlm_error_success;
}

vlm_error_t node_socket::receive_frame(protocol::response &answer, clock::time_point deadline)
{
    if (incoming_.capacity() < kept_buffer_size && !incoming_.resize(kept_buffer_size))
        return vlm_error_no_memory;
    std::size_t filled = 0;
    for (;;) {
        const std::string_view bytes(incoming_.data(), filled);
        const protocol::frame_scan scan = protocol::scan_frame(bytes, max_response_frame);
        if (scan.state == protocol::frame_state::complete) {
            // The node answers one request with one frame: more is a fault.
            if (scan.frame_size != filled || !protocol::decode_response(bytes, answer))
                return vlm_error_protocol;
            return vlm_error_success;
        }
        if (scan.state != protocol::frame_state::incomplete)
            return vlm_error_protocol;
        std::size_t content_size = 0;
        if (scan.frame_size > incoming_.capacity() && protocol::response_content_size(bytes, content_size) &&
            content_size > scan.frame_size / 2)
            return receive_large_content(answer, filled, scan.frame_size, content_size, deadline);
        // Mostly aliases: the whole frame in the receive buffer, which grows
        // as it fills.
        if (filled == incoming_.capacity() && !incoming_.resize(grown_size(filled, scan.frame_size)))
            return vlm_error_no_memory;
        std::size_t got = 0;
        if (const vlm_error_t outcome =
                receive_some(incoming_.data() + filled, incoming_.capacity() - filled, deadline, got);
            outcome != vlm_error_success)
            return outcome;
        filled += got;
    }
}

vlm_error_t node_socket::receive_large_content(protocol::response &answer, std::size_t filled, std::size_t frame_size,
                                               std::size_t content_size, clock::time_point deadline)
{
    constexpr std::size_t head_size = protocol::response_content_offset;
    // The rest of the frame (the alias count, at least) must fit the buffer
    // after the head.
    if (content_size > frame_size - head_size ||
        frame_size - head_size - content_size > incoming_.capacity() - head_size)
        return vlm_error_protocol;
    const std::size_t tail_size = frame_size - head_size - content_size;
    // What came already: part of the content, perhaps even part of the tail.
    const std::size_t content_in = std::min(filled - head_size, content_size);
    const std::size_t tail_in = filled - head_size - content_in;
    if (!content_block_.resize(std::min(content_size, std::max(content_in, first_content_block))))
        return vlm_error_no_memory;
    std::memcpy(content_block_.data(), incoming_.data() + head_size, content_in);
    std::memmove(incoming_.data() + head_size, incoming_.data() + head_size + content_in, tail_in);
    if (const vlm_error_t outcome = receive_growing(content_block_, content_in, content_size, deadline);
        outcome != vlm_error_success)
        return outcome;
    if (const vlm_error_t outcome =
            receive_exactly(incoming_.data() + head_size + tail_in, tail_size - tail_in, deadline);
        outcome != vlm_error_success)
        return outcome;
    const std::string_view head(incoming_.data(), head_size);
    const std::string_view tail(incoming_.data() + head_size, tail_size);
    if (!protocol::decode_response(head, {content_block_.data(), content_size}, tail, answer))
        return vlm_error_protocol;
    // The frame was read to its last byte and no further: what follows it
    // in the stream is a fault, as after a small answer.
    return expect_nothing_unread();
}

} // namespace vlm::api
