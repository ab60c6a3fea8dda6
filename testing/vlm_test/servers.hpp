// Real servers for tests, each on a free loopback port, started by the
// constructor (which waits until the port accepts) and stopped by the
// destructor. A server that cannot start fails the test with its log.
#pragma once

#include "vlm_test/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vlm::test {

class server {
public:
    // Starts argv, whose text may hold "{port}" for the chosen port, with
    // extra_env added to its environment.
    server(const std::string &name, std::vector<std::string> argv, const std::vector<std::string> &extra_env = {});
    int port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    background_process &process() { return *process_; }

private:
    int port_;
    std::unique_ptr<background_process> process_;
};

// This project's node, bin/vlmd, with extra options appended.
class vlmd_server : public server {
public:
    explicit vlmd_server(const std::vector<std::string> &extra = {}, const std::vector<std::string> &extra_env = {});
};

// The environment entry that makes a program of the sanitizer build give
// freed memory back at once: its allocator otherwise holds freed blocks out
// of use for a while (its quarantine), which hides memory the program gave
// back. Other builds ignore it.
std::string without_freed_memory_quarantine();

// This project's Aerospike-protocol test node, bin/aerospike_test_node,
// with extra options appended.
class aerospike_test_node_server : public server {
public:
    explicit aerospike_test_node_server(const std::vector<std::string> &extra = {});
};

// redis-server from PATH, nothing saved to disk.
class redis_server : public server {
public:
    redis_server();
};

// memcached from PATH, TCP only.
class memcached_server : public server {
public:
    memcached_server();
};

} // namespace vlm::test
