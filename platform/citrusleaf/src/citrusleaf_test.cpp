// The client library against the test node, a real process on loopback.
#include "citrusleaf/citrusleaf.h"
#include "client_testing.hpp"

#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

using namespace citrusleaf::testing;
using namespace std::string_literals;
using vlm::test::aerospike_test_node_server;

using client_library = initialised;

// The put creates the record at generation 1 and the replace moves it to 2. The second delete must
// report not found rather than OK.
TEST_F(client_library, put_get_replace_delete_round_trip)
{
    aerospike_test_node_server node;
    // Free ports are above 32767, where a signed 16-bit port turns negative.
    ASSERT_GT(node.port(), 32767);
    // cluster_of passes the port as a short, so a port such as 40000 arrives as -25536. An OK from
    // adding the host shows that the negative short still reaches the node's port.
    cluster_of c(node.port());
    ASSERT_EQ(c.added, CITRUSLEAF_OK);

    // All 256 byte values, including NUL and bytes above 127, so the blob has to travel by its
    // length and not up to its first zero.
    const std::string every_byte = [] {
        std::string bytes;
        for (int b = 0; b < 256; ++b)
            bytes.push_back(static_cast<char>(b));
        return bytes;
    }();
    // The read below expects the bins back in the order they were put: d first, then s.
    ASSERT_EQ(put(c.cluster, "k", {bin_of("d", every_byte), bin_of("s", "text", CL_STR)}), CITRUSLEAF_OK);
    record_read read = get_all(c.cluster, "k");
    ASSERT_EQ(read.result, CITRUSLEAF_OK);
    EXPECT_EQ(read.generation, 1u);
    ASSERT_EQ(read.bins.size(), 2u);
    EXPECT_EQ(read.bins[0].name, "d");
    EXPECT_EQ(read.bins[0].type, CL_BLOB);
    EXPECT_EQ(read.bins[0].bytes, every_byte);
    EXPECT_EQ(read.bins[1].type, CL_STR);
    EXPECT_EQ(read.bins[1].bytes, "text");

    cl_object key;
    // The key is built by hand because the helpers have no wrapper for put_replace.
    citrusleaf_object_init_str(&key, "k");
    // An empty blob checks that a zero-length value is stored. Replacing with this one bin drops
    // s, so one bin remains.
    const cl_bin replacement = bin_of("d", "");
    ASSERT_EQ(citrusleaf_put_replace(c.cluster, "test", "bench", &key, &replacement, 1, nullptr), CITRUSLEAF_OK);
    read = get_all(c.cluster, "k");
    ASSERT_EQ(read.bins.size(), 1u);
    EXPECT_EQ(read.generation, 2u);
    EXPECT_EQ(read.bins[0].bytes, "");

    // Deleting twice separates a real removal (OK) from a key that is already gone (not found).
    EXPECT_EQ(remove(c.cluster, "k"), CITRUSLEAF_OK);
    EXPECT_EQ(get_all(c.cluster, "k").result, CITRUSLEAF_FAIL_NOT_FOUND);
    EXPECT_EQ(remove(c.cluster, "k"), CITRUSLEAF_FAIL_NOT_FOUND);
}

TEST_F(client_library, server_result_codes_pass_through)
{
    // The node is started with a record limit of 64, so the 64-byte value below is refused as too
    // big.
    aerospike_test_node_server node({"--max-record-size", "64"});
    cluster_of c(node.port());
    // With the first field at 1, a second put of an existing key is refused with KEY_EXISTS. The
    // second field is the time-out in ms, as in quick and patient below.
    const cl_write_parameters unique{1, 0};
    ASSERT_EQ(put(c.cluster, "k", {bin_of("d", "v")}, &unique), CITRUSLEAF_OK);
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", "w")}, &unique), CITRUSLEAF_FAIL_KEY_EXISTS);
    EXPECT_EQ(put(c.cluster, "big", {bin_of("d", std::string(64, 'x'))}), CITRUSLEAF_FAIL_RECORD_TOO_BIG);
    cl_object key;
    citrusleaf_object_init_str(&key, "k");
    const cl_bin bin = bin_of("d", "v");
    EXPECT_EQ(citrusleaf_put(c.cluster, "nowhere", "bench", &key, &bin, 1, nullptr),
              CITRUSLEAF_FAIL_NAMESPACE_NOT_FOUND);
    // None of the refused writes changed the stored record, which still holds "v" from the first
    // put.
    EXPECT_EQ(get_all(c.cluster, "k").bins.at(0).bytes, "v");
}

