// A proxy in front of a real node that holds back what the node sends for a
// while before passing it on, as a slow node would: for tests of what a
// client does while it waits for an answer, or that repeats its first
// answer, as a faulty node or network could. Requests pass at once. It
// serves the first connection made to it, until either side closes or the
// object dies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vlm::test {

class delaying_proxy {
public:
    // Relays to 127.0.0.1:node_port; each piece of the node's output
    // reaches the client delay after it came. With repeat_first, the first
    // piece goes out once more repeat_first after it came, and the pieces
    // after it wait behind it.
    delaying_proxy(int node_port, std::chrono::milliseconds delay,
                   std::optional<std::chrono::milliseconds> repeat_first = std::nullopt);
    ~delaying_proxy();
    delaying_proxy(const delaying_proxy &) = delete;
    delaying_proxy &operator=(const delaying_proxy &) = delete;

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    void relay(int node_port, std::chrono::milliseconds delay, std::optional<std::chrono::milliseconds> repeat_first);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread relay_;
};

} // namespace vlm::test
