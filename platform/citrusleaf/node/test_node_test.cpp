// The test node as a process: its command line, and bad frames, which close
// the connection they came on and leave the node serving the others.
#include "wire/codec.hpp"

#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
namespace wire = citrusleaf::wire;

// Sends bytes on a new connection, then the end of input when end_input is
// set, and reads until the node closes it or two seconds pass; what came
// back, and whether the node closed.
struct exchange_result {
    std::string received;
    bool closed = false;
};

// closed is true only when recv returns 0 or an error; a two-second wait with no data leaves it
// false, and received holds whatever arrived.
exchange_result send_raw(int port, const std::string &bytes, bool end_input = false)
{
    exchange_result result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        ADD_FAILURE() << "cannot send to the node";
        return result;
    }
    // Shutting the write side signals end of input, so the node can close after answering and the
    // read ends without waiting for the timeout.
    if (end_input)
        ::shutdown(fd, SHUT_WR);
    pollfd watched{fd, POLLIN, 0};
    char chunk[4096];
    // Each poll waits up to two seconds for more data; the loop ends on a timeout or a close.
    while (::poll(&watched, 1, 2000) > 0) {
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received <= 0) {
            result.closed = true;
            break;
        }
        result.received.append(chunk, static_cast<std::size_t>(received));
    }
    ::close(fd);
    return result;
}

std::string info_request(std::string_view name)
{
    std::string frame;
    wire::encode_info_request({name}, frame);
    return frame;
}

TEST(test_node, bad_frames_close_their_connection_and_the_node_serves_on)
{
    // A 1000-byte record limit sets the size that the over-the-limit case is measured against.
    vlm::test::aerospike_test_node_server node({"--max-record-size", "1000"});
    std::string header_size_21;
    wire::message read;
    read.info1 = wire::info1::read;
    // A valid read message is encoded first, so that the byte at offset 8 overwritten with 21 is
    // the only change to it.
    wire::encode_message(read, header_size_21);
    header_size_21[8] = 21;
    const std::pair<const char *, std::string> cases[] = {
        {"protocol version 1", "\x01\x01\x00\x00\x00\x00\x00\x05node\n"s},
        {"a compressed frame", "\x02\x04\x00\x00\x00\x00\x00\x00"s},
        {"a frame type of 7", "\x02\x07\x00\x00\x00\x00\x00\x00"s},
        {"a frame over the limit", "\x02\x03\x00\x00\x00\x20\x00\x00"s},
        {"a message header size of 21", header_size_21},
    };
    // Each case uses a fresh connection, which must be closed with no bytes sent back.
    for (const auto &[what, bytes] : cases) {
        const exchange_result result = send_raw(node.port(), bytes);
        EXPECT_TRUE(result.closed) << what;
        EXPECT_EQ(result.received, "") << what;
    }
    // Both info requests go in one send after the bad connections, to show that the node still
    // serves and answers two frames that arrive together.
    const exchange_result answered = send_raw(node.port(), info_request("node") + info_request("edition"), true);
    EXPECT_THAT(answered.received, HasSubstr("node\tBB9"));
    EXPECT_THAT(answered.received, HasSubstr("edition\taerospike_test_node\n"));
}

TEST(test_node, command_line)
{
    const std::string program = vlm::test::bin_path("aerospike_test_node");
    // --help must exit with status 0 and list the options.
    const auto help = vlm::test::run({program, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--answer-delay-ms"));
    struct refused {
        std::vector<std::string> arguments;
        std::string message;
    };
    const refused cases[] = {
        {{"--max-record-size", "0"}, "--max-record-size must be from 1 to 134217728"},
        {{"--answer-delay-ms", "-1"}, "--answer-delay-ms must be from 0 to 600000"},
        {{"--delayed-answers", "-1"}, "--delayed-answers must not be negative"},
        {{"--address", "127.0.0.1"}, "address"},
        {{"--no-such-switch"}, "no-such-switch"},
        {{"--request-log", "/nonexistent/dir/log"}, "cannot open the request log"},
    };
    for (const refused &c : cases) {
        // Each run gets its own free port in --address, so listening does not fail for the cases
        // that are meant to fail elsewhere.
        std::vector<std::string> argv{program, "--address", "127.0.0.1:" + std::to_string(vlm::test::free_port())};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Standard input comes from /dev/null, and the run is bounded at ten seconds.
        const auto result = vlm::test::run(argv, {}, vlm::test::input_mode::dev_null, std::chrono::seconds(10));
        // Every refusal must exit with status 1 and name its reason on stderr.
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

} // namespace
