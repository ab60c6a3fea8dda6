// What every store client promises: after put or update, get yields the
// bytes written, whatever they are, and remove then succeeds.
#include "comparison/client_testing.hpp"
#include "comparison/local_client.hpp"
#include "comparison/memcached_client.hpp"
#include "comparison/redis_client.hpp"

#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// A store to test: its server (none for the in-process map) and a client.
struct store_case {
    std::string name;
    std::function<std::unique_ptr<vlm::test::server>()> start;
    std::function<std::unique_ptr<bench::client>(const bench::config &)> connect;
};

template <class server_type>
std::unique_ptr<vlm::test::server> server_of() {
    return std::make_unique<server_type>();
}

template <class client_type>
std::unique_ptr<bench::client> client_of(const bench::config &settings) {
    return std::make_unique<client_type>(settings);
}

const store_case stores[] = {
    {"local", [] { return std::unique_ptr<vlm::test::server>(); },
     [](const bench::config &) -> std::unique_ptr<bench::client> { return std::make_unique<bench::local_client>(); }},
    {"memcached", server_of<vlm::test::memcached_server>, client_of<bench::memcached_client>},
    {"redis", server_of<vlm::test::redis_server>, client_of<bench::redis_client>},
};

class client_contract : public ::testing::TestWithParam<store_case> {
protected:
    void SetUp() override {
        server = GetParam().start();
        store = GetParam().connect(bench::testing::loopback(server ? server->port() : 0));
    }

    // Reads into a string that holds other bytes, as the tests' buffers do.
    std::string read(const std::string &key, std::size_t expected) {
        std::string value(3 * expected + 7, '#');
        store->get(key, value, expected);
        return value;
    }

    std::unique_ptr<vlm::test::server> server;
    std::unique_ptr<bench::client> store;
};

std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

TEST_P(client_contract, put_get_update_get_remove_keeps_every_byte) {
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
        const std::string key = "contract-" + std::to_string(n++);
        const std::string replacement = value + "+";
        store->put(key, value);
        EXPECT_EQ(read(key, value.size()), value) << key;
        store->update(key, replacement);
        EXPECT_EQ(read(key, replacement.size()), replacement) << key;
        store->remove(key);
    }
}

TEST_P(client_contract, an_empty_value_reads_back_empty) {
    store->put("empty", "");
    EXPECT_EQ(read("empty", 0), "");
    store->remove("empty");
}

INSTANTIATE_TEST_SUITE_P(stores, client_contract, ::testing::ValuesIn(stores),
                         [](const ::testing::TestParamInfo<store_case> &store) { return store.param.name; });

} // namespace