TEST_F(client_library, bad_arguments_fail_on_this_side)
{
    aerospike_test_node_server node;
    cluster_of c(node.port());
    cl_object key;
    citrusleaf_object_init_str(&key, "k");
    // A key of type CL_INT is also refused with FAIL_CLIENT before anything is sent.
    cl_object integer_key{};
    integer_key.type = CL_INT;
    cl_bin unterminated_name = bin_of("d", "v");
    // Every byte of the name becomes 'n', so the name has no terminating NUL.
    std::memset(unterminated_name.bin_name, 'n', sizeof unterminated_name.bin_name);
    const cl_bin bin = bin_of("d", "v");
    cl_bin *bins = nullptr;
    int count = 0;
    EXPECT_EQ(citrusleaf_put(nullptr, "test", "bench", &key, &bin, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_put(c.cluster, nullptr, "bench", &key, &bin, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", nullptr, &bin, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", &integer_key, &bin, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", &key, nullptr, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    // A negative bin count is rejected, as are the null cluster, namespace, key and bins above.
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", &key, &bin, -1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", &key, &unterminated_name, 1, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_delete(c.cluster, "test", nullptr, &key, nullptr), CITRUSLEAF_FAIL_CLIENT);
    // A null pointer for the returned bins is rejected even when the count pointer is valid.
    EXPECT_EQ(citrusleaf_get_all(c.cluster, "test", "bench", &key, nullptr, &count, 1000, nullptr),
              CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_get_all(nullptr, "test", "bench", &key, &bins, &count, 1000, nullptr), CITRUSLEAF_FAIL_CLIENT);
    EXPECT_EQ(citrusleaf_cluster_add_host(c.cluster, nullptr, 3000, 1000), CITRUSLEAF_FAIL_CLIENT);
    // The cluster is still in order after all of that.
    EXPECT_EQ(citrusleaf_put(c.cluster, "test", "bench", &key, &bin, 1, nullptr), CITRUSLEAF_OK);
}

TEST_F(client_library, init_and_shutdown_are_counted)
{
    // SetUp already initialised once, so the count is now 2. After this shutdown it is 1, and
    // cluster creation still works.
    ASSERT_EQ(citrusleaf_init(), CITRUSLEAF_OK); // a second client's
    citrusleaf_shutdown();                       // ... gone: the fixture's still holds
    cl_cluster *still_initialised = citrusleaf_cluster_create();
    EXPECT_NE(still_initialised, nullptr);
    citrusleaf_shutdown();
    // The count is now 0, so create returns null. The extra shutdown below leaves it at 0 instead
    // of going negative.
    EXPECT_EQ(citrusleaf_cluster_create(), nullptr);
    citrusleaf_shutdown(); // one too many does nothing
    EXPECT_EQ(citrusleaf_cluster_create(), nullptr);

    // A cluster made before the last shutdown keeps working.
    aerospike_test_node_server node;
    // The port is narrowed to short here as it is in cluster_of.
    ASSERT_EQ(citrusleaf_cluster_add_host(still_initialised, "127.0.0.1", static_cast<short>(node.port()), 1000),
              CITRUSLEAF_OK);
    EXPECT_EQ(put(still_initialised, "k", {bin_of("d", "v")}), CITRUSLEAF_OK);
    citrusleaf_cluster_destroy(still_initialised);
    // This brings the count back to 1, so the fixture's TearDown shutdown balances it.
    ASSERT_EQ(citrusleaf_init(), CITRUSLEAF_OK); // for the fixture's shutdown
}

TEST_F(client_library, without_a_node_every_call_fails_with_a_connection_failure)
{
    // Nothing listens on this port. Adding the seed fails with a connection failure, and each
    // later call reports the same code.
    cluster_of c(vlm::test::free_port());
    EXPECT_EQ(c.added, CITRUSLEAF_FAIL_CONNECTION);
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", "v")}), CITRUSLEAF_FAIL_CONNECTION);
    EXPECT_EQ(get_all(c.cluster, "k").result, CITRUSLEAF_FAIL_CONNECTION);
    EXPECT_EQ(remove(c.cluster, "k"), CITRUSLEAF_FAIL_CONNECTION);

    cl_cluster *no_seed = citrusleaf_cluster_create();
    // The .invalid name never resolves, so the host is not found, and the cluster is left with no
    // seed. The put below then fails with a connection failure.
    EXPECT_EQ(citrusleaf_cluster_add_host(no_seed, (std::string(70, 'x') + ".invalid").c_str(), 3000, 1000),
              CITRUSLEAF_FAIL_HOST_NOT_FOUND);
    EXPECT_EQ(put(no_seed, "k", {bin_of("d", "v")}), CITRUSLEAF_FAIL_CONNECTION);
    citrusleaf_cluster_destroy(no_seed);
}

TEST_F(client_library, a_seed_that_starts_later_is_reached_by_the_next_call)
{
    const int port = vlm::test::free_port();
    cluster_of c(port);
    EXPECT_EQ(c.added, CITRUSLEAF_FAIL_CONNECTION);
    // The node is started only after the seed has failed, on the port the cluster already holds.
    vlm::test::background_process node(
        {vlm::test::bin_path("aerospike_test_node"), "--address", "127.0.0.1:" + std::to_string(port)},
        "aerospike_test_node");
    // The loop polls every 10 ms for at most 500 tries, about 5 s. It stops early if the node
    // exits, for example because another process took the port.
    for (int tries = 0; tries < 500 && node.running() && !vlm::test::port_accepts(port); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!node.running())
        GTEST_SKIP() << "port " << port << " was taken in the meantime: " << node.log();
    // The put succeeds, so the failed seed was tried again on this call.
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", "v")}), CITRUSLEAF_OK);
}

TEST_F(client_library, a_late_answer_is_never_taken_for_the_next_one)
{
    // Every answer is delayed 300 ms, which is longer than the 100 ms deadlines below and shorter
    // than the 5000 ms one.
    aerospike_test_node_server node({"--answer-delay-ms", "300"});
    cluster_of c(node.port());
    ASSERT_EQ(put(c.cluster, "present", {bin_of("d", "v")}), CITRUSLEAF_OK);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_all(c.cluster, "present", 100).result, CITRUSLEAF_FAIL_TIMEOUT);
    // The time-out must not come early: at least the full 100 ms has to pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The answer to the read that timed out arrives while this one waits: a
    // client that read it would say the absent record is there.
    EXPECT_EQ(get_all(c.cluster, "absent", 5000).result, CITRUSLEAF_FAIL_NOT_FOUND);
    // The delete also times out, because its 100 ms deadline ends before the 300 ms answer.
    const cl_write_parameters quick{0, 100};
    EXPECT_EQ(remove(c.cluster, "present", &quick), CITRUSLEAF_FAIL_TIMEOUT);
}

// The receive time-out of this process's one socket connected to port.
timeval receive_timeout_towards(int port)
{
    // Each entry name in /proc/self/fd is a descriptor number. Descriptors that are not connected
    // IPv4 sockets, such as the directory's own, fail getpeername or the family check and are
    // skipped. The first socket whose peer port matches is returned.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        timeval limit{};
        size = sizeof limit;
        // Its SO_RCVTIMEO holds the receive time-out the library set on the connection.
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &size), 0);
        return limit;
    }
    ADD_FAILURE() << "no connection to port " << port;
    return {};
}

