// The node program: its command line, its stop on signals, and its handling
// of raw bytes that are not what a client library sends.
#include <vlm_api.h>

#include "protocol/codec.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using vlm::test::bin_path;
using vlm::test::occurrences;
using vlm::test::resident_bytes;
using vlm::test::run;
using vlm::test::vlmd_server;

// A plain TCP connection to the node, for bytes no client library would send.
class raw_socket {
public:
    explicit raw_socket(int port) : fd_(vlm::test::connect_to_port(port)) { EXPECT_GE(fd_, 0); }
    ~raw_socket() { ::close(fd_); }
    raw_socket(const raw_socket &) = delete;
    raw_socket &operator=(const raw_socket &) = delete;

    void send(const std::string &bytes) { EXPECT_TRUE(sent(bytes)); }
    // False when the node closed the connection before it took them all.
    bool sent(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool wait_readable(std::chrono::milliseconds wait)
    {
        pollfd watched{fd_, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(wait.count())) > 0;
    }
    // What the node sends until it closes the connection, stays silent for
    // the wait, or has sent enough bytes.
    std::string receive(std::chrono::milliseconds wait, bool &closed, std::size_t enough = SIZE_MAX)
    {
        std::string bytes;
        closed = false;
        pollfd watched{fd_, POLLIN, 0};
        while (bytes.size() < enough && ::poll(&watched, 1, static_cast<int>(wait.count())) > 0) {
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                closed = true;
                break;
            }
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return bytes;
    }

private:
    int fd_ = -1;
};

std::string request_frame(const vlm::protocol::request &message)
{
    std::string frame;
    EXPECT_TRUE(vlm::protocol::encode_request(message, frame));
    return frame;
}

std::string response_frame(const vlm::protocol::response &message)
{
    std::string frame;
    EXPECT_TRUE(vlm::protocol::encode_response(message, frame));
    return frame;
}

// The status and content of an answer; the content is copied, as the views
// of a decoded frame point into bytes that change.
using answer = std::pair<vlm::protocol::status, std::string>;

// The next count answers on raw, or fewer when the node closes the
// connection (closed) or stays silent for 10 s.
std::vector<answer> read_answers(raw_socket &raw, std::size_t count, bool &closed)
{
    std::vector<answer> decoded;
    std::string bytes;
    closed = false;
    while (decoded.size() < count && !closed) {
        // Whatever one read brings.
        const std::string got = raw.receive(std::chrono::seconds(10), closed, 1);
        if (got.empty())
            break;
        bytes += got;
        std::size_t used = 0;
        for (;;) {
            const std::string_view rest = std::string_view(bytes).substr(used);
            const auto scan = vlm::protocol::scan_frame(rest, 1 << 20);
            if (scan.state != vlm::protocol::frame_state::complete)
                break;
            vlm::protocol::response message;
            EXPECT_TRUE(vlm::protocol::decode_response(rest.substr(0, scan.frame_size), message));
            decoded.emplace_back(message.code, std::string(message.content));
            used += scan.frame_size;
        }
        bytes.erase(0, used);
    }
    return decoded;
}

TEST(vlmd_command_line, wrong_options_end_with_a_message_and_status_1)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--address", "127.0.0.1"},
        {"--address", ":2836"},
        {"--address", "127.0.0.1:0"},
        {"--address", "127.0.0.1:65536"},
        {"--address", "127.0.0.1:12x"},
        {"--threads", "-1"},
        {"--threads", "257"},
        {"--threads", "many"},
        {"--max-entry-size", "0"},
        {"--max-entry-size", "1073741825"},
        {"--frame-timeout", "0"},
        {"--frame-timeout", "86401"},
        {"--address"},
    };
    for (const auto &arguments : cases) {
        std::vector<std::string> argv{bin_path("vlmd")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = run(argv);
        EXPECT_EQ(result.status, 1) << arguments[0];
        EXPECT_EQ(result.err.rfind("vlmd: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(vlmd_command_line, help_lists_the_options)
{
    const auto result = run({bin_path("vlmd"), "--help"});
    EXPECT_EQ(result.status, 0);
    for (const char *option : {"--address", "--threads", "--max-entry-size", "--frame-timeout", "--help"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

TEST(vlmd_command_line, help_that_cannot_be_written_ends_with_a_message_and_status_1)
{
    const auto result = run({"/bin/sh", "-c", "exec \"$0\" --help > /dev/full", bin_path("vlmd")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vlmd: cannot write to standard output: No space left on device\n");
}

TEST(vlmd_command_line, a_taken_port_is_reported)
{
    vlmd_server first;
    const auto result = run({bin_path("vlmd"), "--address", first.endpoint()}, {}, vlm::test::input_mode::pipe,
                            std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot listen on " + first.endpoint()), std::string::npos) << result.err;
}

// A word without its option is refused and named: an address given alone
// would otherwise leave the node on its default address.
TEST(vlmd_command_line, a_word_without_its_option_is_named_and_refused)
{
    struct row {
        std::vector<std::string> arguments;
        std::string word;
    };
    const row rows[] = {
        {{"127.0.0.1:40000"}, "127.0.0.1:40000"},
        {{"--threads", "2", "extra", "more"}, "extra"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> argv{bin_path("vlmd")};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        const auto result = run(argv, {}, vlm::test::input_mode::pipe, std::chrono::seconds(10));
        EXPECT_EQ(result.status, 1) << r.word;
        EXPECT_EQ(result.err,
                  "vlmd: unexpected argument \"" + r.word + "\"; options start with --\n(see vlmd --help)\n");
        EXPECT_EQ(result.out, "");
    }
}

// The log of a node that runs in the background, once it holds text (or
// after 10 s).
std::string log_once_it_holds(vlm::test::background_process &node, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node.log().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return node.log();
}

TEST(vlmd_command_line, an_ipv6_address_may_stand_in_brackets)
{
    const std::string port = std::to_string(vlm::test::free_port());
    vlm::test::background_process node({bin_path("vlmd"), "--threads", "1", "--address", "[::1]:" + port}, "vlmd");
    const std::string log = log_once_it_holds(node, "listening on");
    EXPECT_NE(log.find("vlmd: listening on ::1:" + port + " "), std::string::npos) << log;
    EXPECT_EQ(node.stop(), 0) << node.log();
}

// With 4 GiB thread stacks and room for about two of them, the third worker
// cannot start: the message names it.
TEST(vlmd_start, a_worker_thread_that_cannot_start_is_named)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    const auto result =
        run({"/bin/sh", "-c", "ulimit -s 4194304 && ulimit -v 10485760 && exec \"$@\"", "vlmd", bin_path("vlmd"),
             "--threads", "4", "--address", "127.0.0.1:" + std::to_string(vlm::test::free_port())},
            {}, vlm::test::input_mode::pipe, std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, ::testing::MatchesRegex("vlmd: cannot start worker thread [1-4] of 4: Resource "
                                                    "temporarily unavailable\n"));
}

// Out of descriptors, the node says so once, counts the failed accepts
// while it lasts, and says how many when it ends.
TEST(vlmd_start, failures_to_accept_are_logged_once_with_their_count)
{
    vlm::test::server node(
        "vlmd",
        {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" --threads 1 --address 127.0.0.1:{port}", bin_path("vlmd")});
    {
        std::vector<std::unique_ptr<raw_socket>> clients;
        for (int i = 0; i < 40; ++i)
            clients.push_back(std::make_unique<raw_socket>(node.port()));
        // About ten retries, each of which used to log a line.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    log_once_it_holds(node.process(), "failures to accept in a row: ");
    // A failure that lasts until the stop is counted there.
    EXPECT_EQ(node.process().stop(), 0);
    const std::string log = node.process().log();
    const std::size_t started =
        occurrences(log, "vlmd: cannot accept a connection: Too many open files (retrying every 100 ms)\n");
    EXPECT_GE(started, 1u) << log;
    EXPECT_LE(started, 5u) << log;
    EXPECT_EQ(occurrences(log, "vlmd: failures to accept in a row: "), started) << log;
    EXPECT_EQ(occurrences(log, "cannot accept"), started) << log;
    unsigned long counted = 0;
    for (auto at = log.find("in a row: "); at != std::string::npos; at = log.find("in a row: ", at + 1))
        counted += std::stoul(log.substr(at + 10));
    EXPECT_GE(counted, 5u) << log;
}

TEST(vlmd_signals, sigterm_and_sigint_stop_the_node_with_status_0)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        vlmd_server node({"--threads", "2"});
        ::kill(node.process().pid(), signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (node.process().running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(node.process().stop(), 0);
        const std::string log = node.process().log();
        EXPECT_NE(log.find("listening on " + node.endpoint()), std::string::npos) << log;
        EXPECT_NE(log.find(signal == SIGTERM ? "stopping: signal TERM" : "stopping: signal INT"), std::string::npos)
            << log;
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    }
}

// A client of the library with an entry of its own, to show that the node
// keeps serving it while other connections misbehave.
class bystander {
public:
    explicit bystander(int port)
    {
        EXPECT_EQ(vlm_open(&handle, 0), vlm_error_success);
        EXPECT_EQ(vlm_connect(handle, "127.0.0.1", static_cast<uint16_t>(port)), vlm_error_success);
        EXPECT_EQ(vlm_put(handle, "kept", "safe", 4, 0), vlm_error_success);
    }
    ~bystander() { vlm_close(handle); }
    bystander(const bystander &) = delete;
    bystander &operator=(const bystander &) = delete;

    // The client is still served, its entry intact.
    void expect_served()
    {
        char buffer[8];
        size_t size = sizeof buffer;
        ASSERT_EQ(vlm_get(handle, "kept", buffer, &size), vlm_error_success);
        EXPECT_EQ(std::string(buffer, size), "safe");
    }

    vlm_connection_t handle = nullptr;
};

// Started with its standard descriptors closed, the node must not take them
// for its sockets: its log lines would be written into them.
TEST(vlmd_start, closed_standard_descriptors_get_dev_null_and_the_node_serves)
{
    vlm::test::server node("vlmd",
                           {"/bin/sh", "-c", "exec \"$0\" --address 127.0.0.1:{port} <&- >&- 2>&-", bin_path("vlmd")});
    bystander client(node.port());
    client.expect_served();
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const std::string link = "/proc/" + std::to_string(node.process().pid()) + "/fd/" + std::to_string(standard);
        char target[256] = "";
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0), "/dev/null") << standard;
    }
    // The stop logs a line more; the node still stops when asked, not before.
    client.expect_served();
    const vlm_remote_node_t record{"127.0.0.1", static_cast<uint16_t>(node.port()), -1};
    EXPECT_EQ(vlm_stop_node(client.handle, &record, "done"), vlm_error_success);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node.process().running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(node.process().stop(), 0);
}

class vlmd_wire : public ::testing::Test {
protected:
    void expect_client_served() { client.expect_served(); }

    vlmd_server node{{"--max-entry-size", "1000"}};
    bystander client{node.port()};
};

TEST_F(vlmd_wire, broken_frames_close_only_their_connection)
{
    const std::string get = request_frame({vlm::protocol::operation::get, 0, "kept", {}, {}});
    std::string wrong_version = get;
    wrong_version[4] = 3;
    std::string unknown_operation = get;
    unknown_operation[5] = 99;
    std::string inconsistent_body = get;
    inconsistent_body[18] = 100; // alias length beyond the frame
    const std::pair<const char *, std::string> cases[] = {
        {"text", "GET kept\r\n"},
        {"wrong version", wrong_version},
        {"unknown operation", unknown_operation},
        {"inconsistent body", inconsistent_body},
        {"length below the header", "\x00\x00\x00\x05\x02\x03\x00\x00\x00\x01"s},
        {"length over the frame limit", "\xff\xff\xff\xff\x02\x01\x00\x00\x00\x01"s},
        {"zero bytes", std::string(64, '\0')},
        {"good frame then garbage", get + "\x00\x00\x00\x05\x02\x03\x00\x00\x00\x01"s},
    };
    for (const auto &[name, bytes] : cases) {
        raw_socket raw(node.port());
        raw.send(bytes);
        bool closed = false;
        raw.receive(std::chrono::milliseconds(5000), closed);
        EXPECT_TRUE(closed) << name;
        expect_client_served();
    }
    EXPECT_NE(node.process().log().find("closing connection from 127.0.0.1:"), std::string::npos);
}

TEST_F(vlmd_wire, answers_repeat_the_identifiers_of_their_requests)
{
    const std::vector<std::uint32_t> ids = {7, 0xffffffff, 0, 7};
    std::string requests;
    for (const std::uint32_t id : ids)
        requests += request_frame({vlm::protocol::operation::get, 0, "missing", {}, {}, id});
    // Answers that refuse (no such entry; a content over the limit) carry
    // their identifiers too, and a node takes any value, 0 included.
    requests += request_frame({vlm::protocol::operation::put, 0, "big", std::string(1001, 'x'), {}, 8});
    raw_socket raw(node.port());
    raw.send(requests);
    const std::size_t answer_size = response_frame({}).size();
    bool closed = false;
    const std::string bytes = raw.receive(std::chrono::seconds(10), closed, answer_size * (ids.size() + 1));
    ASSERT_EQ(bytes.size(), answer_size * (ids.size() + 1));
    for (std::size_t i = 0; i <= ids.size(); ++i) {
        vlm::protocol::response message;
        ASSERT_TRUE(
            vlm::protocol::decode_response(std::string_view(bytes).substr(i * answer_size, answer_size), message));
        EXPECT_EQ(message.id, i < ids.size() ? ids[i] : 8u) << i;
        EXPECT_EQ(message.code,
                  i < ids.size() ? vlm::protocol::status::not_found : vlm::protocol::status::entry_too_large)
            << i;
    }
}

TEST_F(vlmd_wire, a_frame_of_another_version_is_answered_with_the_refusal_and_its_connection_closed)
{
    // The get of "ab" in version 1, which had no identifier.
    const std::string version_1 = "\x00\x00\x00\x16\x01\x03"s + std::string(8, '\0') +
                                  "\x00\x02"
                                  "ab"s +
                                  std::string(8, '\0');
    std::string version_3 = request_frame({vlm::protocol::operation::get, 0, "ab", {}, {}, 1});
    version_3[4] = 3;
    const std::string refusal = response_frame(vlm::protocol::version_refusal());
    for (const auto &[version, frame] : {std::pair{"1", version_1}, std::pair{"3", version_3}}) {
        raw_socket raw(node.port());
        raw.send(frame);
        bool closed = false;
        EXPECT_EQ(raw.receive(std::chrono::milliseconds(5000), closed), refusal) << version;
        EXPECT_TRUE(closed) << version;
        EXPECT_NE(node.process().log().find(": frame of protocol version "s + version + ", this node speaks 2\n"),
                  std::string::npos)
            << node.process().log();
        expect_client_served();
    }
}

TEST_F(vlmd_wire, a_truncated_frame_holds_up_no_other_client)
{
    const std::string put = request_frame({vlm::protocol::operation::put, 0, "half", "content", {}});
    {
        raw_socket raw(node.port());
        raw.send(put.substr(0, put.size() - 3));
        expect_client_served();
        bool closed = false;
        EXPECT_EQ(raw.receive(std::chrono::milliseconds(200), closed), "")
            << "nothing is answered before the frame ends";
        EXPECT_FALSE(closed);
    }
    // The peer left mid-frame: nothing of it was stored.
    char buffer[8];
    size_t size = sizeof buffer;
    EXPECT_EQ(vlm_get(client.handle, "half", buffer, &size), vlm_error_not_found);
}

TEST_F(vlmd_wire, fragmented_and_pipelined_requests_are_answered_in_order)
{
    const std::string requests = request_frame({vlm::protocol::operation::update, 0, "p", "one", {}}) +
                                 request_frame({vlm::protocol::operation::get_update, 0, "p", "two", {}}) +
                                 request_frame({vlm::protocol::operation::get, 0, "p", {}, {}}) +
                                 request_frame({vlm::protocol::operation::put, 0, "big", std::string(1001, 'x'), {}}) +
                                 request_frame({vlm::protocol::operation::remove, 0, "p", {}, {}});
    raw_socket raw(node.port());
    for (size_t at = 0; at < requests.size(); at += 7)
        raw.send(requests.substr(at, 7));
    bool closed = false;
    const std::vector<answer> decoded = read_answers(raw, 5, closed);
    using vlm::protocol::status;
    const std::vector<answer> expected{{status::success, ""},
                                       {status::success, "one"},
                                       {status::success, "two"},
                                       {status::entry_too_large, ""},
                                       {status::success, ""}};
    EXPECT_EQ(decoded, expected);
    expect_client_served();
}

TEST_F(vlmd_wire, an_alias_holding_a_zero_byte_is_an_invalid_argument_and_stores_nothing)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    const operation naming_an_alias[] = {
        operation::put,        operation::update,           operation::get,
        operation::get_update, operation::compare_and_swap, operation::remove,
        operation::remove_if,  operation::expires_at,       operation::expires_from_now,
        operation::get_expiry};
    const std::string aliases[] = {"z\0"s, "z\0x"s, "\0"s, "\0z"s};
    std::string requests = request_frame({operation::put, 0, "z", "v", {}});
    std::vector<std::string> names;
    for (const auto &alias : aliases) {
        for (const operation op : naming_an_alias) {
            requests += request_frame({op, 0, alias, "v", "v"});
            names.push_back("operation " + std::to_string(static_cast<int>(op)) + " on " +
                            testing::PrintToString(alias));
        }
    }
    raw_socket raw(node.port());
    raw.send(requests);
    bool closed = false;
    const std::vector<answer> decoded = read_answers(raw, names.size() + 1, closed);
    ASSERT_EQ(decoded.size(), names.size() + 1);
    EXPECT_EQ(decoded[0].first, status::success);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(decoded[i + 1].first, status::invalid_argument) << names[i];
    const char **found = nullptr;
    size_t count = 0;
    ASSERT_EQ(vlm_prefix_get(client.handle, "z", &found, &count), vlm_error_success);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(found[0], "z");
    vlm_free_results(client.handle, found, count);
}

// The first bytes of a put whose frame declares frame_size bytes.
std::string start_of_put(std::size_t frame_size, std::size_t bytes)
{
    std::string start = request_frame({vlm::protocol::operation::put, 0, "huge", std::string(bytes, 'h'), {}});
    const std::size_t length = frame_size - 4;
    const std::size_t data_length = frame_size - start.size() + bytes;
    for (int i = 0; i < 4; ++i) {
        start[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
        start[20 + static_cast<std::size_t>(i)] = static_cast<char>(data_length >> (24 - 8 * i));
    }
    return start.substr(0, start.size() - 4); // no comparand length yet
}

TEST(vlmd_memory, frames_that_are_only_announced_commit_no_memory)
{
    // One worker: every connection below is served by the thread that
    // answers the bystander, so the answer comes after they were read.
    vlmd_server node({"--threads", "1"});
    bystander client(node.port());
    const std::size_t before = resident_bytes(node.process().pid());
    std::vector<std::unique_ptr<raw_socket>> announcers;
    for (int i = 0; i < 8; ++i) {
        announcers.push_back(std::make_unique<raw_socket>(node.port()));
        announcers.back()->send(start_of_put(256u << 20, 24));
    }
    client.expect_served();
    const std::size_t after = resident_bytes(node.process().pid());
    EXPECT_LT(after, before + (16u << 20)) << "from " << before << " to " << after << " bytes";
}

TEST(vlmd_memory, a_large_frame_sent_in_pieces_is_stored_whole)
{
    vlmd_server node;
    bystander client(node.port());
    // A frame on the heap, and one in a mapping that grows as it arrives.
    for (const std::size_t size : {std::size_t{200} << 10, std::size_t{3} << 20}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 4096);
        // The put's frame is kept as the entry; with a large comparand
        // around the data, the data is copied out of it.
        for (const std::string &comparand : {std::string(), std::string(1u << 20, 'c')}) {
            const std::string frame =
                request_frame({vlm::protocol::operation::update, 0, "pieces", content, comparand}) +
                request_frame({vlm::protocol::operation::get, 0, "kept", {}, {}});
            raw_socket raw(node.port());
            for (std::size_t at = 0; at < frame.size(); at += 100000)
                raw.send(frame.substr(at, 100000));
            const std::string expected = response_frame({vlm::protocol::status::success, 0, {}, {}}) +
                                         response_frame({vlm::protocol::status::success, 0, "safe", {}});
            bool closed = false;
            EXPECT_EQ(raw.receive(std::chrono::seconds(10), closed, expected.size()), expected);
            const void *data = nullptr;
            size_t got = 0;
            ASSERT_EQ(vlm_get_buffer(client.handle, "pieces", &data, &got), vlm_error_success);
            EXPECT_TRUE(got == size && std::memcmp(data, content.data(), size) == 0)
                << size << " bytes, comparand of " << comparand.size();
            vlm_free_buffer(client.handle, data);
        }
    }
}

TEST(vlmd_memory, a_large_answer_keeps_its_bytes_when_the_entry_changes_while_it_is_sent)
{
    vlmd_server node;
    bystander client(node.port());
    const std::string original(4u << 20, 'o');
    ASSERT_EQ(vlm_put(client.handle, "big", original.data(), original.size(), 0), vlm_error_success);
    raw_socket reader(node.port());
    reader.send(request_frame({vlm::protocol::operation::get, 0, "big", {}, {}}));
    // The answer has begun: more than the socket buffers hold waits in the node.
    ASSERT_TRUE(reader.wait_readable(std::chrono::seconds(10)));
    const std::string replacement(4u << 20, 'r');
    ASSERT_EQ(vlm_update(client.handle, "big", replacement.data(), replacement.size(), 0), vlm_error_success);
    ASSERT_EQ(vlm_remove(client.handle, "big"), vlm_error_success);
    const std::string expected = response_frame({vlm::protocol::status::success, 0, original, {}});
    bool closed = false;
    EXPECT_TRUE(reader.receive(std::chrono::seconds(10), closed, expected.size()) == expected);
}

// The frame of message with a comparand of filler that makes it frame_size
// bytes long; filler receives the comparand's bytes.
std::string padded_frame(vlm::protocol::request message, std::size_t frame_size, std::string &filler)
{
    message.comparand = {};
    filler.assign(frame_size - request_frame(message).size(), 'p');
    message.comparand = filler;
    return request_frame(message);
}

TEST(vlmd_memory, small_contents_that_came_in_large_frames_keep_only_their_own_bytes)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    // Just over the largest frame that shares the input buffer: each of
    // these frames comes in a block of its own, which a put could keep.
    constexpr std::size_t frame_size = 64 * 1024 + 1;
    for (const operation op : {operation::put, operation::compare_and_swap}) {
        vlmd_server node({"--threads", "1"}, {vlm::test::without_freed_memory_quarantine()});
        bystander client(node.port());
        raw_socket raw(node.port());
        const std::size_t before = resident_bytes(node.process().pid());
        for (int i = 0; i < 999; ++i) {
            const std::string alias = "k" + std::to_string(i);
            std::string comparand;
            std::string frames = padded_frame({op, 0, alias, "x", {}}, frame_size, comparand);
            // A put ignores the comparand; a compare-and-swap swaps it for one byte.
            std::string expected = response_frame({status::success, 0, {}, {}});
            if (op == operation::compare_and_swap) {
                frames = request_frame({operation::put, 0, alias, comparand, {}}) + frames;
                expected += response_frame({status::success, 0, comparand, {}});
            }
            raw.send(frames);
            bool closed = false;
            ASSERT_EQ(raw.receive(std::chrono::seconds(10), closed, expected.size()), expected) << alias;
        }
        client.expect_served();
        const std::size_t after = resident_bytes(node.process().pid());
        EXPECT_LT(after, before + (16u << 20))
            << static_cast<int>(op) << ": from " << before << " to " << after << " bytes";
    }
}

// The content of the small entry number i: its bytes tell the entries apart.
std::string small_content(std::size_t i)
{
    std::string content(1000, '\0');
    for (std::size_t at = 0; at < content.size(); ++at)
        content[at] = static_cast<char>(i * 131 + at * 7 + at / 256);
    return content;
}

// Requests sent at once before their answers are read.
constexpr std::size_t batch = 200;

// The frames of one request per entry number in [first, last).
std::string frames_of(vlm::protocol::operation op, std::size_t first, std::size_t last)
{
    std::string frames;
    for (std::size_t i = first; i < last; ++i)
        frames += request_frame(
            {op, 0, "e" + std::to_string(i), op == vlm::protocol::operation::put ? small_content(i) : "", {}});
    return frames;
}

// Puts entries from number stored on until the node refuses one for want of
// memory; stored counts those it took. False (with a failure) when it did
// not refuse one properly.
bool fill_until_refused(raw_socket &raw, std::size_t &stored)
{
    using vlm::protocol::status;
    bool refused = false;
    bool closed = false;
    // The limits below hold far fewer than this many entries of 1000 bytes.
    while (!refused && !closed && stored < 1'000'000) {
        raw.send(frames_of(vlm::protocol::operation::put, stored, stored + batch));
        const std::vector<answer> answers = read_answers(raw, batch, closed);
        for (const answer &each : answers) {
            refused = refused || each.first == status::no_memory;
            if (!refused && each != answer(status::success, "")) {
                ADD_FAILURE() << "put " << stored << " answered with " << static_cast<int>(each.first);
                return false;
            }
            stored += !refused;
        }
        if (!refused && answers.size() != batch) {
            ADD_FAILURE() << "the node stopped answering after " << stored << " puts";
            return false;
        }
    }
    EXPECT_TRUE(refused) << stored << " puts, closed: " << closed;
    return refused;
}

// Nodes whose address space is limited: the real exhaustion, with malloc
// returning null, not a simulated one. One worker, and eight, whose
// allocator heaps are their own.
class vlmd_out_of_memory : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer reserves terabytes of address space at its start, so no address-space limit "
                        "lets it run, and its operator new ends the process instead of throwing when memory runs out";
#endif
    }

    struct limit {
        const char *workers;
        const char *kibibytes;
    };
    static constexpr limit limits[] = {{"1", "131072"}, {"8", "262144"}};

    // A node under the limit, with options added.
    static vlm::test::server node_within(const limit &each, const std::string &options = "")
    {
        return vlm::test::server("vlmd",
                                 {"/bin/sh", "-c",
                                  std::string("ulimit -v ") + each.kibibytes +
                                      " && exec \"$0\" --address 127.0.0.1:{port} --threads " + each.workers + options,
                                  bin_path("vlmd")});
    }

    // Runs body(node, raw) on a node under each limit in turn, with raw a
    // connection to it.
    template <typename Body>
    static void on_each_limit(Body &&body)
    {
        for (const limit &each : limits) {
            SCOPED_TRACE(std::string(each.workers) + " workers");
            vlm::test::server node = node_within(each);
            raw_socket raw(node.port());
            body(node, raw);
        }
    }
};

// The answer to one request sent on a new connection: what new clients get.
std::vector<answer> asked_anew(int port, const std::string &frame)
{
    raw_socket fresh(port);
    fresh.send(frame);
    bool closed = false;
    return read_answers(fresh, 1, closed);
}

// Small puts from new connections: the first is stored within wait, and so
// is each of the 10 after it.
::testing::AssertionResult new_puts_stored_within(int port, std::chrono::milliseconds wait)
{
    using vlm::protocol::operation;
    static int next = 0;
    const std::vector<answer> stored(1, {vlm::protocol::status::success, ""});
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<answer> got;
    for (;;) {
        got = asked_anew(port, request_frame({operation::put, 0, "new" + std::to_string(next++), "small", {}}));
        if (got == stored || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (got != stored)
        return ::testing::AssertionFailure() << "no put stored within " << wait.count() << " ms, the last answered "
                                             << (got.empty() ? -1 : static_cast<int>(got[0].first));
    for (int i = 0; i < 10; ++i)
        if (asked_anew(port, request_frame({operation::put, 0, "new" + std::to_string(next++), "small", {}})) != stored)
            return ::testing::AssertionFailure() << "put " << i << " after the first refused";
    return ::testing::AssertionSuccess();
}

TEST_F(vlmd_out_of_memory, a_node_out_of_memory_refuses_puts_and_keeps_serving)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    on_each_limit([](vlm::test::server &node, raw_socket &raw) {
        std::size_t stored = 0;
        ASSERT_TRUE(fill_until_refused(raw, stored));
        ASSERT_TRUE(node.process().running()) << node.process().log();
        bool closed = false;
        {
            // Full, the node still reads to a new connection, from memory it
            // held back, and does not let a put take that memory too.
            raw_socket reader(node.port());
            reader.send(request_frame({operation::get, 0, "e0", {}, {}}) +
                        request_frame({operation::put, 0, "more", small_content(0), {}}));
            EXPECT_EQ(read_answers(reader, 2, closed),
                      (std::vector<answer>{{status::success, small_content(0)}, {status::no_memory, ""}}))
                << node.process().log();
        }
        // Removes give memory back: the other entries read back byte for
        // byte, a few at a time, and puts fit again.
        const std::size_t removed = stored / 8 / batch * batch;
        for (std::size_t first = 0; first < removed; first += batch) {
            raw.send(frames_of(operation::remove, first, first + batch));
            ASSERT_EQ(read_answers(raw, batch, closed), std::vector<answer>(batch, {status::success, ""})) << first;
        }
        constexpr std::size_t depth = 20;
        for (std::size_t first = removed; first < stored; first += depth) {
            const std::size_t last = std::min(stored, first + depth);
            raw.send(frames_of(operation::get, first, last));
            const std::vector<answer> answers = read_answers(raw, last - first, closed);
            ASSERT_EQ(answers.size(), last - first) << first << node.process().log();
            for (std::size_t i = first; i < last; ++i)
                ASSERT_EQ(answers[i - first], answer(status::success, small_content(i))) << i;
        }
        raw.send(frames_of(operation::put, 0, batch));
        EXPECT_EQ(read_answers(raw, batch, closed), std::vector<answer>(batch, {status::success, ""}));
        // A new connection is served too, by another worker once the memory
        // given back reaches it (about a second); until then it may be
        // closed for want of memory.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool served = false;
        while (!served && std::chrono::steady_clock::now() < deadline) {
            raw_socket other(node.port());
            other.send(request_frame({operation::get, 0, "e" + std::to_string(removed), {}, {}}));
            served =
                read_answers(other, 1, closed) == std::vector<answer>(1, {status::success, small_content(removed)});
            if (!served)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(served) << node.process().log();
        EXPECT_TRUE(node.process().running()) << node.process().log();
    });
}

// Sends a put whose frame is larger than the node's address space allows,
// until the node closes the connection; false when it took it all.
bool oversized_put_refused(int port)
{
    constexpr std::size_t frame_size = std::size_t{1} << 30;
    raw_socket raw(port);
    if (!raw.sent(start_of_put(frame_size, 24)))
        return true;
    const std::string piece(1u << 20, 'b');
    for (std::size_t at = 0; at < frame_size; at += piece.size())
        if (!raw.sent(piece))
            return true;
    return false;
}

// A put too large for the node's memory is refused alone: the memory its
// frame took comes back with it, and small puts are stored again at once,
// whether the store holds an entry or none.
TEST_F(vlmd_out_of_memory, an_oversized_put_leaves_room_for_the_next_puts)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    for (const limit &each : limits) {
        for (const bool holds_an_entry : {true, false}) {
            SCOPED_TRACE(std::string(each.workers) + " workers, " + (holds_an_entry ? "one entry" : "no entry"));
            vlm::test::server node = node_within(each, " --max-entry-size 1073741824");
            if (holds_an_entry) {
                ASSERT_EQ(asked_anew(node.port(), request_frame({operation::put, 0, "kept", "safe", {}})),
                          std::vector<answer>(1, {status::success, ""}));
            }
            ASSERT_TRUE(oversized_put_refused(node.port()));
            EXPECT_TRUE(new_puts_stored_within(node.port(), std::chrono::seconds(2))) << node.process().log();
            EXPECT_EQ(asked_anew(node.port(), request_frame({operation::get, 0, "kept", {}, {}})),
                      std::vector<answer>(1, holds_an_entry ? answer(status::success, "safe")
                                                            : answer(status::not_found, "")));
        }
    }
}

// Stores contents of 4 MiB, each in a mapping of its own, until the node
// refuses one for want of memory; gives their aliases.
std::vector<std::string> filled_with_large_entries(int port)
{
    using vlm::protocol::status;
    const std::string content(4u << 20, 'x');
    std::vector<std::string> aliases;
    raw_socket raw(port);
    // The limits below hold far fewer.
    while (aliases.size() < 200) {
        const std::string alias = "x" + std::to_string(aliases.size());
        bool closed = false;
        // Memory that runs out while the frame arrives closes the connection.
        const std::vector<answer> got = raw.sent(request_frame({vlm::protocol::operation::put, 0, alias, content, {}}))
                                            ? read_answers(raw, 1, closed)
                                            : std::vector<answer>();
        if (got != std::vector<answer>(1, {status::success, ""})) {
            EXPECT_TRUE(got.empty() || got[0].first == status::no_memory);
            return aliases;
        }
        aliases.push_back(alias);
    }
    ADD_FAILURE() << "no put refused";
    return aliases;
}

std::uint64_t seconds_since_epoch()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Entries dropped by a request, not by a remove or the once-a-second sweep,
// count as memory returned too: expired ones that a read meets, and those
// whose expiry is set to now. Puts are stored again at once.
TEST_F(vlmd_out_of_memory, entries_dropped_by_reads_and_expiry_leave_room_for_puts)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    const struct {
        operation dropper;
        bool expiring; // the entries expire before the dropper comes
        status answered;
    } rows[] = {
        {operation::get, true, status::not_found},
        {operation::node_status, true, status::success},
        {operation::expires_from_now, false, status::success},
    };
    for (const limit &each : limits) {
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(each.workers) + " workers, operation " +
                         std::to_string(static_cast<int>(row.dropper)));
            vlm::test::server node = node_within(each);
            const std::vector<std::string> aliases = filled_with_large_entries(node.port());
            ASSERT_GT(aliases.size(), 4u);
            bool closed = false;
            if (row.expiring) {
                // Expiring soon, whatever time the filling took.
                raw_socket setter(node.port());
                const std::uint64_t expiry = seconds_since_epoch() + 2;
                std::string expiries;
                for (const std::string &alias : aliases)
                    expiries += request_frame({operation::expires_at, expiry, alias, {}, {}});
                setter.send(expiries);
                ASSERT_EQ(read_answers(setter, aliases.size(), closed),
                          std::vector<answer>(aliases.size(), {status::success, ""}));
                // Before the sweep comes to them: it runs once a second.
                std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(expiry)) +
                                              std::chrono::milliseconds(5));
            }
            std::string requests;
            for (const std::string &alias : aliases)
                requests += request_frame({row.dropper, 0, alias, {}, {}});
            if (row.dropper == operation::node_status)
                requests = request_frame({row.dropper, 0, {}, {}, {}});
            raw_socket reader(node.port());
            reader.send(requests);
            const std::vector<answer> got =
                read_answers(reader, row.dropper == operation::node_status ? 1 : aliases.size(), closed);
            if (row.dropper == operation::node_status)
                EXPECT_TRUE(got.size() == 1 && got[0].first == row.answered &&
                            got[0].second.find("\"entries\":0,") != std::string::npos);
            else
                EXPECT_EQ(got, std::vector<answer>(aliases.size(), {row.answered, ""}));
            EXPECT_TRUE(new_puts_stored_within(node.port(), std::chrono::seconds(2))) << node.process().log();
        }
    }
}

