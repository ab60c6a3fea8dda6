// One TCP connection to a node, with every wait bounded by a time-out: the
// request/response exchange under the client library's handles.
#pragma once

#include "vlm_api.h"

#include "protocol/codec.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vlm::api {

class node_socket {
public:
    using clock = std::chrono::steady_clock;

    node_socket() = default;
    node_socket(const node_socket &) = delete;
    node_socket &operator=(const node_socket &) = delete;

    // Resolves host (a name or a numeric address) and connects to the first
    // address that accepts before deadline; the system resolver's own wait
    // for a name is not bounded by it. Closes any previous
    // connection first. Unknown host: vlm_error_host_not_found.
    vlm_error_t open(const char *host, std::uint16_t port, clock::time_point deadline);
    void close();

    // Sends one request and waits for its response, both before deadline.
    // The request carries the connection's next identifier; a frame that
    // does not repeat it (one the node sent unasked, or an answer sent
    // twice) fails the exchange with vlm_error_protocol, and so do bytes
    // after the response. The contents are sent from where the message
    // points, not copied. The response's views point into this
    // object until the next exchange or release_large_buffers. After a
    // failure other than entry_too_large the stream is in an unknown state
    // and the caller should close the socket.
    vlm_error_t exchange(const protocol::request &message, protocol::response &answer, clock::time_point deadline);

    // The last response's content in a malloc block of its own, for the
    // caller to free: a large content is received into such a block, which
    // is given away here without a copy. Null when the content is not in
    // one; the caller then copies it.
    void *take_received_content(std::string_view content);

    // Gives back the buffers that a large exchange grew, once its answer has
    // been read: an idle handle keeps little memory. close() does it too.
    void release_large_buffers();

private:
    // A descriptor closed by its owner's end, also when an exception (a
    // fault signal's, thrown into a wait) leaves the owner's scope.
    class descriptor {
    public:
        descriptor() = default;
        explicit descriptor(int fd) : fd_(fd) {}
        ~descriptor() { reset(); }
        descriptor(descriptor &&other) noexcept;
        descriptor &operator=(descriptor &&other) noexcept;

        int get() const { return fd_; }
        void reset();

    private:
        int fd_ = -1;
    };

    // Memory that bytes are received into: from malloc, not zero-filled,
    // grown by realloc, which moves the pages of a large block instead of
    // copying them.
    class byte_block {
    public:
        byte_block() = default;
        ~byte_block() { std::free(bytes_); }
        byte_block(const byte_block &) = delete;
        byte_block &operator=(const byte_block &) = delete;

        char *data() const { return bytes_; }
        std::size_t capacity() const { return capacity_; }
        // Grows to size bytes (at least 1), keeping its bytes; false (the
        // block unchanged) when memory runs out.
        bool resize(std::size_t size);
        void reset();
        // Gives the block away, to be freed with free().
        char *release();

    private:
        char *bytes_ = nullptr;
        std::size_t capacity_ = 0;
    };

    vlm_error_t send_all(clock::time_point deadline);
    vlm_error_t receive_frame(protocol::response &answer, clock::time_point deadline);
    // Receives the rest of a frame whose content is larger than the receive
    // buffer: the content into a block of its own, the rest after the head.
    // Each block grows with the bytes that arrive, never past what the frame
    // announced, so that a peer that only announces a large frame commits
    // no memory.
    vlm_error_t receive_large_content(protocol::response &answer, std::size_t filled, std::size_t frame_size,
                                      std::size_t content_size, clock::time_point deadline);
    // One receive into [at, at + size) within the deadline; got counts the
    // bytes. The end of the peer's stream is a lost connection.
    vlm_error_t receive_some(char *at, std::size_t size, clock::time_point deadline, std::size_t &got);
    vlm_error_t receive_exactly(char *at, std::size_t size, clock::time_point deadline);
    // Receives bytes [filled, size) into block, growing it as they arrive.
    vlm_error_t receive_growing(byte_block &block, std::size_t filled, std::size_t size, clock::time_point deadline);
    // vlm_error_success when nothing is there to read, without waiting.
    vlm_error_t expect_nothing_unread();
    // Moves fd to 3 or above; false, with errno, when it cannot.
    static bool above_standard_streams(descriptor &fd);
    // Bounds the next blocking send or receive by what is left until deadline.
    vlm_error_t bound_next_wait(clock::time_point deadline);

    descriptor fd_;
    int applied_timeout_ms_ = -1;
    // The identifier of the last request sent on this connection.
    std::uint32_t last_id_ = 0;
    protocol::gathered_frame outgoing_;
    byte_block incoming_;
    byte_block content_block_;
};

} // namespace vlm::api
