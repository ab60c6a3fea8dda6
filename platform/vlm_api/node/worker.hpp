// One thread of the node's fixed pool: an epoll loop over the connections
// handed to it. A connection stays with one worker for its whole life, so
// its requests are answered in order and its state needs no lock.
#pragma once

#include "peer_connection.hpp"
#include "request_handler.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlm::node {

class worker {
public:
    // Throws std::system_error when the epoll or wake-up descriptors cannot be made.
    // A connection whose frame stays incomplete for frame_timeout, with no
    // byte moving, or whose answers wait that long with none of their bytes
    // taken, is closed.
    worker(request_handler handler, statistics &counters, std::size_t max_frame_size,
           std::chrono::milliseconds frame_timeout);
    ~worker();
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;

    void start();
    // Hands a connected socket to this worker; called from another thread.
    // Throws std::bad_alloc, the socket not taken, when memory runs out.
    void adopt(int fd, std::string peer);
    // Ends the loop, closes the connections and joins the thread.
    void stop();

private:
    // A connection and the events its epoll entry waits for.
    struct watched {
        watched(int fd, std::string peer, std::size_t max_frame_size) : connection(fd, std::move(peer), max_frame_size)
        {}
        peer_connection connection;
        bool waits_for_output = false;
    };

    void run();
    void take_pending();
    // Serves the connection fd from now on; closes it when there is no
    // memory for it.
    void watch(int fd, std::string peer);
    void serve(watched &entry, unsigned events);
    void close_connection(watched *entry);
    void close_stalled();

    request_handler handler_;
    statistics &counters_;
    std::size_t max_frame_size_;
    std::chrono::milliseconds frame_timeout_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex pending_lock_;
    std::vector<std::pair<int, std::string>> pending_;
    std::unordered_map<watched *, std::unique_ptr<watched>> connections_;
    std::thread thread_;
};

} // namespace vlm::node
