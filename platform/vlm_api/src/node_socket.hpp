// One TCP connection to a node, with every wait bounded by a time-out: the
// request/response exchange under the client library's handles.
#pragma once

#include "vlm_api.h"

#include "protocol/message.hpp"

#include <chrono>
#include <cstdint>
#include <string>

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
    // The response's views point into this object until the next exchange.
    // After a failure other than entry_too_large the stream is in an unknown
    // state and the caller should close the socket.
    vlm_error_t exchange(const protocol::request &message, protocol::response &answer, int timeout_ms);

private:
    using clock = std::chrono::steady_clock;

    vlm_error_t send_all(clock::time_point deadline);
    vlm_error_t receive_frame(protocol::response &answer, clock::time_point deadline);
    // Bounds the next blocking send or receive by what is left until deadline.
    vlm_error_t bound_next_wait(clock::time_point deadline);
    void release_large_buffers();

    int fd_ = -1;
    int applied_timeout_ms_ = -1;
    std::string outgoing_;
    std::string incoming_;
};

} // namespace vlm::api
