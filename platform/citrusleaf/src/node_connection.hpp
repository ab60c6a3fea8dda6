// One TCP connection to a node, every wait bounded by a deadline: the
// request/answer exchange under a cluster object. After any failure the
// connection is closed, so that a late answer to a request that failed is
// never read as the answer to the next one.
#pragma once

#include "citrusleaf/citrusleaf.h"
#include "wire/message.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace citrusleaf {

// A node's address, resolved once.
struct node_address {
    sockaddr_storage address{};
    socklen_t size = 0;
};

class node_connection {
public:
    using clock = std::chrono::steady_clock;

    node_connection() = default;
    ~node_connection();
    node_connection(const node_connection &) = delete;
    node_connection &operator=(const node_connection &) = delete;

    // Connects to the first address that accepts before deadline, unless a
    // connection is open already and fit for a request. A kept connection
    // that the node closed, or that holds bytes nobody asked for, is closed
    // first and replaced: an idle close then costs no request, and a stray
    // frame is never read as the next request's answer.
    cl_rv ensure_open(const std::vector<node_address> &addresses, clock::time_point deadline);
    void close();

    // Sends request (one whole frame) and receives one whole frame of type
    // expected, both before deadline; answer then views it, in this object,
    // until the next exchange. Frames over the codec's limit are refused.
    // Closes the connection on any failure.
    cl_rv exchange(std::string_view request, wire::frame_type expected, std::string_view &answer,
                   clock::time_point deadline);

private:
    cl_rv send_all(std::string_view bytes, clock::time_point deadline);
    cl_rv receive_frame(wire::frame_type expected, std::string_view &answer, clock::time_point deadline);
    // Waits for the connect to finish or fail.
    cl_rv wait_until_ready(short events, clock::time_point deadline);
    // Bounds the next blocking send or receive by what is left until deadline.
    cl_rv bound_next_wait(clock::time_point deadline);
    // False when the open connection has been closed by the node or holds
    // unread bytes; looks without waiting.
    bool idle_and_open() const;
    // Makes room for at least one more byte after the have received ones,
    // doubling the space but never beyond frame_size when that is known.
    void grow_receive_space(std::size_t have, std::size_t frame_size);

    int fd_ = -1;
    int applied_timeout_ms_ = -1;
    // Receive space, grown as an answer's bytes arrive and then kept, so that
    // the usual answer is read without clearing or allocating anything. It
    // follows the bytes, never the size a frame announces: a node that
    // announces a large answer and sends little costs little.
    std::unique_ptr<char[]> incoming_;
    std::size_t incoming_size_ = 0;
};

} // namespace citrusleaf
