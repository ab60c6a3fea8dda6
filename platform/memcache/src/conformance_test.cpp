// The handle beside libmemcached, a client of the same text protocol, on one
// real memcached: what either stores the other reads byte for byte, and both
// meet present and absent keys alike.
#include "memcache/handle.hpp"

#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

class peer_client {
public:
    explicit peer_client(int port) : memc(memcached_create(nullptr))
    {
        memcached_server_add(memc, "127.0.0.1", static_cast<in_port_t>(port));
    }
    ~peer_client() { memcached_free(memc); }
    peer_client(const peer_client &) = delete;
    peer_client &operator=(const peer_client &) = delete;

    memcached_return_t add(const std::string &key, const std::string &value)
    {
        return memcached_add(memc, key.data(), key.size(), value.data(), value.size(), 0, 0);
    }
    memcached_return_t replace(const std::string &key, const std::string &value)
    {
        return memcached_replace(memc, key.data(), key.size(), value.data(), value.size(), 0, 0);
    }
    memcached_return_t remove(const std::string &key) { return memcached_delete(memc, key.data(), key.size(), 0); }
    // The value and its flags, or the result when there is none.
    memcached_return_t get(const std::string &key, std::string &value, std::uint32_t &flags)
    {
        std::size_t size = 0;
        memcached_return_t result = MEMCACHED_SUCCESS;
        char *data = memcached_get(memc, key.data(), key.size(), &size, &flags, &result);
        if (data != nullptr)
            value.assign(data, size);
        std::free(data);
        return result;
    }

private:
    memcached_st *memc;
};

class memcache_conformance : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<vlm::test::memcached_server>(); }
    static void TearDownTestSuite() { server.reset(); }

    memcache_conformance()
    {
        ours << memcache::server{"127.0.0.1", std::to_string(server->port())};
        ours.connect(500ms);
    }

    static std::string key(const std::string &name)
    {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }

    static std::unique_ptr<vlm::test::memcached_server> server;
    memcache::handle ours;
    peer_client peer{server->port()};
};

std::unique_ptr<vlm::test::memcached_server> memcache_conformance::server;

std::vector<std::string> sample_values()
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    return {"",
            "v",
            std::string("\0", 1),
            "END\r\n",
            "VALUE k 0 1\r\nv\r\n",
            every_byte,
            std::string(300000, 'x') + every_byte};
}

TEST_F(memcache_conformance, what_one_client_stores_the_other_reads)
{
    int n = 0;
    for (const std::string &value : sample_values()) {
        SCOPED_TRACE(n);
        const std::string by_us = key("ours-" + std::to_string(n)), by_peer = key("peer-" + std::to_string(n++));
        ours.add_raw(0, by_us, value, 0, 0);
        std::string seen;
        std::uint32_t flags = 1;
        ASSERT_EQ(peer.get(by_us, seen, flags), MEMCACHED_SUCCESS);
        EXPECT_EQ(seen, value);
        EXPECT_EQ(flags, 0u);

        ASSERT_EQ(peer.add(by_peer, value), MEMCACHED_SUCCESS);
        std::string read = "left over";
        ours.get_raw(0, by_peer, read);
        EXPECT_EQ(read, value);

        // Replaced by one, deleted by the other.
        ours.replace_raw(0, by_peer, value + "+", 0, 0);
        ASSERT_EQ(peer.get(by_peer, seen, flags), MEMCACHED_SUCCESS);
        EXPECT_EQ(seen, value + "+");
        ASSERT_EQ(peer.replace(by_us, value + "-"), MEMCACHED_SUCCESS);
        ours.get_raw(0, by_us, read);
        EXPECT_EQ(read, value + "-");
        ours.delete_(0, by_peer, 0);
        EXPECT_EQ(peer.get(by_peer, seen, flags), MEMCACHED_NOTFOUND);
        ASSERT_EQ(peer.remove(by_us), MEMCACHED_SUCCESS);
        EXPECT_THROW(ours.get_raw(0, by_us, read), memcache::key_not_found);
    }
}

TEST_F(memcache_conformance, both_meet_present_and_absent_keys_alike)
{
    const std::string present = key("present"), absent = key("absent");
    ours.add_raw(0, present, "v", 0, 0);
    EXPECT_EQ(peer.add(present, "w"), MEMCACHED_NOTSTORED);
    EXPECT_THROW(ours.add_raw(0, present, "w", 0, 0), memcache::key_not_stored);
    EXPECT_EQ(peer.replace(absent, "w"), MEMCACHED_NOTSTORED);
    EXPECT_THROW(ours.replace_raw(0, absent, "w", 0, 0), memcache::key_not_stored);
    EXPECT_EQ(peer.remove(absent), MEMCACHED_NOTFOUND);
    EXPECT_THROW(ours.delete_(0, absent, 0), memcache::key_not_found);
    std::string seen;
    std::uint32_t flags = 0;
    EXPECT_EQ(peer.get(absent, seen, flags), MEMCACHED_NOTFOUND);
    EXPECT_THROW(ours.get_raw(0, absent, seen), memcache::key_not_found);
    // A value over the server's item size (1 MiB by default) is refused to both.
    const std::string big(2 << 20, 'b');
    EXPECT_EQ(peer.add(key("big"), big), MEMCACHED_E2BIG);
    EXPECT_THROW(ours.add_raw(0, key("big"), big, 0, 0), memcache::key_not_stored);
    EXPECT_EQ(peer.get(present, seen, flags), MEMCACHED_SUCCESS);
    EXPECT_EQ(seen, "v");
}

} // namespace
