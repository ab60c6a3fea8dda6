/*
 * Tests the handle in three stages. First come pure checks that need no server: CRC-32 hashing,
 * pool choice, index bounds and port parsing. Next come operations on a real memcached through the
 * fixture. Last comes a fake server scripted with replies, used to check error texts, time-outs,
 * reconnection and memory use. Each fault case gets a fresh handle, and several call twice to show
 * that a failure leaves the handle usable.
 */
#include "memcache/handle.hpp"

#include "vlm_test/fake_memcached.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"
#include "server_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A handle of count servers that are registered but never contacted.
void register_servers(memcache::handle &handle, int count)
{
    // Ports from 20000 up; nothing connects, since these handles are only used for pool_index and
    // bounds checks.
    for (int i = 0; i < count; ++i)
        handle << memcache::server{"127.0.0.1", std::to_string(20000 + i)};
}

struct hash_case {
    std::string key;
    std::uint32_t crc;
};

TEST(memcache_hash, is_the_standard_crc32_of_the_key_bytes)
{
    // The empty key hashes to 0, so it maps to pool 0 for any pool count.
    const hash_case cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\xff", 2), 0x6CDBFD72u},
    };
    for (const hash_case &c : cases)
        EXPECT_EQ(memcache::policies::default_hash::hash(c.key), c.crc) << c.key;
}

struct index_case {
    std::string key;
    int pools;
    std::size_t index;
};

TEST(memcache_handle, pool_index_is_the_crc32_modulo_the_pool_count)
{
    // Worked from the CRCs above: 0xCBF43926 is 3421780262, which leaves 0 modulo 2, 2 modulo 3
    // and 5 modulo 7; "a" gives 0xE8B7BE43, whose low two bits make 3 modulo 4.
    const index_case cases[] = {
        {"123456789", 1, 0}, {"123456789", 2, 0}, {"123456789", 3, 2}, {"123456789", 7, 5},
        {"", 5, 0},          {"a", 4, 3},         {"key-17", 10, 3},
    };
    for (const index_case &c : cases) {
        memcache::handle handle;
        register_servers(handle, c.pools);
        EXPECT_EQ(handle.pool_index(c.key), c.index) << c.key << " over " << c.pools;
    }
}

TEST(memcache_handle, without_servers_there_is_no_pool_to_pick)
{
    memcache::handle handle;
    EXPECT_EQ(handle.pool_count(), 0u);
    // pool_index throws before hashing when the pool list is empty.
    EXPECT_THAT([&] { handle.pool_index("k"); },
                ThrowsMessage<memcache::no_available_servers>(StrEq("no available servers")));
}

TEST(memcache_handle, a_pool_index_beyond_the_pools_is_refused)
{
    memcache::handle handle;
    register_servers(handle, 2);
    std::string value;
    // With 2 pools, index 2 is the first out of range. at() checks it before any connection is
    // tried, so the unreachable ports are never contacted.
    EXPECT_THAT([&] { handle.get_raw(2, "k", value); },
                ThrowsMessage<memcache::offset_out_of_bounds>(StrEq("server pool index out of bounds")));
    EXPECT_THAT([&] { handle.add_raw(7, "k", "v", 0, 0); },
                ThrowsMessage<memcache::offset_out_of_bounds>(StrEq("server pool index out of bounds")));
}

TEST(memcache_handle, server_ports_outside_1_to_65535_are_refused)
{
    // A bad port throws in the connection's constructor, before operator<< locks or appends, so
    // pool_count stays 0.
    for (const std::string port : {"0", "65536", "", "x", "11211x", "-1"}) {
        memcache::handle handle;
        const memcache::server directive{"127.0.0.1", port};
        EXPECT_THAT([&] { handle << directive; },
                    ThrowsMessage<memcache::exception>(StrEq("invalid memcached server port: \"" + port + "\"")));
        EXPECT_EQ(handle.pool_count(), 0u);
    }
}

TEST(memcache_handle, a_server_that_is_down_is_recorded_and_operations_fail)
{
    // A port expected to have no listener, so connect is refused at once rather than timing out.
    const int port = vlm::test::free_port();
    memcache::handle handle;
    handle << memcache::server{"127.0.0.1", std::to_string(port)};
    handle.connect(500ms);

    const auto servers = handle.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(servers[0].connected);
    // connect records the failure instead of throwing: connected stays false and error holds the
    // refusal.
    EXPECT_EQ(servers[0].error, std::errc::connection_refused);

    const std::string down = "no available servers: 127.0.0.1:" + std::to_string(port) + " (Connection refused)";
    std::string value;
    // Every call tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT([&] { handle.add_raw(0, "k", "v", 0, 0); },
                    ThrowsMessage<memcache::no_available_servers>(StrEq(down)));
        EXPECT_THAT([&] { handle.get_raw(0, "k", value); }, ThrowsMessage<memcache::no_available_servers>(StrEq(down)));
    }
}