TEST_F(client_library, time_outs_of_2_31_ms_and_more_wait_for_the_answer_and_stay_bounded)
{
    aerospike_test_node_server node({"--answer-delay-ms", "200"});
    cluster_of c(node.port());
    ASSERT_EQ(c.added, CITRUSLEAF_OK);
    // The three values are 2^31, 3e9 and 2^32 - 1. Read as signed 32-bit numbers they would be
    // -2147483648, negative, and -1.
    for (const std::uint32_t timeout_ms : {2147483648u, 3000000000u, 4294967295u}) {
        SCOPED_TRACE(timeout_ms);
        const cl_write_parameters patient{0, timeout_ms};
        EXPECT_EQ(put(c.cluster, "k", {bin_of("d", "v")}, &patient), CITRUSLEAF_OK);
        // 0 would be no time-out at all; one wait lasts at most 2^31 - 1 ms, and
        // a longer deadline is kept by waiting again.
        const timeval limit = receive_timeout_towards(node.port());
        // 24 * 24 * 3600 is 2,073,600 s, or 24 days. The cap of 2^31 - 1 ms is about 2,147,483 s,
        // so the limit has to sit near that cap and not wrap to something small.
        EXPECT_GT(limit.tv_sec, 24 * 24 * 3600);
        EXPECT_EQ(remove(c.cluster, "k", &patient), CITRUSLEAF_OK);
    }
}