// Once entries have been removed after memory ran out, the node holds its
// reserve again before it takes contents: when memory runs out a second
// time, new connections are still served their gets and the node's status,
// and removals end that state too.
TEST_F(vlmd_out_of_memory, a_second_exhaustion_still_leaves_reads_to_new_connections)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    on_each_limit([](vlm::test::server &node, raw_socket &raw) {
        std::size_t stored = 0;
        std::size_t removed = 0;
        for (int exhaustion = 1; exhaustion <= 2; ++exhaustion) {
            SCOPED_TRACE("exhaustion " + std::to_string(exhaustion));
            const std::size_t before = stored;
            ASSERT_TRUE(fill_until_refused(raw, stored));
            ASSERT_GT(stored, before);
            const std::vector<answer> last(1, {status::success, small_content(stored - 1)});
            int served = 0;
            for (int i = 0; i < 10; ++i)
                served +=
                    asked_anew(node.port(),
                               request_frame({operation::get, 0, "e" + std::to_string(stored - 1), {}, {}})) == last;
            EXPECT_EQ(served, 10) << node.process().log();
            const std::vector<answer> status_answer =
                asked_anew(node.port(), request_frame({operation::node_status, 0, {}, {}, {}}));
            EXPECT_TRUE(status_answer.size() == 1 && status_answer[0].first == status::success);
            // A quarter of the entries goes.
            bool closed = false;
            for (const std::size_t end = removed + stored / 4 / batch * batch; removed < end; removed += batch) {
                raw.send(frames_of(operation::remove, removed, removed + batch));
                ASSERT_EQ(read_answers(raw, batch, closed), std::vector<answer>(batch, {status::success, ""}));
            }
            EXPECT_TRUE(new_puts_stored_within(node.port(), std::chrono::seconds(5))) << node.process().log();
        }
    });
}

