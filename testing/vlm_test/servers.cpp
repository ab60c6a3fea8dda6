/*
 * Starts a server program as a background_process on a port chosen by free_port, with that port
 * filled into its arguments. The constructor returns only once the port accepts connections. The
 * subclasses here supply each program's argument list. A child that ends before accepting is taken
 * as a lost race for the port and started again on a new one; otherwise the constructor throws
 * with the program's log.
 */
#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vlm::test {
namespace {

std::vector<std::string> with_port(std::vector<std::string> argv, int port)
{
    for (auto &arg : argv) {
        const auto at = arg.find("{port}");
        if (at != std::string::npos)
            arg.replace(at, 6, std::to_string(port));
    }
    return argv;
}

} // namespace

server::server(const std::string &name, std::vector<std::string> argv, const std::vector<std::string> &extra_env)
{
    // A port can be taken between the probe and the bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        // Assigning destroys the previous attempt's process, which stops it and removes its log.
        process_ = std::make_unique<background_process>(with_port(argv, port_), name, extra_env);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process_->running() && std::chrono::steady_clock::now() < deadline) {
            if (port_accepts(port_))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child still running but not accepting after 10 s did not lose a race for its port, so
        // no new attempt is made.
        if (process_->running())
            break;
    }
    // The log is read before throwing, so the message carries the program's own account of the
    // failure.
    const std::string log = process_->log();
    throw std::runtime_error(name + " did not start on port " + std::to_string(port_) + ": " + log);
}

namespace {

// A program of this build listening on {port}, with extra options appended.
std::vector<std::string> own_program(const std::string &program, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{bin_path(program), "--address", "127.0.0.1:{port}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

} // namespace

vlmd_server::vlmd_server(const std::vector<std::string> &extra, const std::vector<std::string> &extra_env)
    : server("vlmd", own_program("vlmd", extra), extra_env)
{}

std::string without_freed_memory_quarantine()
{
    const char *const inherited = std::getenv("ASAN_OPTIONS");
    // The inherited options are kept and quarantine_size_mb=0 follows them; as an extra_env entry,
    // the result replaces the inherited ASAN_OPTIONS.
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") + ":quarantine_size_mb=0";
}

aerospike_test_node_server::aerospike_test_node_server(const std::vector<std::string> &extra)
    : server("aerospike_test_node", own_program("aerospike_test_node", extra))
{}

redis_server::redis_server()
    : server("redis", {"/usr/bin/redis-server", "--port", "{port}", "--bind", "127.0.0.1", "--save", "", "--appendonly",
                       "no", "--daemonize", "no"})
{}

memcached_server::memcached_server()
    : server("memcached", {"/usr/bin/memcached", "-l", "127.0.0.1", "-p", "{port}", "-U", "0", "-u", "root"})
{}

} // namespace vlm::test
