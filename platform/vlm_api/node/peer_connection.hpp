// One client connection of the node: bytes in, whole requests answered in
// order, answers out. Only its worker thread touches it.
#pragma once

#include "request_handler.hpp"

#include <cstddef>
#include <string>

namespace vlm::node {

class peer_connection {
public:
    enum class outcome { keep, close };

    // Takes ownership of fd, a connected non-blocking socket.
    peer_connection(int fd, std::string peer, std::size_t max_frame_size);
    ~peer_connection();
    peer_connection(const peer_connection &) = delete;
    peer_connection &operator=(const peer_connection &) = delete;

    int fd() const { return fd_; }
    // True while answers wait for the socket to take them; the connection
    // then reads nothing more, so a client that does not read its answers
    // cannot make the node buffer without bound.
    bool writing() const { return !outgoing_.empty(); }

    // Reads what the socket holds, answers every whole request, sends.
    outcome on_readable(request_handler &handler);
    // Sends what is pending, then answers requests already read.
    outcome on_writable(request_handler &handler);

private:
    enum class progress { waiting_for_bytes, output_full, broken };

    outcome answer_buffered(request_handler &handler);
    // Answers whole requests until the input runs out or the output is full.
    progress answer_some(request_handler &handler);
    outcome flush();
    void refuse(const char *why);

    int fd_;
    std::string peer_;
    std::size_t max_frame_size_;
    std::string incoming_;
    std::size_t filled_ = 0;
    std::string outgoing_;
    std::size_t sent_ = 0;
};

} // namespace vlm::node
