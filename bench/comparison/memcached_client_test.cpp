/*
 * Runs memcached_client against a memcached server held by the fixture, one per test. It checks
 * add and replace semantics, failures on absent keys, and the expected-size limit on get. It also
 * checks that a client aimed at a port with no server is still built, while each of its operations
 * throws no_available_servers.
 */
#include "comparison/memcached_client.hpp"

#include "comparison/client_testing.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

class memcached_client_test : public ::testing::Test {
protected:
    // A default of 16 is larger than every value these tests write, so only the explicit sizes
    // test the limit.
    std::string read(const std::string &key, std::uint64_t expected_size = 16)
    {
        return bench::testing::read(store, key, expected_size);
    }

    vlm::test::memcached_server server;
    // Members are initialized in declaration order, so the server exists, with its port, before
    // store connects to it.
    bench::memcached_client store{bench::testing::loopback(server.port())};
};

TEST_F(memcached_client_test, put_stores_only_a_new_key)
{
    store.put("k", "first");
    // put is memcached's add: the present key is refused with key_not_stored, and the entry keeps
    // "first".
    EXPECT_THAT([&] { store.put("k", "second"); }, ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored")));
    EXPECT_EQ(read("k"), "first");
}

TEST_F(memcached_client_test, update_stores_only_an_existing_key)
{
    // replace of an absent key fails; once put has created the key, update succeeds.
    EXPECT_THAT([&] { store.update("k", "v"); }, ThrowsMessage<memcache::key_not_stored>(StrEq("key not stored")));
    store.put("k", "first");
    store.update("k", "second");
    EXPECT_EQ(read("k"), "second");
}

TEST_F(memcached_client_test, remove_and_get_of_an_absent_key_fail)
{
    EXPECT_THAT([&] { store.remove("k"); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
    EXPECT_THAT([&] { read("k"); }, ThrowsMessage<memcache::key_not_found>(StrEq("key not found")));
}

// A value longer than the one the test wrote cannot match it: it is refused
// from its announced length, not read.
TEST_F(memcached_client_test, get_refuses_a_value_longer_than_expected)
{
    store.put("k", "12345");
    // With a 5-byte value, a limit of 5 fits and a limit of 4 is refused from the announced
    // length. The final read shows that the entry, and the client's ability to read it, survive
    // the refusal.
    EXPECT_EQ(read("k", 5), "12345");
    EXPECT_THAT([&] { read("k", 4); }, ThrowsMessage<memcache::invalid_response_found>(StrEq(
                                           "invalid response found: a value of 5 bytes announced, more than the 4 "
                                           "expected")));
    EXPECT_EQ(read("k", 5), "12345");
}

TEST(memcached_client, with_no_server_listening_it_is_created_and_every_operation_fails)
{
    // Nothing is expected to listen on closed, hence "Connection refused" in its message.
    const int closed = vlm::test::free_port();
    struct row {
        int port;
        std::string failure;
    };
    const row rows[] = {
        {closed, "no available servers: 127.0.0.1:" + std::to_string(closed) + " (Connection refused)"},
        {0, "no available servers"}, // a port the component does not even register
    };
    for (const auto &r : rows) {
        // Construction does not throw even here; each operation fails on its own, get with an
        // expected size of 0.
        bench::memcached_client store(bench::testing::loopback(r.port));
        std::string value;
        const auto fails = ThrowsMessage<memcache::no_available_servers>(StrEq(r.failure));
        EXPECT_THAT([&] { store.put("k", "v"); }, fails) << r.port;
        EXPECT_THAT([&] { store.update("k", "v"); }, fails) << r.port;
        EXPECT_THAT([&] { store.remove("k"); }, fails) << r.port;
        EXPECT_THAT([&] { store.get("k", value, 0); }, fails) << r.port;
    }
}

} // namespace