// Each worker's allocator keeps heaps of its own: entries that one worker
// stored and another removed must not stay in the heaps of the first.
TEST(vlmd_memory, entries_removed_on_another_worker_leave_memory_for_every_worker)
{
    using vlm::protocol::operation;
    using vlm::protocol::status;
    vlmd_server node({"--threads", "4"}, {vlm::test::without_freed_memory_quarantine()});
    const int pid = node.process().pid();
    // Every new connection goes to the next worker; this one stays on its own.
    raw_socket remover(node.port());
    constexpr std::size_t entries = 20'000;
    std::size_t first_peak = 0;
    bool closed = false;
    for (int cycle = 0; cycle < 6; ++cycle) {
        {
            raw_socket putter(node.port());
            for (std::size_t first = 0; first < entries; first += batch) {
                putter.send(frames_of(operation::put, first, first + batch));
                ASSERT_EQ(read_answers(putter, batch, closed).size(), batch) << cycle << " " << first;
            }
        }
        if (cycle == 0)
            first_peak = resident_bytes(pid);
        remover.send(request_frame({operation::remove_all, 0, {}, {}, {}}));
        ASSERT_EQ(read_answers(remover, 1, closed), std::vector<answer>(1, {status::success, ""})) << cycle;
    }
    // The workers take back what others freed about once a second.
    std::size_t after = resident_bytes(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after > 2 * first_peak && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = resident_bytes(pid);
    }
    EXPECT_LE(after, 2 * first_peak) << "first peak " << first_peak << " bytes";
}

