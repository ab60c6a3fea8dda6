/*
 * Sets up misbehaving servers on loopback. listen_on_loopback gives a listening socket on a port
 * the kernel picks. fake_node runs one thread that accepts a single connection, plays the scripted
 * answer and what follows it, and then keeps the socket open until the destructor sets done_. The
 * destructor shuts the listening socket down so that a thread still blocked in accept returns and
 * can be joined.
 */
#include "vlm_test/fake_node.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlm::test {

int listen_on_loopback(int backlog, std::uint16_t &port)
{
    // Port 0 in the zeroed address lets the kernel choose, and getsockname then reads the choice
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed bind or listen marks the test failed, but the descriptor is still returned.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), size), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

fake_node::fake_node(std::string answer, then after_answer, std::vector<std::string> more)
{
    listen_fd_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this, answer = std::move(answer), after_answer, more = std::move(more)] {
        const int peer = ::accept(listen_fd_, nullptr, nullptr);
        char request[64];
        // Only the first bytes of the request, up to 64, are awaited. With an empty answer nothing
        // is read or sent, and the connection is just held.
        if (peer >= 0 && !answer.empty() && ::recv(peer, request, sizeof request, 0) > 0) {
            // Corked, the last bytes and the end of the stream leave in one segment.
            const int on = 1;
            if (after_answer == then::hang_up)
                ::setsockopt(peer, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (after_answer == then::hang_up)
                ::shutdown(peer, SHUT_WR);
            const bool next_request_first = after_answer == then::send_more_after_next_request;
            // send_more goes on at once. send_more_after_next_request first blocks until the
            // client sends again, and if the client closes instead, nothing more is sent.
            if (after_answer == then::send_more ||
                (next_request_first && ::recv(peer, request, sizeof request, 0) > 0)) {
                for (const std::string &piece : more) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
                }
            }
        }
        // The connection is held open without reading; the 10 ms naps bound how long the
        // destructor's join waits.
        while (!done_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // peer is negative when the destructor's shutdown woke accept.
        if (peer >= 0)
            ::close(peer);
    });
}

fake_node::~fake_node()
{
    done_.store(true);
    // Wakes an accept that still waits.
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
}

} // namespace vlm::test
