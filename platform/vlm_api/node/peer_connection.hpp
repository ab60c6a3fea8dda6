// One client connection of the node: bytes in, whole requests answered in
// order, answers out. Only its worker thread touches it.
#pragma once

#include "frame_block.hpp"
#include "output_queue.hpp"
#include "request_handler.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::node {

class peer_connection {
public:
    enum class outcome { keep, close };
    using clock = std::chrono::steady_clock;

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
    // True (and logged) when a frame has stayed incomplete for limit with no
    // byte moving either way, or answers have waited that long with no byte
    // of them taken: the peer has stalled, stopped reading or left without
    // closing.
    bool stalled(clock::time_point now, std::chrono::milliseconds limit);

private:
    enum class progress { waiting_for_bytes, output_full, broken };

    // Runs work; a failure to allocate closes this connection, not the node.
    template <typename Work>
    outcome closed_when_out_of_memory(Work &&work);
    outcome receive_small(request_handler &handler);
    // Receives into the block of a large frame; answers it once it is whole.
    outcome receive_large(request_handler &handler);
    outcome answer_buffered(request_handler &handler);
    // Answers whole requests until the input runs out or the output is full.
    progress answer_some(request_handler &handler);
    // Room in the output for the answer of the next request, made before
    // the request runs, so that its answer, or a refusal for want of
    // memory, can always go out. False when memory ran out while answers
    // wait to be sent: the request waits for them.
    bool room_for_an_answer();
    // The bytes of an incomplete frame too large for the input buffer go to
    // a block of their own, which receives the rest.
    void move_to_large_frame(std::size_t frame_size);
    // Logs why the connection closes; allocates nothing, so that it can
    // say that memory ran out.
    void refuse(std::string_view why, std::string_view detail = {});
    // Logs and answers a frame of another version; the connection then closes.
    void refuse_version(std::uint8_t version);
    // Bytes moved: restarts the time-out of an incomplete frame.
    void note_progress();
    // Sends what is pending; answers left waiting are timed from their last
    // progress (new answers, or bytes that went out).
    outcome flush();

    int fd_;
    std::string peer_;
    std::size_t max_frame_size_;
    // Small frames, several at a time; a large frame moves to large_ once
    // its header is in.
    std::string incoming_;
    std::size_t filled_ = 0;
    std::shared_ptr<frame_block> large_;
    output_queue outgoing_;
    std::size_t unsent_after_flush_ = 0;
    clock::time_point last_progress_ = clock::now();
};

} // namespace vlm::node