TEST(vlmd_stalled_frames, a_frame_with_no_byte_for_the_time_out_closes_its_connection)
{
    vlmd_server node({"--frame-timeout", "1"});
    bystander client(node.port());
    const std::string get = request_frame({vlm::protocol::operation::get, 0, "kept", {}, {}});
    const struct {
        const char *name;
        std::string sent;
        bool closed;
    } cases[] = {
        {"idle between frames", "", false},
        {"whole frame answered", get, false},
        {"header only", get.substr(0, 6), true},
        {"large frame begun", start_of_put(1u << 20, 64 * 1024), true},
    };
    for (const auto &each : cases) {
        raw_socket raw(node.port());
        raw.send(each.sent);
        bool closed = false;
        raw.receive(std::chrono::milliseconds(2200), closed);
        EXPECT_EQ(closed, each.closed) << each.name;
        client.expect_served();
    }
    EXPECT_NE(node.process().log().find("frame incomplete with no byte for 1000 ms"), std::string::npos)
        << node.process().log();
}

TEST(vlmd_stalled_frames, a_frame_that_keeps_arriving_is_not_cut_off)
{
    vlmd_server node({"--frame-timeout", "1"});
    const std::string put = request_frame({vlm::protocol::operation::put, 0, "slow", "arrives slowly", {}});
    raw_socket raw(node.port());
    bool closed = false;
    // Every piece comes within the time-out; the whole takes longer.
    const std::size_t piece = put.size() / 4 + 1;
    for (std::size_t at = 0; at + piece < put.size(); at += piece) {
        raw.send(put.substr(at, piece));
        EXPECT_EQ(raw.receive(std::chrono::milliseconds(600), closed), "");
        ASSERT_FALSE(closed);
    }
    raw.send(put.substr(put.size() / piece * piece));
    EXPECT_EQ(raw.receive(std::chrono::seconds(10), closed, 22),
              response_frame({vlm::protocol::status::success, 0, {}, {}}));
}

