// The answers of one connection that wait for its socket, in order: encoded
// bytes, and large contents by reference to the stored bytes, so that a get
// of a large entry is sent without copying it.
#pragma once

#include "content.hpp"
#include "protocol/message.hpp"

#include <cstddef>
#include <deque>
#include <string>

namespace vlm::node {

class output_queue {
public:
    enum class outcome { sent, pending, broken };

    // Appends the frame of message. When its content is large and is the
    // bytes of kept, it is sent from there; otherwise it is copied. False
    // when the message does not fit a frame (nothing appended). Throws
    // std::bad_alloc, nothing appended, when memory runs out.
    bool append(const protocol::response &message, const content &kept);

    // Makes room for the frame of an answer without content, so that such
    // an answer can then be appended without allocating. Throws
    // std::bad_alloc when memory runs out.
    void make_room_for_a_bare_answer();

    // Bytes waiting to be sent.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Sends what the non-blocking socket fd takes: sent when everything went
    // out, pending when the socket is full, broken when the connection is.
    outcome send_to(int fd);

private:
    struct piece {
        std::string bytes; // used when shared is empty
        content shared;
        std::string_view view() const { return shared.empty() ? std::string_view(bytes) : shared.bytes(); }
    };

    bool append_frame(const protocol::response &message, const content &kept);
    void append_bytes(std::string_view bytes);
    void drop_sent(std::size_t sent);

    std::deque<piece> pieces_;
    std::size_t front_sent_ = 0; // bytes of the first piece already sent
    std::size_t size_ = 0;
};

} // namespace vlm::node