TEST_F(memcache_server_test, connects_and_records_no_error)
{
    const auto servers = handle.servers();
    ASSERT_EQ(servers.size(), 1u);
    // After a successful connect the status shows connected with no error.
    EXPECT_TRUE(servers[0].connected);
    EXPECT_FALSE(servers[0].error);
}

TEST_F(memcache_server_test, add_stores_only_absent_keys)
{
    handle.add_raw(0, key("k"), "first", 0, 0);
    EXPECT_THAT([&] { handle.add_raw(0, key("k"), "second", 0, 0); },
                ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored")));
    // The refused second add left the first value in place.
    EXPECT_EQ(read(key("k")), "first");
}

TEST_F(memcache_server_test, replace_stores_only_present_keys)
{
    EXPECT_THAT([&] { handle.replace_raw(0, key("k"), "v", 0, 0); },
                ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored")));
    EXPECT_THAT([&] { read(key("k")); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    handle.add_raw(0, key("k"), "first", 0, 0);
    handle.replace_raw(0, key("k"), "second", 0, 0);
    EXPECT_EQ(read(key("k")), "second");
}

TEST_F(memcache_server_test, delete_and_get_of_an_absent_key_fail)
{
    EXPECT_THAT([&] { handle.delete_(0, key("k"), 0); },
                ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    handle.add_raw(0, key("k"), "v", 0, 0);
    handle.delete_(0, key("k"), 0);
    EXPECT_THAT([&] { read(key("k")); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    EXPECT_THAT([&] { handle.delete_(0, key("k"), 0); },
                ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
}

TEST_F(memcache_server_test, values_travel_byte_for_byte)
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    // Values that could confuse a text-protocol client: empty, a lone zero byte, a reply
    // terminator, every byte value, and one of about 100 KB that takes several reads past the 16
    // KiB first buffer.
    const std::string values[] = {"", std::string("\0", 1), "END\r\n", every_byte,
                                  std::string(100000, 'x') + every_byte};
    int n = 0;
    for (const std::string &value : values) {
        const std::string k = key("value-" + std::to_string(n++));
        handle.add_raw(0, k, value, 0, 0);
        EXPECT_EQ(read(k), value) << k;
    }
}

TEST_F(memcache_server_test, keys_the_text_protocol_cannot_carry_are_refused)
{
    // Empty, a space, CRLF followed by a second command, a NUL, a tab and 251 bytes are each
    // refused before any request goes out; 250 bytes is the longest key accepted.
    const std::string keys[] = {"", "a b", "k\r\nflush_all", std::string("k\0", 2), "tab\t", std::string(251, 'k')};
    for (const std::string &bad : keys)
        EXPECT_THAT([&] { handle.add_raw(0, bad, "v", 0, 0); },
                    ThrowsMessage<memcache::invalid_key>(StrEq("invalid key")));
    handle.add_raw(0, std::string(250, 'k'), "longest", 0, 0);
    EXPECT_EQ(read(std::string(250, 'k')), "longest");
}

TEST_F(memcache_server_test, a_value_over_the_item_size_is_not_stored)
{
    // 2 << 20 is 2 MiB, over the default 1 MiB item size. The server reads past the data, so the
    // connection stays open, and the add of "after" shows the next request works on it.
    EXPECT_THAT([&] { handle.add_raw(0, key("big"), std::string(2 << 20, 'v'), 0, 0); },
                ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored: value too large for the server")));
    EXPECT_THAT([&] { read(key("big")); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    handle.add_raw(0, key("after"), "v", 0, 0);
    EXPECT_EQ(read(key("after")), "v");
}

// A server that is broken or lies: each call fails with a text that says
// what came back, the server's bytes escaped, and the handle stays usable.
TEST(memcache_handle, replies_of_a_broken_server_fail_with_what_came_back)
{
    using replies = vlm::test::fake_memcached::replies;
    // Which call to make, the fake server's scripted replies, and a part of the expected message.
    struct row {
        const char *call; // "get" or "add"
        replies answers;
        std::string error;
    };
    // Announced sizes above the 1 GiB largest_value fail from the header line alone. The 9000-byte
    // row has no line end and exceeds the 8192-byte line limit the message names.
    const row rows[] = {
        {"get",
         {"VALUE k 0 18446744073709551614\r\nv\r\nEND\r\n"},
         "invalid response found: a value of 18446744073709551614 bytes announced, more than the 1073741824 expected"},
        {"get",
         {"VALUE k 0 9223372036854775808\r\nv\r\n"},
         "invalid response found: a value of 9223372036854775808 bytes announced, more than the 1073741824 expected"},
        {"get", {"CLIENT_ERROR bad data chunk\r\n"}, "malformed data: bad data chunk"},
        {"get", {"garbage\r\n"}, "invalid response found: unexpected reply to get: \"garbage\""},
        {"get", {"SERVER_ERROR out of memory\r\n"}, "server error: out of memory"},
        {"get", {"\x1b]0;title\x07\r\n"}, "invalid response found: unexpected reply to get: \"\\x1b]0;title\\x07\""},
        // Anything but a storage reply to add: once a failed assertion inside
        // libmemcached.
        {"add", {"", "END\r\n"}, "invalid response found: unexpected reply to a storage command: \"END\""},
        {"add",
         {"", "VALUE k 0 1\r\nv\r\nEND\r\n"},
         "invalid response found: unexpected reply to a storage command: \"VALUE k 0 1\""},
        {"add", {"", "DELETED\r\n"}, "invalid response found: unexpected reply to a storage command: \"DELETED\""},
        {"add", {"", "42\r\n"}, "invalid response found: unexpected reply to a storage command: \"42\""},
        {"add", {"", "SERVER_ERROR out of memory\r\n"}, "server error: out of memory"},
        {"add", {"", "CLIENT_ERROR line too long\r\n"}, "malformed data: line too long"},
        {"add", {"", "garbage\r\n"}, "invalid response found: unexpected reply to a storage command: \"garbage\""},
        {"add", {"", std::string(9000, 'g')}, "invalid response found: a reply line longer than 8192 bytes"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        vlm::test::fake_memcached server(r.answers);
        memcache::handle handle;
        handle << memcache::server{"127.0.0.1", std::to_string(server.port())};
        handle.set_timeout(5s);
        handle.connect(500ms);
        std::string value;
        const auto call = [&] {
            if (r.call == std::string("get"))
                handle.get_raw(0, "k", value);
            else
                handle.add_raw(0, "k", "v", 0, 0);
        };
        // Once more: the first failure left the handle usable.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_THAT(call, ThrowsMessage<memcache::exception>(HasSubstr(r.error)));
        // Escaping the server's bytes keeps every message on one line, and no source-file location
        // appears in it.
        EXPECT_THAT(call, ThrowsMessage<memcache::exception>(Not(HasSubstr("\n"))));
        EXPECT_THAT(call, ThrowsMessage<memcache::exception>(Not(HasSubstr(".cc:"))));
    }
}

// Each request has one deadline from its first byte to its reply's last:
// a server that is silent, drips its reply or has stopped fails the request
// at the time-out, and the next request connects afresh.
TEST(memcache_handle, a_server_that_stalls_fails_the_request_at_its_time_out)
{
    using replies = vlm::test::fake_memcached::replies;
    struct row {
        const char *what;
        replies answers;
        std::chrono::milliseconds pace;
    };
    const row rows[] = {
        {"silent", {"", ""}, 0ms},
        // 40 bytes at 100 ms: 4 s.
        {"dripping", {"VALUE k 0 20\r\n" + std::string(20, 'v') + "\r\nEND\r\n", "STORED\r\n"}, 100ms},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        vlm::test::fake_memcached server(r.answers, r.pace);
        memcache::handle handle;
        handle << memcache::server{"127.0.0.1", std::to_string(server.port())};
        handle.set_timeout(500ms);
        handle.connect(500ms);
        std::string value;
        // The time-out runs from the request's first byte to its reply's last, so a dripping
        // server that keeps sending still fails at 500 ms.
        const std::string failure = "timed out: no whole reply from " + server.endpoint() + " within 500 ms";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THAT([&] { handle.get_raw(0, "k", value); }, ThrowsMessage<memcache::timed_out>(StrEq(failure)));
        const auto waited = std::chrono::steady_clock::now() - start;
        // At least about the time-out (50 ms slack) and far below the 4 s the drip would need, so
        // the deadline is not reset by each arriving byte.
        EXPECT_GE(waited, 450ms);
        EXPECT_LT(waited, 3000ms);
    }
}

// A stopped server fails requests with the time-out; once it goes on, so do
// the requests. A server that ends fails them with its refusal; once one
// listens there again, the requests go through to it.
TEST(memcache_handle, a_server_that_resumes_or_restarts_is_used_again)
{
    const int port = vlm::test::free_port();
    const std::vector<std::string> argv{
        "/usr/bin/memcached", "-l", "127.0.0.1", "-p", std::to_string(port), "-U", "0", "-u", "root"};
    auto server = std::make_unique<vlm::test::background_process>(argv, "memcached");
    const auto wait_for_port = [&] {
        // Waits up to 1000 × 10 ms = 10 s for the server to listen.
        for (int i = 0; i < 1000 && !vlm::test::port_accepts(port); ++i)
            std::this_thread::sleep_for(10ms);
    };
    wait_for_port();
    memcache::handle handle;
    handle << memcache::server{"127.0.0.1", std::to_string(port)};
    handle.set_timeout(300ms);
    handle.connect(500ms);
    handle.add_raw(0, "before", "v", 0, 0);

    // SIGSTOP freezes the server while its socket stays open, so a request is accepted by the
    // kernel but never answered and times out instead of being refused.
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    // The signal takes effect a moment later: wait until the process is stopped.
    for (int i = 0; i < 1000 && vlm::test::read_file("/proc/" + std::to_string(server->pid()) + "/stat").find(") T ") ==
                                    std::string::npos;
         ++i)
        std::this_thread::sleep_for(1ms);
    // A process state of "T" in /proc/<pid>/stat means stopped.
    EXPECT_THAT([&] { handle.add_raw(0, "stopped", "v", 0, 0); },
                ThrowsMessage<memcache::timed_out>(HasSubstr("300 ms")));
    ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
    // The time-out closed the connection, so this add reconnects to the resumed server, and the
    // earlier entry is still there.
    handle.add_raw(0, "resumed", "v", 0, 0);
    std::string value;
    handle.get_raw(0, "before", value);
    EXPECT_EQ(value, "v");

    server.reset();
    const std::string refused = "no available servers: 127.0.0.1:" + std::to_string(port) + " (Connection refused)";
    // With the server gone, this request reconnects and is refused, with the system's text for the
    // error.
    EXPECT_THAT([&] { handle.get_raw(0, "before", value); },
                ThrowsMessage<memcache::no_available_servers>(StrEq(refused)));
    server = std::make_unique<vlm::test::background_process>(argv, "memcached");
    wait_for_port();
    // Something listens on the same port again; the request reconnects by itself, with no call to
    // connect().
    handle.add_raw(0, "restarted", "w", 0, 0);
    handle.get_raw(0, "restarted", value);
    EXPECT_EQ(value, "w");
}

// A reply holds what the caller allows: a value announced longer fails at
// once, whatever follows it; and memory follows the bytes that arrive, not
// the size announced.
TEST(memcache_handle, a_reply_is_held_only_up_to_what_the_caller_can_use)
{
    {
        vlm::test::fake_memcached server({"VALUE k 0 1572864000\r\n" + std::string(1 << 20, 'x')});
        memcache::handle handle;
        handle << memcache::server{"127.0.0.1", std::to_string(server.port())};
        handle.connect(500ms);
        std::string value;
        const auto start = std::chrono::steady_clock::now();
        // 1572864000 bytes announced against most = 1024 fails from the header alone, without
        // waiting for the 1 MiB that follows or for the time-out.
        EXPECT_THAT([&] { handle.get_raw(0, "k", value, 1024); },
                    ThrowsMessage<memcache::invalid_response_found>(
                        StrEq("invalid response found: a value of 1572864000 bytes announced, more than the 1024 "
                              "expected")));
        // Under 5 s, so it did not wait out the default 10 s time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // 1000 MiB announced, 1 MiB sent, then nothing.
    vlm::test::fake_memcached server({"VALUE k 0 1048576000\r\n" + std::string(1 << 20, 'x')});
    memcache::handle handle;
    handle << memcache::server{"127.0.0.1", std::to_string(server.port())};
    handle.set_timeout(500ms);
    handle.connect(500ms);
    std::string value;
    // Resetting the peak resident size makes VmHWM measure this request only. The doubling buffer
    // holds about the 1 MiB received, far inside the 64 MiB allowed, while a buffer sized to the
    // announcement would need 1000 MiB.
    vlm::test::reset_peak_resident();
    const std::size_t before = vlm::test::resident_bytes(::getpid());
    EXPECT_THROW(handle.get_raw(0, "k", value), memcache::timed_out);
    EXPECT_LT(vlm::test::resident_bytes(::getpid(), "VmHWM"), before + (64 << 20));
}

} // namespace
