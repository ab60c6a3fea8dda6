/*
 * A relay on loopback that carries one client's connection to a node and holds back what the node
 * answers. The constructor opens a listening port and starts a relay thread; the destructor sets
 * done_, joins the thread and closes the listening socket, so done_ is the only value the two
 * threads touch after start. The relay accepts one client, connects to the node and forwards
 * requests at once. Each chunk the node sends is queued with a release time of now plus delay,
 * and, when repeat_first is set, the first chunk is queued a second time to go out repeat_first
 * after its arrival.
 */
#include "vlm_test/delaying_proxy.hpp"

#include "vlm_test/fake_node.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vlm::test {
namespace {

using clock = std::chrono::steady_clock;

// How long the relay sleeps at most before it looks whether it is to stop.
constexpr int check_ms = 20;

int connect_to_loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect is reported as a test failure, but the descriptor is still returned.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A zero or
        // negative result ends with false.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// What one receive brings; empty at the end of the stream or on an error.
std::string receive_some(int fd)
{
    char chunk[65536];
    // One recv, at most 64 KiB. Delays apply to the chunks recv happens to return, not to whole
    // messages.
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

int milliseconds_until(clock::time_point when)
{
    // Rounding up turns 0.3 ms left into 1 ms rather than a zero timeout that would spin. The
    // clamp caps the wait at check_ms (75 ms left gives 20), so done_ is looked at often.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, check_ms));
}

} // namespace

delaying_proxy::delaying_proxy(int node_port, std::chrono::milliseconds delay,
                               std::optional<std::chrono::milliseconds> repeat_first)
{
    listen_fd_ = listen_on_loopback(1, port_);
    relay_ = std::thread([this, node_port, delay, repeat_first] { relay(node_port, delay, repeat_first); });
}

delaying_proxy::~delaying_proxy()
{
    // The relay looks at done_ between polls of at most check_ms, so the join does not wait for a
    // client that never comes.
    done_.store(true);
    relay_.join();
    ::close(listen_fd_);
}

void delaying_proxy::relay(int node_port, std::chrono::milliseconds delay,
                           std::optional<std::chrono::milliseconds> repeat_first)
{
    pollfd accepting{listen_fd_, POLLIN, 0};
    // Waits in check_ms slices, so a proxy destroyed before any client connects still ends its
    // thread.
    while (!done_.load() && ::poll(&accepting, 1, check_ms) <= 0) {
    }
    if (done_.load())
        return;
    // Only this one client is ever accepted.
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int node = connect_to_loopback(node_port);
    std::deque<std::pair<clock::time_point, std::string>> held;
    bool open = client >= 0 && node >= 0;
    while (open && !done_.load()) {
        pollfd watched[2] = {{client, POLLIN, 0}, {node, POLLIN, 0}};
        ::poll(watched, 2, held.empty() ? check_ms : milliseconds_until(held.front().first));
        if (watched[0].revents != 0) {
            const std::string request = receive_some(client);
            // Requests go to the node at once. End of stream or an error from the client ends the
            // relay.
            open = !request.empty() && send_all(node, request);
        }
        if (open && watched[1].revents != 0) {
            std::string answer = receive_some(node);
            open = !answer.empty();
            if (open)
                held.emplace_back(clock::now() + delay, std::move(answer));
            // What the node sends next waits behind the repeat: the queue
            // goes out in its order.
            if (open && repeat_first) {
                // The copy is made before reset, so only the node's first chunk is repeated,
                // repeat_first after it arrived.
                std::string again = held.back().second;
                held.emplace_back(clock::now() + *repeat_first, std::move(again));
                repeat_first.reset();
            }
        }
        // Only due chunks at the front go out. A later chunk due earlier still waits behind the
        // front.
        while (open && !held.empty() && held.front().first <= clock::now()) {
            open = send_all(client, held.front().second);
            held.pop_front();
        }
    }
    ::close(client);
    ::close(node);
}

} // namespace vlm::test
