/*
 * Checks that make_client returns the client type of each protocol, and that it fails with the
 * connecting client's text or with "unknown test protocol". vlm and redis get real servers, since
 * those clients connect when made. memcached and Aerospike get a free port with no listener.
 */
#include "comparison/client_factory.hpp"

#include "comparison/citrusleaf_client.hpp"
#include "comparison/client_testing.hpp"
#include "comparison/local_client.hpp"
#include "comparison/memcached_client.hpp"
#include "comparison/redis_client.hpp"
#include "comparison/vlm_client.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The loopback configuration with its protocol replaced. Port 0 serves the in-process store, which
// connects nowhere.
bench::config settings_for(bench::protocol_type protocol, int port)
{
    bench::config settings = bench::testing::loopback(port);
    settings.protocol = protocol;
    return settings;
}

TEST(make_client, makes_the_client_of_the_protocol)
{
    vlm::test::vlmd_server node;
    vlm::test::redis_server redis;
    auto local = bench::make_client(settings_for(bench::protocol_type::local, 0));
    EXPECT_NE(dynamic_cast<bench::local_client *>(local.get()), nullptr);
    auto to_node = bench::make_client(settings_for(bench::protocol_type::vlm, node.port()));
    EXPECT_NE(dynamic_cast<bench::vlm_client *>(to_node.get()), nullptr);
    // A successful put shows that make_client already opened the vlm client.
    to_node->put("opened", "v");
    auto to_redis = bench::make_client(settings_for(bench::protocol_type::redis, redis.port()));
    EXPECT_NE(dynamic_cast<bench::redis_client *>(to_redis.get()), nullptr);
    // memcached and Aerospike clients are made without a server.
    auto to_memcached = bench::make_client(settings_for(bench::protocol_type::memcached, vlm::test::free_port()));
    EXPECT_NE(dynamic_cast<bench::memcached_client *>(to_memcached.get()), nullptr);
    auto to_aerospike = bench::make_client(settings_for(bench::protocol_type::aerospike, vlm::test::free_port()));
    EXPECT_NE(dynamic_cast<bench::citrusleaf_client *>(to_aerospike.get()), nullptr);
}

struct failure_case {
    bench::protocol_type protocol;
    std::string text;
};

TEST(make_client, fails_with_the_text_of_what_cannot_be_made)
{
    // 5 and -1 are cast into protocol_type to reach the throw after the switch.
    const failure_case cases[] = {
        {bench::protocol_type::vlm, "cannot connect to remote host"},
        {bench::protocol_type::redis, "Cannot connect to redis server"},
        {static_cast<bench::protocol_type>(5), "unknown test protocol"},
        {static_cast<bench::protocol_type>(-1), "unknown test protocol"},
    };
    // One free port serves every case: nothing listens on it, so the connecting clients fail.
    const int nobody = vlm::test::free_port();
    for (const failure_case &c : cases)
        EXPECT_THAT([&] { bench::make_client(settings_for(c.protocol, nobody)); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.text)))
            << static_cast<int>(c.protocol);
}

} // namespace
