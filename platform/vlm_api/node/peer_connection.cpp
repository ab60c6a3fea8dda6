#include "peer_connection.hpp"

#include "log.hpp"
#include "protocol/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vlm::node {
namespace {

constexpr std::size_t read_space = 16 * 1024;
// Buffers above this size are given back once emptied, so that one large
// entry does not hold its memory on an idle connection.
constexpr std::size_t kept_buffer_size = 1024 * 1024;
// Answers are produced until this much waits to be sent; the rest of the
// requests wait in the input buffer.
constexpr std::size_t output_high_water = 4 * 1024 * 1024;

} // namespace

peer_connection::peer_connection(int fd, std::string peer, std::size_t max_frame_size)
    : fd_(fd), peer_(std::move(peer)), max_frame_size_(max_frame_size), incoming_(read_space, '\0')
{}

peer_connection::~peer_connection() { ::close(fd_); }

void peer_connection::refuse(const char *why) { log_line("closing connection from " + peer_ + ": " + why); }

peer_connection::outcome peer_connection::on_readable(request_handler &handler)
{
    if (incoming_.size() - filled_ < read_space / 4)
        incoming_.resize(filled_ + read_space);
    const ssize_t received = ::recv(fd_, incoming_.data() + filled_, incoming_.size() - filled_, 0);
    if (received == 0)
        return outcome::close;
    if (received < 0)
        return errno == EAGAIN || errno == EINTR ? outcome::keep : outcome::close;
    filled_ += static_cast<std::size_t>(received);
    return answer_buffered(handler);
}

peer_connection::outcome peer_connection::on_writable(request_handler &handler)
{
    if (flush() == outcome::close)
        return outcome::close;
    return writing() ? outcome::keep : answer_buffered(handler);
}

peer_connection::outcome peer_connection::answer_buffered(request_handler &handler)
{
    for (;;) {
        const progress made = answer_some(handler);
        if (made == progress::broken || flush() == outcome::close)
            return outcome::close;
        // Requests left behind by a full output are answered once it has
        // gone out; the socket will not announce them again.
        if (writing() || made == progress::waiting_for_bytes)
            return outcome::keep;
    }
}

peer_connection::progress peer_connection::answer_some(request_handler &handler)
{
    std::size_t offset = 0;
    std::size_t needed = 0;
    progress made = progress::output_full;
    protocol::request message;
    while (outgoing_.size() < output_high_water) {
        const std::string_view rest(incoming_.data() + offset, filled_ - offset);
        const protocol::frame_scan scan = protocol::scan_frame(rest, max_frame_size_);
        if (scan.state == protocol::frame_state::incomplete) {
            needed = scan.frame_size;
            made = progress::waiting_for_bytes;
            break;
        }
        if (scan.state == protocol::frame_state::oversized) {
            refuse("frame over the size limit");
            return progress::broken;
        }
        if (scan.state != protocol::frame_state::complete ||
            !protocol::decode_request(rest.substr(0, scan.frame_size), message)) {
            refuse("malformed frame");
            return progress::broken;
        }
        handler.answer(message, outgoing_);
        offset += scan.frame_size;
    }
    if (offset > 0) {
        std::memmove(incoming_.data(), incoming_.data() + offset, filled_ - offset);
        filled_ -= offset;
    }
    if (needed > incoming_.size())
        incoming_.resize(needed);
    else if (filled_ == 0 && incoming_.size() > kept_buffer_size)
        incoming_ = std::string(read_space, '\0');
    return made;
}

peer_connection::outcome peer_connection::flush()
{
    while (sent_ < outgoing_.size()) {
        const ssize_t sent = ::send(fd_, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? outcome::keep : outcome::close;
        }
        sent_ += static_cast<std::size_t>(sent);
    }
    sent_ = 0;
    if (outgoing_.capacity() > kept_buffer_size)
        outgoing_ = std::string();
    else
        outgoing_.clear();
    return outcome::keep;
}

} // namespace vlm::node
