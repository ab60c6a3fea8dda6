// One TCP connection to a node, with every wait bounded by a time-out: the
// request/response exchange under the client library's handles.
#pragma once

#include "vlm_api.h"

#include "protocol/codec.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::api {

class node_socket {
public:
    node_socket() = default;
    ~node_socket();
    node_socket(const node_socket &) = delete;
    node_socket &operator=(const node_socket &) = delete;

    // Resolves host (a name or a numeric address) and connects to the first
    // address that accepts within timeout_ms; the system resolver's own wait
    // for a name is not bounded by it. Closes any previous
    // connection first. Unknown host: vlm_error_host_not_found.
    vlm_error_t open(const char *host, std::uint16_t port, int timeout_ms);
    void close();

    // Sends one request and waits for its response, both within timeout_ms.
    // The contents are sent from where the message points, not copied. The
    // response's views point into this object until the next exchange.
    // After a failure other than entry_too_large the stream is in an unknown
    // state and the caller should close the socket.
    vlm_error_t exchange(const protocol::request &message, protocol::response &answer, int timeout_ms);

    // The last response's content in a malloc block of its own, for the
    // caller to free: a large content is received into such a block, which
    // is given away here without a copy. Null when the content is not in
    // one; the caller then copies it.
    void *take_received_content(std::string_view content);

private:
    using clock = std::chrono::steady_clock;

    struct release {
        void operator()(char *bytes) const { std::free(bytes); }
    };

    vlm_error_t send_all(clock::time_point deadline);
    vlm_error_t receive_frame(protocol::response &answer, clock::time_point deadline);
    // Receives the rest of a frame whose content is larger than the receive
    // buffer: the content into a block of its own, the rest after the head.
    vlm_error_t receive_large_content(protocol::response &answer, std::size_t filled, std::size_t frame_size,
                                      std::size_t content_size, clock::time_point deadline);
    // One receive into [at, at + size) within the deadline; got counts the
    // bytes. The end of the peer's stream is a lost connection.
    vlm_error_t receive_some(char *at, std::size_t size, clock::time_point deadline, std::size_t &got);
    vlm_error_t receive_exactly(char *at, std::size_t size, clock::time_point deadline);
    // Bounds the next blocking send or receive by what is left until deadline.
    vlm_error_t bound_next_wait(clock::time_point deadline);
    void release_large_buffers();

    int fd_ = -1;
    int applied_timeout_ms_ = -1;
    protocol::gathered_frame outgoing_;
    std::string incoming_;
    std::unique_ptr<char, release> content_block_;
};

} // namespace vlm::api
