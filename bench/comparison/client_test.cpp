// What every store client promises: after put or update, get yields the
// bytes written, whatever they are, and remove then succeeds.
#include "comparison/client_factory.hpp"
#include "comparison/client_testing.hpp"

#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// A store to test: its protocol and its server (none for the in-process map).
struct store_case {
    std::string name;
    bench::protocol_type protocol;
    // Returns the store's server, or null for the in-process map. SetUp then passes port 0.
    std::function<std::unique_ptr<vlm::test::server>()> start;
};

// Turns a server type into a function, so each row of stores names its server by type alone.
template <class server_type>
std::unique_ptr<vlm::test::server> server_of()
{
    return std::make_unique<server_type>();
}

const store_case stores[] = {
    {"local", bench::protocol_type::local, [] { return std::unique_ptr<vlm::test::server>(); }},
    {"vlm", bench::protocol_type::vlm, server_of<vlm::test::vlmd_server>},
    {"memcached", bench::protocol_type::memcached, server_of<vlm::test::memcached_server>},
    {"redis", bench::protocol_type::redis, server_of<vlm::test::redis_server>},
    {"aerospike", bench::protocol_type::aerospike, server_of<vlm::test::aerospike_test_node_server>},
};

class client_contract : public ::testing::TestWithParam<store_case> {
protected:
    void SetUp() override
    {
        // The server starts before the client is made, so clients that connect when made find it
        // listening.
        server = GetParam().start();
        bench::config settings = bench::testing::loopback(server ? server->port() : 0);
        settings.protocol = GetParam().protocol;
        store = bench::make_client(settings);
    }

    std::string read(const std::string &key, std::size_t expected)
    {
        return bench::testing::read(*store, key, expected);
    }

    // server is declared before store, so the client is destroyed before its server stops.
    std::unique_ptr<vlm::test::server> server;
    std::unique_ptr<bench::client> store;
};

// Yields the 256 byte values 0 to 255, in order.
std::string every_byte()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

TEST_P(client_contract, put_get_update_get_remove_keeps_every_byte)
{
    // The values hold embedded NULs, CR LF and a "$5" line that look like text-protocol framing,
    // plus a 64 KiB run of zero bytes.
    const std::string values[] = {
        "plain text",
        std::string("\0", 1),
        std::string("zero\0inside\0", 12),
        "line\r\nend and $5\r\n",
        every_byte(),
        std::string(64 * 1024, '\0') + every_byte(),
    };
    int n = 0;
    for (const std::string &value : values) {
        // One key per value, so a failed remove cannot leave an entry for the next row.
        const std::string key = "contract-" + std::to_string(n++);
        // One byte longer than value, so a get that still returned the old value would fail the
        // comparison.
        const std::string replacement = value + "+";
        store->put(key, value);
        EXPECT_EQ(read(key, value.size()), value) << key;
        store->update(key, replacement);
        EXPECT_EQ(read(key, replacement.size()), replacement) << key;
        store->remove(key);
    }
}

TEST_P(client_contract, an_empty_value_reads_back_empty)
{
    store->put("empty", "");
    EXPECT_EQ(read("empty", 0), "");
    store->remove("empty");
}

INSTANTIATE_TEST_SUITE_P(stores, client_contract, ::testing::ValuesIn(stores),
                         [](const ::testing::TestParamInfo<store_case> &store) { return store.param.name; });

} // namespace