TEST(vlmd_stalled_frames, clients_that_never_read_their_answers_are_dropped_and_the_contents_freed)
{
    vlmd_server node({"--frame-timeout", "1"}, {vlm::test::without_freed_memory_quarantine()});
    bystander client(node.port());
    const std::size_t before = resident_bytes(node.process().pid());
    // Each reader's answer holds a version of the entry that the store
    // replaces, then removes.
    std::vector<std::unique_ptr<raw_socket>> readers;
    for (const char version : {'a', 'b', 'c'}) {
        const std::string content(64u << 20, version);
        ASSERT_EQ(vlm_update(client.handle, "big", content.data(), content.size(), 0), vlm_error_success);
        readers.push_back(std::make_unique<raw_socket>(node.port()));
        readers.back()->send(request_frame({vlm::protocol::operation::get, 0, "big", {}, {}}));
        ASSERT_TRUE(readers.back()->wait_readable(std::chrono::seconds(10))) << version;
    }
    ASSERT_EQ(vlm_remove(client.handle, "big"), vlm_error_success);
    const std::string dropped = "answers not taken for 1000 ms";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (occurrences(node.process().log(), dropped) < readers.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(occurrences(node.process().log(), dropped), readers.size()) << node.process().log();
    // The line is logged before the connection goes: its memory follows.
    std::size_t after = resident_bytes(node.process().pid());
    while (after >= before + (16u << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = resident_bytes(node.process().pid());
    }
    EXPECT_LT(after, before + (16u << 20)) << "from " << before << " to " << after << " bytes";
    client.expect_served();
}

} // namespace
