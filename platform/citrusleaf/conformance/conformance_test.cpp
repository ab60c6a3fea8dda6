// Our client and our test node against a real Aerospike client (the Node.js
// client from npm, run as a process: peer.js): records written by either are
// read by the other byte for byte, and both send the same requests.
#include "client_testing.hpp"

#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"
#include "vlm_test/hex.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace citrusleaf::testing;
using namespace std::string_literals;

// This directory is expected to hold peer.js and its installed node_modules.
const std::string peer_dir = CITRUSLEAF_CONFORMANCE_DIR;

using vlm::test::hex_of;

// All 256 byte values in order, zero and high bytes included, so a round trip shows any byte that
// is lost, changed or cut at a zero.
std::string every_byte()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

class conformance : public initialised {
protected:
    void SetUp() override
    {
        initialised::SetUp();
        struct stat installed {};
        // An ASSERT in SetUp ends the test before its body runs, with the setup hint instead of a
        // confusing process failure.
        ASSERT_EQ(::stat((peer_dir + "/node_modules/aerospike/package.json").c_str(), &installed), 0)
            << "the real client is not installed: run scripts/setup.sh (npm ci in " << peer_dir << ")";
    }

    // Runs peer.js against port with steps (JSON); its one output line.
    static std::string peer(int port, const std::string &steps)
    {
        // EXPECT rather than ASSERT because an ASSERT cannot be used in a function that returns a
        // value. On failure stderr is shown and the output is still returned, so the caller's
        // comparison also reports it.
        const auto result =
            vlm::test::run({"/usr/bin/env", "node", peer_dir + "/peer.js", std::to_string(port)}, steps);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // The record frames a node logged, in order, leaving out info frames.
    static std::vector<std::string> record_requests(const std::string &log)
    {
        std::vector<std::string> frames;
        std::istringstream lines(vlm::test::read_file(log));
        for (std::string line; std::getline(lines, line);) {
            // Only log lines with this prefix are kept, and they stay in order, so comparing two
            // vectors checks the order of the requests as well as their bytes.
            if (line.compare(0, 4, "0203") == 0)
                frames.push_back(line);
        }
        return frames;
    }
};

TEST_F(conformance, the_real_client_joins_the_test_node_and_runs_every_operation)
{
    vlm::test::aerospike_test_node_server node;
    const std::string steps = R"([
        {"op": "put", "key": "k", "bins": {"d": {"blob": "00ff"}}},
        {"op": "put", "key": "k", "exists": "create", "bins": {"d": {"blob": "01"}}},
        {"op": "get", "key": "k"},
        {"op": "put", "key": "k", "exists": "create_or_replace", "bins": {"e": {"str": "x"}}},
        {"op": "get", "key": "k"},
        {"op": "remove", "key": "k"},
        {"op": "get", "key": "k"},
        {"op": "remove", "key": "k"}
    ])";
    // Results follow the steps. Create on an existing key gives 5, key exists. create_or_replace
    // leaves only bin e and raises gen to 2. After the remove, both the get and a second remove
    // give 2, not found.
    EXPECT_EQ(peer(node.port(), steps), R"([{"result":0},{"result":5},)"
                                        R"({"result":0,"gen":1,"bins":{"d":{"blob":"00ff"}}},{"result":0},)"
                                        R"({"result":0,"gen":2,"bins":{"e":{"str":"x"}}},)"
                                        R"({"result":0},{"result":2},{"result":2}])"
                                        "\n");
}

// Values that each client writes and the other reads back.
struct stored_value {
    const char *key;
    std::string bytes;
    cl_type type;
};

const std::vector<stored_value> &stored_values()
{
    // Built once and shared by both directions. "large" is 64 KiB of zeros plus every byte. "one
    // zero byte" has size 1, because the s suffix keeps the zero.
    static const std::vector<stored_value> values = {
        {"every byte", every_byte(), CL_BLOB},
        {"large", std::string(64 * 1024, '\0') + every_byte(), CL_BLOB},
        {"one zero byte", "\0"s, CL_BLOB},
        {"text", "plain text", CL_STR},
    };
    return values;
}

std::string bin_json(const stored_value &value)
{
    // A blob travels as hex and a string is inserted unescaped, so string values must not need
    // JSON escaping.
    return value.type == CL_BLOB ? R"({"blob":")" + hex_of(value.bytes) + R"("})"
                                 : R"({"str":")" + value.bytes + R"("})";
}

