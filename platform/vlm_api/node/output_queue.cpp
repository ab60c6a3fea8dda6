#include "output_queue.hpp"

#include "protocol/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>

namespace vlm::node {
namespace {

// Smaller contents are copied along with their frame: a reference would
// cost more than the copy.
constexpr std::size_t shared_content_size = 64 * 1024;
// An emptied byte piece above this capacity is given back, so that an idle
// connection does not keep the memory of a burst of answers.
constexpr std::size_t kept_buffer_size = 1024 * 1024;
constexpr std::size_t pieces_per_send = 64;

} // namespace

void output_queue::make_room_for_a_bare_answer()
{
    // More than the 22 bytes of such a frame.
    constexpr std::size_t room = 64;
    if (pieces_.empty() || !pieces_.back().shared.empty())
        pieces_.emplace_back();
    std::string &bytes = pieces_.back().bytes;
    if (bytes.capacity() - bytes.size() < room)
        bytes.reserve(bytes.size() + room);
}

void output_queue::append_bytes(std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (pieces_.empty() || !pieces_.back().shared.empty())
        pieces_.emplace_back();
    pieces_.back().bytes.append(bytes);
    size_ += bytes.size();
}

bool output_queue::append(const protocol::response &message, const content &kept)
{
    const std::size_t pieces_before = pieces_.size();
    const std::size_t bytes_before = pieces_.empty() ? 0 : pieces_.back().bytes.size();
    const std::size_t size_before = size_;
    try {
        return append_frame(message, kept);
    } catch (const std::bad_alloc &) {
        // No part of the frame stays: the next answer must not follow a torn one.
        pieces_.resize(pieces_before);
        if (!pieces_.empty())
            pieces_.back().bytes.resize(bytes_before);
        size_ = size_before;
        throw;
    }
}

bool output_queue::append_frame(const protocol::response &message, const content &kept)
{
    const bool shared = message.content.size() >= shared_content_size &&
                        message.content.data() == kept.bytes().data() && message.content.size() == kept.size();
    if (!shared) {
        if (pieces_.empty() || !pieces_.back().shared.empty())
            pieces_.emplace_back();
        std::string &bytes = pieces_.back().bytes;
        const std::size_t before = bytes.size();
        if (!protocol::encode_response(message, bytes))
            return false;
        size_ += bytes.size() - before;
        return true;
    }
    protocol::gathered_frame frame;
    if (!protocol::encode_response(message, frame))
        return false;
    const std::size_t at = frame.gaps[0].offset;
    append_bytes(std::string_view(frame.fields).substr(0, at));
    pieces_.push_back({{}, kept});
    size_ += kept.size();
    append_bytes(std::string_view(frame.fields).substr(at));
    return true;
}

void output_queue::drop_sent(std::size_t sent)
{
    size_ -= sent;
    sent += front_sent_;
    while (!pieces_.empty() && sent >= pieces_.front().view().size()) {
        sent -= pieces_.front().view().size();
        // The last byte piece is kept for the next answers, unless large.
        if (pieces_.size() == 1 && pieces_.front().shared.empty() &&
            pieces_.front().bytes.capacity() <= kept_buffer_size) {
            pieces_.front().bytes.clear();
            break;
        }
        pieces_.pop_front();
    }
    front_sent_ = sent;
}

output_queue::outcome output_queue::send_to(int fd)
{
    while (size_ > 0) {
        iovec vectors[pieces_per_send];
        std::size_t count = 0;
        std::size_t skip = front_sent_;
        for (auto at = pieces_.begin(); at != pieces_.end() && count < pieces_per_send; ++at) {
            const std::string_view bytes = at->view().substr(skip);
            skip = 0;
            if (!bytes.empty())
                vectors[count++] = {const_cast<char *>(bytes.data()), bytes.size()};
        }
        msghdr header{};
        header.msg_iov = vectors;
        header.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? outcome::pending : outcome::broken;
        }
        drop_sent(static_cast<std::size_t>(sent));
    }
    return outcome::sent;
}

} // namespace vlm::node