TEST_F(client_library, a_node_that_went_away_fails_the_call_without_a_signal)
{
    aerospike_test_node_server node;
    cluster_of c(node.port());
    ASSERT_EQ(put(c.cluster, "k", {bin_of("d", "v")}), CITRUSLEAF_OK);
    // The node stops after the first put, while the cluster still keeps the connection it used.
    node.process().stop();
    // The kept connection is dead: it is replaced before the request, and no
    // node accepts. A close while the request is being sent is the scripted
    // node's test. On a loaded machine, learning that the node is gone can
    // take more than the default second: the deadline leaves it the time.
    const std::string large(4 << 20, 'x');
    const cl_write_parameters patient{0, 10000};
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", large)}, &patient), CITRUSLEAF_FAIL_CONNECTION);
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", large)}, &patient), CITRUSLEAF_FAIL_CONNECTION);
}

TEST_F(client_library, an_answer_cut_short_fails_and_the_next_call_reconnects)
{
    aerospike_test_node_server node({"--drop-mid-answer"});
    cluster_of c(node.port());
    EXPECT_EQ(c.added, CITRUSLEAF_OK); // info answers are whole
    EXPECT_EQ(put(c.cluster, "k", {bin_of("d", "v")}), CITRUSLEAF_FAIL_CONNECTION);
    // The node cuts every record answer, so the read fails the same way as the put did.
    EXPECT_EQ(get_all(c.cluster, "k").result, CITRUSLEAF_FAIL_CONNECTION);
}

TEST_F(client_library, bins_of_other_types_come_back_as_the_node_sent_them)
{
    // The node sends blob bins back typed as strings.
    aerospike_test_node_server node({"--blobs-as-strings"});
    cluster_of c(node.port());
    // The s suffix keeps the embedded NUL, giving 10 bytes that must all come back along with
    // CL_STR.
    ASSERT_EQ(put(c.cluster, "k", {bin_of("d", "blob\0bytes"s)}), CITRUSLEAF_OK);
    const record_read read = get_all(c.cluster, "k");
    ASSERT_EQ(read.bins.size(), 1u);
    EXPECT_EQ(read.bins[0].type, CL_STR);
    EXPECT_EQ(read.bins[0].bytes, "blob\0bytes"s);
}

TEST_F(client_library, a_null_bin_removes_it)
{
    aerospike_test_node_server node;
    cluster_of c(node.port());
    ASSERT_EQ(put(c.cluster, "k", {bin_of("a", "1"), bin_of("b", "2")}), CITRUSLEAF_OK);
    // The bin is value-initialised, so its object is all zero. Putting it drops bin a, and bin b
    // remains.
    cl_bin removal{};
    std::strcpy(removal.bin_name, "a");
    ASSERT_EQ(put(c.cluster, "k", {removal}), CITRUSLEAF_OK);
    const record_read read = get_all(c.cluster, "k");
    ASSERT_EQ(read.bins.size(), 1u);
    EXPECT_EQ(read.bins[0].name, "b");
}

} // namespace
