// The client library against a node that answers record requests with
// scripted bytes: whatever arrives, the call fails with a code, nothing is
// allocated for sizes the bytes do not hold, and the next call starts on a
// new connection.
#include "citrusleaf/citrusleaf.h"
#include "client_testing.hpp"
#include "wire/codec.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace citrusleaf::testing;
using namespace std::string_literals;
namespace wire = citrusleaf::wire;

std::string info_frame(const std::vector<wire::info_entry> &entries)
{
    std::string frame;
    wire::encode_info_answer(entries, frame);
    return frame;
}

// A loopback node that answers every info request with info_answer (by
// default its name) and every record request with answer, then closes the
// connection when close_after is set.
class scripted_node {
public:
    scripted_node(std::string answer, bool close_after, std::string info_answer = info_frame({{"node", "SCRIPTED"}}))
        : answer_(std::move(answer)), info_answer_(std::move(info_answer)), close_after_(close_after)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~scripted_node()
    {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }
    scripted_node(const scripted_node &) = delete;
    scripted_node &operator=(const scripted_node &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            answer_requests(fd);
            ::close(fd);
        }
    }

    void answer_requests(int fd)
    {
        std::string incoming;
        char chunk[4096];
        for (;;) {
            const wire::frame_scan scan = wire::scan_frame(incoming);
            if (scan.state == wire::frame_state::complete) {
                incoming.erase(0, scan.frame_size);
                const std::string &reply = scan.type == wire::frame_type::info ? info_answer_ : answer_;
                if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 ||
                    (scan.type == wire::frame_type::message && close_after_))
                    return;
                continue;
            }
            const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
            if (received <= 0)
                return;
            incoming.append(chunk, static_cast<std::size_t>(received));
        }
    }

    const std::string answer_;
    const std::string info_answer_;
    const bool close_after_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_ = 0;
    std::thread server_;
};

// A whole answer frame holding one bin.
std::string answer_with_bin(wire::particle_type particle, std::string_view name, std::string_view data)
{
    wire::message answer;
    answer.operations = {{wire::operation_type::read, particle, name, data}};
    std::string frame;
    wire::encode_message(answer, frame);
    return frame;
}

const std::string good_answer = answer_with_bin(wire::particle_type::blob, "d", "v");

using misbehaving_node = initialised;

TEST_F(misbehaving_node, a_good_answer_keeps_the_connection)
{
    scripted_node node(good_answer, false);
    cluster_of c(node.port());
    ASSERT_EQ(c.added, CITRUSLEAF_OK);
    for (int call = 0; call < 2; ++call) {
        const record_read read = get_all(c.cluster, "k");
        ASSERT_EQ(read.result, CITRUSLEAF_OK);
        ASSERT_EQ(read.bins.size(), 1u);
        EXPECT_EQ(read.bins[0].bytes, "v");
    }
    EXPECT_EQ(node.connections(), 2) << "the seed's probe, then one connection for both calls";
}

TEST_F(misbehaving_node, a_bad_answer_fails_the_call_and_closes_its_connection)
{
    std::string header_size_21 = good_answer;
    header_size_21[8] = 21;
    struct bad_answer {
        const char *what;
        std::string bytes;
        bool close_after;
        cl_rv result;
    };
    const bad_answer cases[] = {
        {"protocol version 1", "\x01" + good_answer.substr(1), false, CITRUSLEAF_FAIL_PROTOCOL},
        {"a compressed frame", "\x02\x04\x00\x00\x00\x00\x00\x00"s, false, CITRUSLEAF_FAIL_PROTOCOL},
        {"an info frame", info_frame({{"node", "X"}}), false, CITRUSLEAF_FAIL_PROTOCOL},
        {"a size of 2^48 - 1", "\x02\x03\xff\xff\xff\xff\xff\xff"s, false, CITRUSLEAF_FAIL_PROTOCOL},
        {"bytes after the frame", good_answer + "x", false, CITRUSLEAF_FAIL_PROTOCOL},
        {"a header size of 21", header_size_21, false, CITRUSLEAF_FAIL_PROTOCOL},
        {"a bin name of 16 bytes", answer_with_bin(wire::particle_type::blob, "sixteen-bytes...", "v"), false,
         CITRUSLEAF_FAIL_PROTOCOL},
        {"an integer of 7 bytes", answer_with_bin(wire::particle_type::integer, "i", "1234567"), false,
         CITRUSLEAF_FAIL_PROTOCOL},
        {"a null bin with bytes", answer_with_bin(wire::particle_type::null, "n", "x"), false,
         CITRUSLEAF_FAIL_PROTOCOL},
        {"half an answer, then the end", good_answer.substr(0, good_answer.size() / 2), true,
         CITRUSLEAF_FAIL_CONNECTION},
        {"nothing, then the end", "", true, CITRUSLEAF_FAIL_CONNECTION},
    };
    for (const bad_answer &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_node node(c.bytes, c.close_after);
        cluster_of cluster(node.port());
        ASSERT_EQ(cluster.added, CITRUSLEAF_OK);
        EXPECT_EQ(get_all(cluster.cluster, "k").result, c.result);
        EXPECT_EQ(get_all(cluster.cluster, "k").result, c.result);
        EXPECT_EQ(node.connections(), 3) << "the probe, then a new connection for each failed call";
    }
}

TEST_F(misbehaving_node, a_seed_that_answers_no_node_name_is_refused)
{
    struct bad_info {
        const char *what;
        std::string bytes;
    };
    const bad_info cases[] = {
        {"no node entry", info_frame({{"build", "1"}})},
        {"an empty node name", info_frame({{"node", ""}})},
        {"a record frame", good_answer},
    };
    for (const bad_info &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_node node(good_answer, false, c.bytes);
        const cluster_of cluster(node.port());
        EXPECT_EQ(cluster.added, CITRUSLEAF_FAIL_PROTOCOL);
    }
}

} // namespace
