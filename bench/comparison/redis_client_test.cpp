#include "comparison/redis_client.hpp"

#include "comparison/client_testing.hpp"
#include "vlm_test/fake_node.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <stdexcept>
#include <string>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

class redis_client_test : public ::testing::Test {
protected:
    std::string read(const std::string &key) { return bench::testing::read(store, key, 0); }

    // The server's own view, through its command-line client.
    std::string ask_server(const std::vector<std::string> &command)
    {
        std::vector<std::string> argv{"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(server.port())};
        argv.insert(argv.end(), command.begin(), command.end());
        return vlm::test::run(argv).out;
    }

    vlm::test::redis_server server;
    bench::redis_client store{bench::testing::loopback(server.port())};
};

TEST_F(redis_client_test, put_and_update_both_set_whether_the_key_exists_or_not)
{
    store.put("k", "first");
    store.put("k", "second");
    EXPECT_EQ(read("k"), "second");
    store.update("absent", "created");
    EXPECT_EQ(read("absent"), "created");
}

TEST_F(redis_client_test, remove_of_an_absent_key_succeeds_and_get_of_it_fails)
{
    store.remove("never written");
    store.put("k", "v");
    store.remove("k");
    EXPECT_THAT([&] { read("k"); }, ThrowsMessage<std::runtime_error>(StrEq("could not get entry")));
}

TEST_F(redis_client_test, keys_are_one_argument_whatever_they_hold)
{
    const std::string keys[] = {"two words", "k\r\nFLUSHALL\r\n", std::string("zero\0byte", 9), "*1\r\n$8\r\nFLUSHALL"};
    store.put("witness", "still here");
    for (const std::string &key : keys) {
        store.put(key, key);
        EXPECT_EQ(read(key), key);
    }
    EXPECT_EQ(read("witness"), "still here");
    EXPECT_EQ(ask_server({"DBSIZE"}), "5\n");
}

TEST_F(redis_client_test, get_of_a_key_that_holds_no_string_fails)
{
    ask_server({"RPUSH", "list", "item"});
    EXPECT_THAT([&] { read("list"); }, ThrowsMessage<std::runtime_error>(StrEq("could not get entry")));
}

TEST_F(redis_client_test, error_replies_fail_with_each_operation_text)
{
    // With no memory to spare the server answers every write with an error.
    ask_server({"CONFIG", "SET", "maxmemory", "1"});
    EXPECT_THAT([&] { store.put("k", "v"); }, ThrowsMessage<std::runtime_error>(StrEq("could not put entry")));
    EXPECT_THAT([&] { store.update("k", "v"); }, ThrowsMessage<std::runtime_error>(StrEq("could not update entry")));
}

TEST_F(redis_client_test, a_lost_server_fails_every_operation_with_its_text)
{
    server.process().stop();
    std::string value;
    EXPECT_THAT([&] { store.put("k", "v"); }, ThrowsMessage<std::runtime_error>(StrEq("could not put entry")));
    EXPECT_THAT([&] { store.update("k", "v"); }, ThrowsMessage<std::runtime_error>(StrEq("could not update entry")));
    EXPECT_THAT([&] { store.remove("k"); }, ThrowsMessage<std::runtime_error>(StrEq("could not delete entry")));
    EXPECT_THAT([&] { store.get("k", value, 0); }, ThrowsMessage<std::runtime_error>(StrEq("could not get entry")));
}

// A server that no longer answers (stopped, not gone) fails each operation
// after the time-out, not never.
TEST(redis_client, a_server_that_does_not_answer_fails_after_the_time_out)
{
    vlm::test::redis_server server;
    bench::redis_client store(bench::testing::loopback(server.port()), std::chrono::milliseconds(200));
    store.put("k", "v");
    ASSERT_EQ(kill(server.process().pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { store.update("k", "w"); }, ThrowsMessage<std::runtime_error>(StrEq("could not update entry")));
    const auto waited = std::chrono::steady_clock::now() - start;
    std::string value;
    EXPECT_THAT([&] { store.get("k", value, 0); }, ThrowsMessage<std::runtime_error>(StrEq("could not get entry")));
    kill(server.process().pid(), SIGCONT);
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

// A redis server that takes one connection and plays a script on it until
// the script ends or the object dies (done then reads true).
class scripted_server {
public:
    using script = std::function<void(int peer, const std::atomic<bool> &done)>;

    explicit scripted_server(script play, int receive_buffer = 0)
    {
        listen_fd = vlm::test::listen_on_loopback(1, port);
        // Set before accept, so that the connection's window is small from the start.
        if (receive_buffer > 0)
            ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        thread = std::thread([this, play = std::move(play)] {
            const int peer = ::accept(listen_fd, nullptr, nullptr);
            if (peer >= 0) {
                play(peer, done);
                while (!done.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ::close(peer);
            }
        });
    }
    ~scripted_server()
    {
        done.store(true);
        ::shutdown(listen_fd, SHUT_RDWR);
        thread.join();
        ::close(listen_fd);
    }
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    std::uint16_t port = 0;

private:
    int listen_fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Each command has one deadline, not one per read or write: a server that
// keeps sending (or taking) a few bytes at a time without ever finishing
// within the time-out fails the command at its time-out.
TEST(redis_client, a_command_that_trickles_fails_at_its_time_out)
{
    using namespace std::chrono_literals;
    const auto drip_reply = [](int peer, const std::atomic<bool> &done) {
        char request[256];
        ::recv(peer, request, sizeof request, 0);
        const std::string reply = "$60\r\n" + std::string(60, 'v') + "\r\n"; // 67 bytes: 6.7 s
        for (std::size_t i = 0; i < reply.size() && !done.load(); ++i) {
            ::send(peer, &reply[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
    };
    const auto take_slowly = [](int peer, const std::atomic<bool> &done) {
        std::string taken(64 << 10, '\0');
        while (!done.load()) {
            std::this_thread::sleep_for(200ms);
            ::recv(peer, taken.data(), taken.size(), MSG_DONTWAIT);
        }
    };
    struct row {
        const char *what;
        scripted_server::script play;
        std::function<void(bench::redis_client &)> command;
        const char *failure;
        // Well short of the time the whole transfer takes.
        std::chrono::milliseconds longest;
    };
    const std::string large(16 << 20, 'v');
    const row rows[] = {
        {"a reply dripped a byte every 100 ms", drip_reply,
         [](bench::redis_client &store) {
             std::string value;
             store.get("k", value, 0);
         },
         "could not get entry", 5000ms},
        // 16 MiB at 64 KiB every 200 ms would take 50 s. Before the
        // command's deadline starts, the client copies them into its command
        // buffer, fresh pages that take seconds to fill on a loaded machine.
        {"a request taken 64 KiB every 200 ms", take_slowly,
         [&large](bench::redis_client &store) { store.put("k", large); }, "could not put entry", 10000ms},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_server server(r.play, 4096);
        bench::redis_client store(bench::testing::loopback(server.port), 500ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THAT([&] { r.command(store); }, ThrowsMessage<std::runtime_error>(StrEq(r.failure)));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 450ms);
        EXPECT_LT(waited, r.longest);
        // The connection is out of step with its replies: later commands fail at once.
        const auto later = std::chrono::steady_clock::now();
        EXPECT_THAT([&] { store.remove("k"); }, ThrowsMessage<std::runtime_error>(StrEq("could not delete entry")));
        EXPECT_LT(std::chrono::steady_clock::now() - later, 100ms);
    }
}

// A reply is read only up to what its command can need: a get's value of
// the size the test wrote, with room for the framing. A server that sends
// more (a huge value, an endless array or line) fails the command as soon
// as it has, whatever it announced.
TEST(redis_client, a_reply_longer_than_the_command_can_need_fails_at_once)
{
    using namespace std::chrono_literals;
    const auto sending = [](std::string reply) {
        return [reply = std::move(reply)](int peer, const std::atomic<bool> &done) {
            char request[256];
            ::recv(peer, request, sizeof request, 0);
            for (std::size_t at = 0; at < reply.size() && !done.load();) {
                const ssize_t sent = ::send(peer, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (sent <= 0)
                    return;
                at += static_cast<std::size_t>(sent);
            }
        };
    };
    std::string endless_array = "*1000000\r\n";
    for (int i = 0; i < 100000; ++i)
        endless_array += ":1\r\n";
    struct row {
        const char *what;
        std::string reply;
        bool get; // else a put
        const char *failure;
    };
    const row rows[] = {
        {"a value of 1500 MB", "$1572864000\r\n" + std::string(8 << 20, 'v'), true,
         "could not get entry: a reply of more than 4106 bytes"},
        {"a value one byte too long", "$4107\r\n" + std::string(4107, 'v') + "\r\n", true,
         "could not get entry: a reply of more than 4106 bytes"},
        {"an endless array", endless_array, false, "could not put entry: a reply of more than 4096 bytes"},
        {"an endless status line", "+" + std::string(8 << 20, 'K'), false,
         "could not put entry: a reply of more than 4096 bytes"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_server server(sending(r.reply));
        bench::redis_client store(bench::testing::loopback(server.port), 5s);
        const auto start = std::chrono::steady_clock::now();
        std::string value;
        EXPECT_THAT(
            [&] {
                if (r.get)
                    store.get("k", value, 10);
                else
                    store.put("k", "v");
            },
            ThrowsMessage<std::runtime_error>(StrEq(r.failure)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
    // A value of the size the test wrote still fits.
    scripted_server server(sending("$4096\r\n" + std::string(4096, 'v') + "\r\n"));
    bench::redis_client store(bench::testing::loopback(server.port), 5s);
    std::string value;
    store.get("k", value, 4096);
    EXPECT_EQ(value, std::string(4096, 'v'));
}

TEST(redis_client, a_server_that_refuses_the_connection_fails_the_construction)
{
    EXPECT_THAT([] { bench::redis_client store(bench::testing::loopback(vlm::test::free_port())); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot connect to redis server")));
}

} // namespace
