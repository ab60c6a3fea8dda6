#include "memcache/handle.hpp"

#include "vlm_test/fake_memcached.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// A value length of 2^63 that a server announces must reach libmemcached as
// a failed allocation, as it does without the sanitizer, which would abort.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A handle of count servers that are registered but never contacted.
void register_servers(memcache::handle &handle, int count)
{
    for (int i = 0; i < count; ++i)
        handle << memcache::server{"127.0.0.1", std::to_string(20000 + i)};
}

struct hash_case {
    std::string key;
    std::uint32_t crc;
};

TEST(memcache_hash, is_the_standard_crc32_of_the_key_bytes)
{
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
    EXPECT_THAT([&] { handle.pool_index("k"); },
                ThrowsMessage<memcache::no_available_servers>(StrEq("no available servers")));
}

TEST(memcache_handle, a_pool_index_beyond_the_pools_is_refused)
{
    memcache::handle handle;
    register_servers(handle, 2);
    std::string value;
    EXPECT_THAT([&] { handle.get_raw(2, "k", value); },
                ThrowsMessage<memcache::offset_out_of_bounds>(StrEq("server pool index out of bounds")));
    EXPECT_THAT([&] { handle.add_raw(7, "k", "v", 0, 0); },
                ThrowsMessage<memcache::offset_out_of_bounds>(StrEq("server pool index out of bounds")));
}

TEST(memcache_handle, server_ports_outside_1_to_65535_are_refused)
{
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
    const int port = vlm::test::free_port();
    memcache::handle handle;
    handle << memcache::server{"127.0.0.1", std::to_string(port)};
    handle.connect(500ms);

    const auto servers = handle.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(servers[0].connected);
    EXPECT_EQ(servers[0].error.category().name(), std::string("libmemcached"));
    EXPECT_EQ(servers[0].error.message(), "CONNECTION FAILURE");

    const std::string down = "no available servers: 127.0.0.1:" + std::to_string(port);
    std::string value;
    // The first call tries again, the next ones find the server disabled:
    // both are the same failure to the caller.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT([&] { handle.add_raw(0, "k", "v", 0, 0); },
                    ThrowsMessage<memcache::no_available_servers>(StrEq(down)));
        EXPECT_THAT([&] { handle.get_raw(0, "k", value); }, ThrowsMessage<memcache::no_available_servers>(StrEq(down)));
    }
}

// One server for the whole suite (memcached takes most of a second to stop);
// each test writes keys of its own, made by key().
class memcache_server_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<vlm::test::memcached_server>(); }
    static void TearDownTestSuite() { server.reset(); }

    memcache_server_test()
    {
        handle << memcache::server{"127.0.0.1", std::to_string(server->port())};
        handle.connect(500ms);
    }

    // name, made unique to the running test.
    static std::string key(const std::string &name)
    {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }

    std::string read(const std::string &k)
    {
        std::string value = "left over";
        handle.get_raw(0, k, value);
        return value;
    }

    static std::unique_ptr<vlm::test::memcached_server> server;
    memcache::handle handle;
};

std::unique_ptr<vlm::test::memcached_server> memcache_server_test::server;

TEST_F(memcache_server_test, connects_and_records_no_error)
{
    const auto servers = handle.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0].connected);
    EXPECT_FALSE(servers[0].error);
}

TEST_F(memcache_server_test, add_stores_only_absent_keys)
{
    handle.add_raw(0, key("k"), "first", 0, 0);
    EXPECT_THAT([&] { handle.add_raw(0, key("k"), "second", 0, 0); },
                ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored")));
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
    const std::string keys[] = {"", "a b", "k\r\nflush_all", std::string("k\0", 2), "tab\t", std::string(251, 'k')};
    for (const std::string &bad : keys)
        EXPECT_THAT([&] { handle.add_raw(0, bad, "v", 0, 0); },
                    ThrowsMessage<memcache::invalid_key>(StrEq("invalid key")));
    handle.add_raw(0, std::string(250, 'k'), "longest", 0, 0);
    EXPECT_EQ(read(std::string(250, 'k')), "longest");
}

TEST_F(memcache_server_test, a_value_over_the_item_size_is_not_stored)
{
    EXPECT_THAT([&] { handle.add_raw(0, key("big"), std::string(2 << 20, 'v'), 0, 0); },
                ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored: value too large for the server")));
    EXPECT_THAT([&] { read(key("big")); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    handle.add_raw(0, key("after"), "v", 0, 0);
    EXPECT_EQ(read(key("after")), "v");
}

// A server that is broken or lies: each call fails with a text that says
// what came back, in libmemcached's words where it has some, and the handle
// stays usable. (Its reading of a value length of 2^64-2 cannot be guarded
// from here: the library overruns its own buffer before it returns.)
TEST(memcache_handle, replies_of_a_broken_server_fail_with_what_the_library_saw)
{
    using replies = vlm::test::fake_memcached::replies;
    struct row {
        const char *call; // "get" or "add"
        replies answers;
        std::string error;
    };
    const row rows[] = {
        {"get",
         {"VALUE k 0 18446744073709551615\r\nv\r\nEND\r\n"},
         "invalid response found: a value of 18446744073709551615 bytes announced by 127.0.0.1:"},
        {"get", {"VALUE k 0 9223372036854775808\r\nv\r\n"}, "cannot allocate memory: MEMORY ALLOCATION FAILURE"},
        {"get", {"CLIENT_ERROR bad data chunk\r\n"}, "malformed data: bad data chunk"},
        {"get", {"garbage\r\n"}, "invalid response found: UNKNOWN READ FAILURE, garbage"},
        // The library reads an error reply to a get as a miss, and records nothing.
        {"get", {"SERVER_ERROR out of memory\r\n"}, "key not found"},
        {"add",
         {"END\r\n", "SERVER_ERROR out of memory\r\n"},
         "invalid response found: SERVER FAILED TO ALLOCATE OBJECT"},
        {"add", {"END\r\n", "CLIENT_ERROR line too long\r\n"}, "malformed data: line too long"},
        {"add", {"END\r\n", "garbage\r\n"}, "invalid response found: UNKNOWN READ FAILURE, garbage"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        vlm::test::fake_memcached server(r.answers);
        memcache::handle handle;
        handle << memcache::server{"127.0.0.1", std::to_string(server.port())};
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
        EXPECT_THAT(call, ThrowsMessage<memcache::exception>(Not(HasSubstr("\n"))));
    }
}

} // namespace
