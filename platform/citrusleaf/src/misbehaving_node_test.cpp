// The client library against a node that answers record requests with
// scripted bytes: whatever arrives, the call fails with a code within its
// deadline, memory follows the bytes that arrive and not the sizes they
// announce, and the next call starts on a new connection, also when the node
// closed the last one or sent what nobody asked for.
#include "citrusleaf/citrusleaf.h"
#include "client_testing.hpp"
#include "vlm_test/process.hpp"
#include "wire/codec.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// What a scripted node does once it has sent a record answer.
enum class afterwards {
    keep_open,
    close,            // the end of the connection travels in the answer's segment
    close_later,      // closes 50 ms after the answer, as after an idle time-out
    send_stray_later, // 50 ms after the answer, sends a not-found answer that nobody asked for
    hold,             // sends nothing more; closes when the client does, or after 3 s
};

// A scripted node's answers: answer to every record request, info_answer
// (by default its name) to every info request. With ends_mid_request, the
// node closes as soon as a record request starts to arrive, unread.
struct script {
    std::string answer;
    afterwards then = afterwards::keep_open;
    std::string info_answer = info_frame({{"node", "SCRIPTED"}});
    bool ends_mid_request = false;
};

// A loopback node that follows a script, each connection on its own thread.
class scripted_node {
public:
    explicit scripted_node(script followed) : script_(std::move(followed))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_connections(); });
    }
    ~scripted_node()
    {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &handler : handlers_)
            handler.join();
    }
    scripted_node(const scripted_node &) = delete;
    scripted_node &operator=(const scripted_node &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }
    // How many of the closes or stray answers 50 ms after an answer are done.
    int later_actions() const { return later_actions_; }

private:
    void accept_connections()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            const std::lock_guard<std::mutex> lock(mutex_);
            open_.insert(fd);
            handlers_.emplace_back([this, fd] {
                answer_requests(fd);
                const std::lock_guard<std::mutex> closing(mutex_);
                open_.erase(fd);
                ::close(fd);
            });
        }
    }

    void answer_requests(int fd)
    {
        std::string incoming;
        char chunk[4096];
        for (;;) {
            const wire::frame_scan scan = wire::scan_frame(incoming);
            if (script_.ends_mid_request && scan.frame_size != 0 && scan.type == wire::frame_type::message) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
            if (scan.state == wire::frame_state::complete) {
                incoming.erase(0, scan.frame_size);
                if (scan.type == wire::frame_type::info) {
                    if (!send_all(fd, script_.info_answer))
                        return;
                } else if (!answer_record_request(fd)) {
                    return;
                }
                continue;
            }
            const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
            if (received <= 0)
                return;
            incoming.append(chunk, static_cast<std::size_t>(received));
        }
    }

    // False when the connection is to end.
    bool answer_record_request(int fd)
    {
        if (script_.then == afterwards::close) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            send_all(fd, script_.answer);
            ::shutdown(fd, SHUT_WR);
            return false;
        }
        if (!send_all(fd, script_.answer))
            return false;
        switch (script_.then) {
        case afterwards::close_later:
        case afterwards::send_stray_later: {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const bool stays = script_.then == afterwards::send_stray_later && send_all(fd, not_found_answer());
            if (!stays)
                ::shutdown(fd, SHUT_WR);
            ++later_actions_;
            return stays;
        }
        case afterwards::hold: {
            pollfd watched{fd, POLLIN, 0};
            ::poll(&watched, 1, 3000);
            return false;
        }
        default:
            return true;
        }
    }

    static bool send_all(int fd, std::string_view bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    static std::string not_found_answer()
    {
        wire::message answer;
        answer.result = static_cast<std::uint8_t>(wire::result_code::not_found);
        std::string frame;
        wire::encode_message(answer, frame);
        return frame;
    }

    const script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_ = 0;
    std::atomic<int> later_actions_ = 0;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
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
    scripted_node node({good_answer});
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
        afterwards then;
        cl_rv result;
    };
    const bad_answer cases[] = {
        {"protocol version 1", "\x01" + good_answer.substr(1), afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a compressed frame", "\x02\x04\x00\x00\x00\x00\x00\x00"s, afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"an info frame", info_frame({{"node", "X"}}), afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a size of 2^48 - 1", "\x02\x03\xff\xff\xff\xff\xff\xff"s, afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"bytes after the frame", good_answer + "x", afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a header size of 21", header_size_21, afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a bin name of 16 bytes", answer_with_bin(wire::particle_type::blob, "sixteen-bytes...", "v"),
         afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"an integer of 7 bytes", answer_with_bin(wire::particle_type::integer, "i", "1234567"), afterwards::keep_open,
         CITRUSLEAF_FAIL_PROTOCOL},
        {"a null bin with bytes", answer_with_bin(wire::particle_type::null, "n", "x"), afterwards::keep_open,
         CITRUSLEAF_FAIL_PROTOCOL},
        // cl_type names none of these: the call fails instead of storing a type it cannot hold.
        {"a float bin (particle type 2)", answer_with_bin(wire::particle_type{2}, "f", "\x3f\xf0\0\0\0\0\0\0"s),
         afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a map bin (particle type 19)", answer_with_bin(wire::particle_type{19}, "m", "\x81\xa1k\xa1v"),
         afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"a list bin (particle type 20)", answer_with_bin(wire::particle_type{20}, "l", "\x91\x01"),
         afterwards::keep_open, CITRUSLEAF_FAIL_PROTOCOL},
        {"particle type 255", answer_with_bin(wire::particle_type{255}, "x", "x"), afterwards::keep_open,
         CITRUSLEAF_FAIL_PROTOCOL},
        {"half an answer, then the end", good_answer.substr(0, good_answer.size() / 2), afterwards::close,
         CITRUSLEAF_FAIL_CONNECTION},
        {"nothing, then the end", "", afterwards::close, CITRUSLEAF_FAIL_CONNECTION},
    };
    for (const bad_answer &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_node node({c.bytes, c.then});
        cluster_of cluster(node.port());
        ASSERT_EQ(cluster.added, CITRUSLEAF_OK);
        EXPECT_EQ(get_all(cluster.cluster, "k").result, c.result);
        EXPECT_EQ(get_all(cluster.cluster, "k").result, c.result);
        EXPECT_EQ(node.connections(), 3) << "the probe, then a new connection for each failed call";
    }
}