TEST_F(conformance, records_that_the_real_client_wrote_are_read_by_ours)
{
    vlm::test::aerospike_test_node_server node;
    std::string steps = "[";
    for (const stored_value &value : stored_values())
        steps += std::string(steps.size() > 1 ? "," : "") + R"({"op":"put","key":")" + value.key + R"(","bins":{"d":)" +
                 bin_json(value) + "}}";
    // The output is not checked here: the reads below check the result.
    peer(node.port(), steps + "]");

    cluster_of ours(node.port());
    for (const stored_value &value : stored_values()) {
        const record_read read = get_all(ours.cluster, value.key);
        ASSERT_EQ(read.result, CITRUSLEAF_OK) << value.key;
        // The peer wrote exactly one bin, "d", per key.
        ASSERT_EQ(read.bins.size(), 1u) << value.key;
        EXPECT_EQ(read.bins[0].name, "d");
        EXPECT_EQ(read.bins[0].type, value.type) << value.key;
        EXPECT_EQ(read.bins[0].bytes, value.bytes) << value.key;
    }
}

TEST_F(conformance, records_that_ours_wrote_are_read_by_the_real_client)
{
    vlm::test::aerospike_test_node_server node;
    cluster_of ours(node.port());
    std::string steps = "[", expected = "[";
    for (const stored_value &value : stored_values()) {
        ASSERT_EQ(put(ours.cluster, value.key, {bin_of("d", value.bytes, value.type)}), CITRUSLEAF_OK);
        const char *separator = steps.size() > 1 ? "," : "";
        steps += separator + R"({"op":"get","key":")"s + value.key + R"("})";
        // Each key is written once on the node that this test started, so the peer is expected to
        // see generation 1.
        expected += separator + R"({"result":0,"gen":1,"bins":{"d":)"s + bin_json(value) + "}}";
    }
    EXPECT_EQ(peer(node.port(), steps + "]"), expected + "]\n");
}

TEST_F(conformance, ours_sends_the_real_client_s_bytes_for_every_call)
{
    vlm::test::temp_dir logs;
    const std::string theirs_log = logs.path() + "/theirs", ours_log = logs.path() + "/ours";
    {
        // Each node lives in its own block, so it is destroyed before its log is read.
        vlm::test::aerospike_test_node_server node({"--request-log", theirs_log});
        peer(node.port(), R"([
            {"op": "put", "key": "k1", "bins": {"d": {"blob": "0001ff"}}},
            {"op": "put", "key": "k1", "exists": "create_or_replace", "bins": {"d": {"blob": "0001ff"}}},
            {"op": "put", "key": "k1", "exists": "create", "bins": {"d": {"blob": "0001ff"}}},
            {"op": "get", "key": "k1"},
            {"op": "remove", "key": "k1"}
        ])");
    }
    {
        vlm::test::aerospike_test_node_server node({"--request-log", ours_log});
        cluster_of ours(node.port());
        const std::string value = "\x00\x01\xff"s;
        const std::vector<cl_bin> bin = {bin_of("d", value)};
        cl_object key;
        citrusleaf_object_init_str(&key, "k1");
        // unique = 1 makes the write fail when the record exists, and timeout 0 means the default
        // of 1000 ms.
        const cl_write_parameters unique{1, 0};
        // These five calls mirror the peer's five steps in the same order: put, create_or_replace,
        // create of an existing key, get, and remove.
        EXPECT_EQ(put(ours.cluster, "k1", bin), CITRUSLEAF_OK);
        EXPECT_EQ(citrusleaf_put_replace(ours.cluster, "test", "bench", &key, bin.data(), 1, nullptr), CITRUSLEAF_OK);
        EXPECT_EQ(put(ours.cluster, "k1", bin, &unique), CITRUSLEAF_FAIL_KEY_EXISTS);
        EXPECT_EQ(get_all(ours.cluster, "k1").result, CITRUSLEAF_OK);
        EXPECT_EQ(remove(ours.cluster, "k1"), CITRUSLEAF_OK);
    }
    const std::vector<std::string> theirs = record_requests(theirs_log);
    // One logged record frame per call, which guards against two empty logs comparing equal.
    EXPECT_EQ(theirs.size(), 5u);
    EXPECT_EQ(record_requests(ours_log), theirs);
}

} // namespace
