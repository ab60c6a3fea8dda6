// A node that misbehaves on purpose, for tests of the client library's
// defences: it accepts one connection on a free loopback port and, once the
// first bytes of a request have come, sends a fixed answer (perhaps none,
// perhaps a header that lies about its size, perhaps more than one frame) in
// one send, then hangs up, sends more bytes nobody asked for (at once or
// once the next request has come), or just holds the connection open,
// reading nothing more, until the object dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

// A socket listening on a free port of 127.0.0.1 with the given backlog;
// port receives the port.
int listen_on_loopback(int backlog, std::uint16_t &port);

class fake_node {
public:
    enum class then {
        hold,
        // The end of the stream goes out with the answer's last bytes, so
        // the client finds it there as soon as it has the answer.
        hang_up,
        // The pieces of `more` follow the answer, one send each, each 50 ms
        // after what went before.
        send_more,
        // As send_more, once the first bytes of the next request have come.
        send_more_after_next_request,
    };

    explicit fake_node(std::string answer = {}, then after_answer = then::hold, std::vector<std::string> more = {});
    ~fake_node();
    fake_node(const fake_node &) = delete;
    fake_node &operator=(const fake_node &) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread acceptor_;
};

} // namespace vlm::test
