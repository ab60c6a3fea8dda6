#include "peer_connection.hpp"

#include "log.hpp"
#include "memory_reserve.hpp"
#include "protocol/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace vlm::node {
namespace {

constexpr std::size_t read_space = 16 * 1024;
// Larger frames are received into a block of their own, which grows with
// the bytes that arrive; smaller ones share the input buffer.
constexpr std::size_t small_frame_limit = 64 * 1024;
// Answers are produced until this much waits to be sent; the rest of the
// requests wait in the input buffer.
constexpr std::size_t output_high_water = 4 * 1024 * 1024;

} // namespace

peer_connection::peer_connection(int fd, std::string peer, std::size_t max_frame_size)
    : fd_(fd), peer_(std::move(peer)), max_frame_size_(max_frame_size), incoming_(read_space, '\0')
{}

peer_connection::~peer_connection() { ::close(fd_); }

void peer_connection::refuse(std::string_view why, std::string_view detail)
{
    log_line({"closing connection from ", peer_, ": ", why, detail});
}

void peer_connection::refuse_version(std::uint8_t version)
{
    constexpr std::string_view speaks = ", this node speaks ";
    char detail[32];
    char *at = std::to_chars(detail, detail + 3, version).ptr;
    at = std::copy(speaks.begin(), speaks.end(), at);
    at = std::to_chars(at, detail + sizeof detail, protocol::version).ptr;
    refuse("frame of protocol version ", std::string_view(detail, static_cast<std::size_t>(at - detail)));
    // An older client reads this as an answer it cannot understand, which it
    // is, rather than as a lost connection.
    outgoing_.append(protocol::version_refusal(), content());
}

void peer_connection::note_progress()
{
    // Only an incomplete frame is timed: the clock is not read for the
    // usual request that arrives whole.
    if (filled_ > 0 || large_)
        last_progress_ = clock::now();
}

bool peer_connection::stalled(clock::time_point now, std::chrono::milliseconds limit)
{
    const bool timed = writing() || filled_ > 0 || large_;
    if (!timed || now - last_progress_ < limit)
        return false;
    char milliseconds[24];
    const auto written = std::to_chars(milliseconds, milliseconds + sizeof milliseconds - 3, limit.count());
    std::memcpy(written.ptr, " ms", 3);
    refuse(writing() ? "answers not taken for " : "frame incomplete with no byte for ",
           std::string_view(milliseconds, static_cast<std::size_t>(written.ptr + 3 - milliseconds)));
    return true;
}

template <typename Work>
peer_connection::outcome peer_connection::closed_when_out_of_memory(Work &&work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        spend_memory_reserve();
        refuse("out of memory for a frame");
        return outcome::close;
    }
}

peer_connection::outcome peer_connection::on_readable(request_handler &handler)
{
    return closed_when_out_of_memory([&] { return large_ ? receive_large(handler) : receive_small(handler); });
}

// A received count of 0 is the peer's end; a failure other than "try
// again" ends the connection too.
peer_connection::outcome peer_connection::receive_small(request_handler &handler)
{
    if (incoming_.size() - filled_ < read_space / 4)
        incoming_.resize(filled_ + read_space);
    const ssize_t received = ::recv(fd_, incoming_.data() + filled_, incoming_.size() - filled_, 0);
    if (received == 0)
        return outcome::close;
    if (received < 0)
        return errno == EAGAIN || errno == EINTR ? outcome::keep : outcome::close;
    filled_ += static_cast<std::size_t>(received);
    const outcome result = answer_buffered(handler);
    note_progress();
    return result;
}

peer_connection::outcome peer_connection::receive_large(request_handler &handler)
{
    std::size_t room = 0;
    char *const at = large_->room(room);
    // Only the frame's own bytes: the next frame starts in the input buffer.
    const ssize_t received = ::recv(fd_, at, room, 0);
    if (received == 0)
        return outcome::close;
    if (received < 0)
        return errno == EAGAIN || errno == EINTR ? outcome::keep : outcome::close;
    large_->commit(static_cast<std::size_t>(received));
    last_progress_ = clock::now();
    if (!large_->complete())
        return outcome::keep;
    protocol::request message;
    if (!protocol::decode_request(large_->bytes(), message)) {
        refuse("malformed frame");
        return outcome::close;
    }
    // A connection reads only once its answers are out: nothing waits for
    // memory to come back.
    outgoing_.make_room_for_a_bare_answer();
    // The frame goes to the handler, whose put may keep it as the content.
    handler.answer(message, std::move(large_), outgoing_);
    return answer_buffered(handler);
}

peer_connection::outcome peer_connection::on_writable(request_handler &handler)
{
    if (flush() == outcome::close)
        return outcome::close;
    return writing() ? outcome::keep : closed_when_out_of_memory([&] { return answer_buffered(handler); });
}

peer_connection::outcome peer_connection::answer_buffered(request_handler &handler)
{
    for (;;) {
        const progress made = answer_some(handler);
        // A broken stream still gets what was answered before, and the
        // refusal of a frame of another version.
        if (flush() == outcome::close || made == progress::broken)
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
        if (scan.state == protocol::frame_state::bad_version) {
            refuse_version(protocol::version_of(rest));
            return progress::broken;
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
        if (!room_for_an_answer())
            break;
        handler.answer(message, nullptr, outgoing_);
        offset += scan.frame_size;
    }
    if (offset > 0) {
        std::memmove(incoming_.data(), incoming_.data() + offset, filled_ - offset);
        filled_ -= offset;
    }
    if (needed > small_frame_limit)
        move_to_large_frame(needed);
    else if (needed > incoming_.size())
        incoming_.resize(needed);
    return made;
}

bool peer_connection::room_for_an_answer()
{
    try {
        outgoing_.make_room_for_a_bare_answer();
        return true;
    } catch (const std::bad_alloc &) {
        // The answers that wait free their memory once sent, and the request
        // is answered then; with none waiting, there is nothing to wait for.
        if (outgoing_.empty())
            throw;
        return false;
    }
}

void peer_connection::move_to_large_frame(std::size_t frame_size)
{
    large_ = std::make_shared<frame_block>(frame_size);
    std::size_t room = 0;
    // The input buffer holds less than a first block's room.
    std::memcpy(large_->room(room), incoming_.data(), filled_);
    large_->commit(filled_);
    filled_ = 0;
}

peer_connection::outcome peer_connection::flush()
{
    const std::size_t waiting = outgoing_.size();
    const bool new_answers = waiting > unsent_after_flush_;
    const output_queue::outcome sent = outgoing_.send_to(fd_);
    unsent_after_flush_ = outgoing_.size();
    // The clock is read only when something moved: new answers that now
    // wait, or bytes that went out.
    if (sent == output_queue::outcome::pending && (new_answers || unsent_after_flush_ < waiting))
        last_progress_ = clock::now();
    else if (unsent_after_flush_ < waiting)
        note_progress();
    return sent == output_queue::outcome::broken ? outcome::close : outcome::keep;
}

} // namespace vlm::node
