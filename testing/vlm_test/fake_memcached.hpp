// A memcached server that answers with fixed replies, for tests of what a
// client does with a server that is broken or lies: it serves one
// connection at a time on a free loopback port, answers "version" as a
// server does, reads the data block of a storage command, and sends the
// reply given for each kind of command, whatever the key ("{key}" in a
// reply stands for the key asked for): at once, or one byte every pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vlm::test {

class fake_memcached {
public:
    struct replies {
        std::string get;                    // to "get"
        std::string store = "STORED\r\n";   // to "add", "replace" and "set"
        std::string remove = "DELETED\r\n"; // to "delete"
    };

    explicit fake_memcached(replies answers, std::chrono::milliseconds pace = std::chrono::milliseconds(0));
    ~fake_memcached();
    fake_memcached(const fake_memcached &) = delete;
    fake_memcached &operator=(const fake_memcached &) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve(int peer) const;

    void send_reply(int peer, const std::string &reply) const;

    replies answers_;
    std::chrono::milliseconds pace_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread server_;
};

} // namespace vlm::test
