// The handle beside libmemcached, a client of the same text protocol, on one
// real memcached: what either stores the other reads byte for byte, and both
// meet present and absent keys alike.
#include "memcache/handle.hpp"

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Owns one libmemcached client of a single server. Each method returns libmemcached's result code
// unchanged, so the tests compare codes where the handle throws exceptions.
class peer_client {
public:
    // memcached_create with null allocates a new client, which the destructor frees; copying is
    // deleted so that it is freed exactly once.
    explicit peer_client(int port) : memc(memcached_create(nullptr))
    {
        memcached_server_add(memc, "127.0.0.1", static_cast<in_port_t>(port));
    }
    ~peer_client() { memcached_free(memc); }
    peer_client(const peer_client &) = delete;
    peer_client &operator=(const peer_client &) = delete;

    memcached_return_t add(const std::string &key, const std::string &value)
    {
        // Expiry and flags are 0, the same as in the handle calls the tests make.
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
        // memcached_get returns a malloc'd buffer, or null when there is no value, with result
        // saying why.
        char *data = memcached_get(memc, key.data(), key.size(), &size, &flags, &result);
        if (data != nullptr)
            value.assign(data, size);
        // std::free of null does nothing, so an absent key needs no branch here.
        std::free(data);
        return result;
    }

private:
    memcached_st *memc;
};

// The fixture's handle beside a libmemcached client of the same server.
class memcache_conformance : public memcache_server_test {
protected:
    // Members are built after the fixture base, so server is already running and its port points
    // both clients at the same memcached.
    peer_client peer{server->port()};
};

// Values that could trip a text-protocol client: empty, a lone zero byte, bytes that look like
// reply lines (a terminator, a whole VALUE block), all 256 byte values, and about 300 KB that
// takes many reads yet stays below the 1 MiB item size.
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
        // n is increased only for the second key, so both keys of one round share the same number
        // and differ by prefix.
        const std::string by_us = key("ours-" + std::to_string(n)), by_peer = key("peer-" + std::to_string(n++));
        handle.add_raw(0, by_us, value, 0, 0);
        std::string seen;
        // flags starts at 1, so the check below proves the peer read back the 0 the handle stored
        // and did not leave it untouched.
        std::uint32_t flags = 1;
        ASSERT_EQ(peer.get(by_us, seen, flags), MEMCACHED_SUCCESS);
        EXPECT_EQ(seen, value);
        EXPECT_EQ(flags, 0u);

        ASSERT_EQ(peer.add(by_peer, value), MEMCACHED_SUCCESS);
        // Seeded with other text, so a get that left value alone or appended to it would fail the
        // comparison.
        std::string read = "left over";
        handle.get_raw(0, by_peer, read);
        EXPECT_EQ(read, value);

        // Replaced by one, deleted by the other.
        handle.replace_raw(0, by_peer, value + "+", 0, 0);
        ASSERT_EQ(peer.get(by_peer, seen, flags), MEMCACHED_SUCCESS);
        EXPECT_EQ(seen, value + "+");
        ASSERT_EQ(peer.replace(by_us, value + "-"), MEMCACHED_SUCCESS);
        handle.get_raw(0, by_us, read);
        EXPECT_EQ(read, value + "-");
        handle.delete_(0, by_peer, 0);
        EXPECT_EQ(peer.get(by_peer, seen, flags), MEMCACHED_NOTFOUND);
        ASSERT_EQ(peer.remove(by_us), MEMCACHED_SUCCESS);
        // After the peer removed it, the handle reports the absence as key_not_found, just as
        // libmemcached reports MEMCACHED_NOTFOUND.
        EXPECT_THROW(handle.get_raw(0, by_us, read), memcache::key_not_found);
    }
}

TEST_F(memcache_conformance, both_meet_present_and_absent_keys_alike)
{
    const std::string present = key("present"), absent = key("absent");
    handle.add_raw(0, present, "v", 0, 0);
    EXPECT_EQ(peer.add(present, "w"), MEMCACHED_NOTSTORED);
    EXPECT_THROW(handle.add_raw(0, present, "w", 0, 0), memcache::key_not_stored);
    EXPECT_EQ(peer.replace(absent, "w"), MEMCACHED_NOTSTORED);
    EXPECT_THROW(handle.replace_raw(0, absent, "w", 0, 0), memcache::key_not_stored);
    EXPECT_EQ(peer.remove(absent), MEMCACHED_NOTFOUND);
    EXPECT_THROW(handle.delete_(0, absent, 0), memcache::key_not_found);
    std::string seen;
    std::uint32_t flags = 0;
    EXPECT_EQ(peer.get(absent, seen, flags), MEMCACHED_NOTFOUND);
    EXPECT_THROW(handle.get_raw(0, absent, seen), memcache::key_not_found);
    // A value over the server's item size (1 MiB by default) is refused to both.
    const std::string big(2 << 20, 'b');
    // 2 << 20 is 2 MiB, twice the default item size, and both clients must report it not stored.
    EXPECT_EQ(peer.add(key("big"), big), MEMCACHED_E2BIG);
    EXPECT_THROW(handle.add_raw(0, key("big"), big, 0, 0), memcache::key_not_stored);
    // The refused add must leave the earlier value intact, and the handle's connection usable
    // after the server skipped the oversized data.
    EXPECT_EQ(peer.get(present, seen, flags), MEMCACHED_SUCCESS);
    EXPECT_EQ(seen, "v");
}

} // namespace
