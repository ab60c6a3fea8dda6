/*
 * A thread accepts connections on a loopback port and hands each one, one at a time, to serve.
 * serve gathers the received bytes, takes whole commands off the front, and passes the matching
 * canned reply to send_reply, which writes it at once or one byte per pace. done_ is the state the
 * threads share. The loops wait in 50 ms polls, so the destructor's flag is seen soon after it is
 * set.
 */
#include "vlm_test/fake_memcached.hpp"

#include "vlm_test/fake_node.hpp"

#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vlm::test {

namespace {

// Waits up to 50 ms for fd to be readable.
bool readable(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 50) > 0;
}

// reply with every "{key}" in it replaced by key.
std::string with_key(std::string reply, const std::string &key)
{
    // The search resumes past the inserted key, so a key that itself contains "{key}" is not
    // expanded again. For example, "VALUE {key} 0 1" with key "a" becomes "VALUE a 0 1".
    for (auto at = reply.find("{key}"); at != std::string::npos; at = reply.find("{key}", at + key.size()))
        reply.replace(at, 5, key);
    return reply;
}

} // namespace

fake_memcached::fake_memcached(replies answers, std::chrono::milliseconds pace)
    : answers_(std::move(answers)), pace_(pace)
{
    listen_fd_ = listen_on_loopback(16, port_);
    server_ = std::thread([this] {
        while (!done_.load()) {
            if (!readable(listen_fd_))
                continue;
            const int peer = ::accept(listen_fd_, nullptr, nullptr);
            if (peer >= 0) {
                // Connections are served one at a time: a second client waits in the backlog until
                // this one ends.
                serve(peer);
                ::close(peer);
            }
        }
    });
}

fake_memcached::~fake_memcached()
{
    done_.store(true);
    // Joined before the close, because the thread polls and accepts on listen_fd_ until it sees
    // done_.
    server_.join();
    ::close(listen_fd_);
}

void fake_memcached::send_reply(int peer, const std::string &reply) const
{
    if (pace_.count() == 0) {
        ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        return;
    }
    // Until the client has gone: the next connection waits for this one.
    for (std::size_t at = 0; at < reply.size() && !done_.load(); ++at) {
        if (::send(peer, &reply[at], 1, MSG_NOSIGNAL) != 1)
            return;
        std::this_thread::sleep_for(pace_);
    }
}

void fake_memcached::serve(int peer) const
{
    std::string pending;
    while (!done_.load()) {
        const auto line_end = pending.find("\r\n");
        if (line_end != std::string::npos) {
            std::istringstream words(pending.substr(0, line_end));
            std::string command, key;
            unsigned long flags = 0, expiry = 0, size = 0;
            // Only the first key of a multi-key get is read, and numbers missing from a shorter
            // command stay 0.
            words >> command >> key >> flags >> expiry >> size;
            const bool stores = command == "add" || command == "replace" || command == "set";
            // A storage command is answered once its data block and line end are in.
            const std::size_t request = line_end + 2 + (stores ? size + 2 : 0);
            if (pending.size() >= request) {
                pending.erase(0, request);
                const std::string reply = command == "version"  ? "VERSION 1.6.18\r\n"
                                          : command == "get"    ? answers_.get
                                          : stores              ? answers_.store
                                          : command == "delete" ? answers_.remove
                                                                : "ERROR\r\n";
                send_reply(peer, with_key(reply, key));
                // The loop goes round again before reading, so pipelined requests already buffered
                // are answered in order.
                continue;
            }
        }
        if (!readable(peer))
            continue;
        char chunk[4096];
        const ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
        // Zero means the client closed; an error also ends the connection.
        if (got <= 0)
            return;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
}

} // namespace vlm::test