TEST_F(misbehaving_node, a_node_that_ends_the_connection_while_a_request_is_sent_fails_it_without_a_signal)
{
    script ending{good_answer};
    ending.ends_mid_request = true;
    scripted_node node(ending);
    cluster_of cluster(node.port());
    ASSERT_EQ(cluster.added, CITRUSLEAF_OK);
    // Sending on after the node's close raises SIGPIPE, which ends this
    // process unless the library sends without it. The value is more than
    // the socket buffers hold, so the close comes while the client sends.
    // Encoding and sending that much takes most of the default second, and
    // more on a loaded machine: the deadline leaves the close to end the call.
    const std::string large(32 << 20, 'x');
    const cl_write_parameters patient{0, 10000};
    EXPECT_EQ(put(cluster.cluster, "k", {bin_of("d", large)}, &patient), CITRUSLEAF_FAIL_CONNECTION);
    EXPECT_EQ(put(cluster.cluster, "k", {bin_of("d", large)}, &patient), CITRUSLEAF_FAIL_CONNECTION);
}

TEST_F(misbehaving_node, a_close_or_a_stray_answer_between_requests_costs_no_request)
{
    struct between {
        const char *what;
        afterwards then;
        std::chrono::milliseconds idle;
    };
    const between cases[] = {
        {"a close in the answer's segment", afterwards::close, std::chrono::milliseconds(0)},
        {"a close 50 ms after the answer", afterwards::close_later, std::chrono::milliseconds(200)},
        {"a not-found answer 50 ms after the answer", afterwards::send_stray_later, std::chrono::milliseconds(200)},
    };
    for (const between &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_node node({good_answer, c.then});
        cluster_of cluster(node.port());
        ASSERT_EQ(cluster.added, CITRUSLEAF_OK);
        for (int call = 0; call < 6; ++call) {
            if (c.idle.count() > 0) {
                std::this_thread::sleep_for(c.idle);
                // On a loaded machine the node may be late with what it does later.
                for (int wait = 0; wait < 500 && node.later_actions() < call; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (call % 2 == 0) {
                const record_read read = get_all(cluster.cluster, "k");
                ASSERT_EQ(read.result, CITRUSLEAF_OK) << "call " << call;
                ASSERT_EQ(read.bins.size(), 1u);
                EXPECT_EQ(read.bins[0].bytes, "v");
            } else {
                // A put that took the stray not-found answer for its own would fail.
                EXPECT_EQ(put(cluster.cluster, "k", {bin_of("d", "v")}), CITRUSLEAF_OK) << "call " << call;
            }
        }
        EXPECT_EQ(node.connections(), 7) << "the probe, then a new connection for each call";
    }
}

TEST_F(misbehaving_node, an_announced_answer_that_never_comes_costs_neither_memory_nor_the_deadline)
{
    // 128 MiB announced, the limit, then the message header's 22 bytes and nothing more.
    std::string announced = good_answer.substr(0, wire::protocol_header_size + wire::message_header_size);
    const std::uint64_t payload = std::uint64_t{128} << 20;
    for (int i = 0; i < 6; ++i)
        announced[2 + i] = static_cast<char>((payload >> (40 - 8 * i)) & 0xff);
    ASSERT_EQ(wire::scan_frame(announced).frame_size, wire::protocol_header_size + payload);
    scripted_node node({announced, afterwards::hold});

    for (const std::size_t threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::unique_ptr<cluster_of>> clusters;
        for (std::size_t i = 0; i < threads; ++i) {
            clusters.push_back(std::make_unique<cluster_of>(node.port()));
            ASSERT_EQ(clusters.back()->added, CITRUSLEAF_OK);
        }
        std::vector<cl_rv> results(threads);
        std::vector<std::chrono::steady_clock::duration> waited(threads);
        vlm::test::reset_peak_resident();
        const auto before = static_cast<long long>(vlm::test::resident_bytes(getpid()));
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < threads; ++i)
            callers.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                results[i] = get_all(clusters[i]->cluster, "k", 1000).result;
                waited[i] = std::chrono::steady_clock::now() - start;
            });
        for (std::thread &caller : callers)
            caller.join();
        EXPECT_LT(static_cast<long long>(vlm::test::resident_bytes(getpid(), "VmHWM")) - before, 16ll << 20)
            << "bytes more at the peak";
        for (std::size_t i = 0; i < threads; ++i) {
            EXPECT_EQ(results[i], CITRUSLEAF_FAIL_TIMEOUT);
            // At the deadline of 1 s; a loaded machine may wake a thread late,
            // by far less than the seconds of a client that fills 128 MiB first.
            const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited[i]).count();
            EXPECT_GE(waited_ms, 800);
            EXPECT_LE(waited_ms, 2000);
        }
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
        scripted_node node({good_answer, afterwards::keep_open, c.bytes});
        const cluster_of cluster(node.port());
        EXPECT_EQ(cluster.added, CITRUSLEAF_FAIL_PROTOCOL);
    }
}

} // namespace
