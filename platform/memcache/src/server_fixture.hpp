// The memcache tests' fixture: one real memcached for a whole suite and a
// handle connected to it.
#pragma once

#include "memcache/handle.hpp"

#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

// One server for the whole suite (memcached takes most of a second to stop);
// each test writes keys of its own, made by key().
class memcache_server_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<vlm::test::memcached_server>(); }
    static void TearDownTestSuite() { server.reset(); }

    memcache_server_test()
    {
        handle << memcache::server{"127.0.0.1", std::to_string(server->port())};
        handle.connect(std::chrono::milliseconds(500));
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

inline std::unique_ptr<vlm::test::memcached_server> memcache_server_test::server;
