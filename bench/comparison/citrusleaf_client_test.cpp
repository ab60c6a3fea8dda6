/*
 * Runs the Aerospike client against a test node started for each test, and checks each operation's
 * success and exact failure text. Node options lower the record size limit, store blobs as
 * strings, or delay answers. Other cases cover a client made with no server listening, a time-out
 * whose late answer must not reach the next request, and several clients in one process.
 */
#include "comparison/citrusleaf_client.hpp"

#include "comparison/client_testing.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vlm::test::aerospike_test_node_server;

TEST(citrusleaf_client, put_get_update_remove)
{
    aerospike_test_node_server node;
    bench::citrusleaf_client store(bench::testing::loopback(node.port()));
    store.put("k", "first");
    EXPECT_EQ(bench::testing::read(store, "k", 5), "first");
    store.put("k", "second"); // a plain write: the record exists, its bin is replaced
    EXPECT_EQ(bench::testing::read(store, "k", 6), "second");
    store.update("k", "third");
    EXPECT_EQ(bench::testing::read(store, "k", 5), "third");
    // update goes through citrusleaf_put_replace, which creates a record that did not exist.
    store.update("absent before", "created");
    EXPECT_EQ(bench::testing::read(store, "absent before", 7), "created");
    store.remove("k");
    // After the remove, the read fails inside get_all, so the text is "could not get entry" and
    // not "unexpected entry".
    EXPECT_THAT([&] { bench::testing::read(store, "k", 5); },
                ThrowsMessage<std::runtime_error>(StrEq("could not get entry")));
    // A second remove of the same key is a failure.
    EXPECT_THAT([&] { store.remove("k"); }, ThrowsMessage<std::runtime_error>(StrEq("could not delete entry")));
}

TEST(citrusleaf_client, update_fails_with_the_text_of_put)
{
    // A 16-byte value does not fit a node whose record size limit is 16, so both writes fail and
    // update reports put's text.
    aerospike_test_node_server node({"--max-record-size", "16"});
    bench::citrusleaf_client store(bench::testing::loopback(node.port()));
    const std::string too_big(16, 'x');
    EXPECT_THAT([&] { store.put("k", too_big); }, ThrowsMessage<std::runtime_error>(StrEq("could not put the entry")));
    EXPECT_THAT([&] { store.update("k", too_big); },
                ThrowsMessage<std::runtime_error>(StrEq("could not put the entry")));
}

TEST(citrusleaf_client, a_record_that_holds_a_string_is_an_unexpected_entry)
{
    // This node hands the bin back as a string, so its type is not CL_BLOB.
    aerospike_test_node_server node({"--blobs-as-strings"});
    bench::citrusleaf_client store(bench::testing::loopback(node.port()));
    store.put("k", "v");
    EXPECT_THAT([&] { bench::testing::read(store, "k", 1); },
                ThrowsMessage<std::runtime_error>(StrEq("unexpected entry")));
}

TEST(citrusleaf_client, without_a_server_the_client_is_made_and_every_operation_fails_with_its_text)
{
    // Nothing listens on a free port, yet the constructor succeeds; each failure shows up only
    // when an operation runs.
    bench::citrusleaf_client store(bench::testing::loopback(vlm::test::free_port()));
    const std::pair<const char *, std::function<void()>> operations[] = {
        {"could not put the entry", [&] { store.put("k", "v"); }},
        {"could not put the entry", [&] { store.update("k", "v"); }},
        {"could not delete entry", [&] { store.remove("k"); }},
        {"could not get entry", [&] { bench::testing::read(store, "k", 1); }},
    };
    for (const auto &[text, run] : operations)
        EXPECT_THAT(run, ThrowsMessage<std::runtime_error>(StrEq(text)));
}

TEST(citrusleaf_client, a_late_answer_times_out_after_a_second_and_the_next_request_gets_its_own)
{
    // Only the first answer is delayed, by 3000 ms, which is longer than the client's 1000 ms
    // time-out.
    aerospike_test_node_server node({"--answer-delay-ms", "3000", "--delayed-answers", "1"});
    bench::citrusleaf_client store(bench::testing::loopback(node.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { store.put("k", "v"); }, ThrowsMessage<std::runtime_error>(StrEq("could not put the entry")));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "the client gave up before the answer came";
    // The node wrote the record; read on the put's connection, the put's late
    // answer (no bins) would make this an unexpected entry.
    EXPECT_EQ(bench::testing::read(store, "k", 1), "v");
}

TEST(citrusleaf_client, clients_of_one_process_outlive_each_other)
{
    aerospike_test_node_server node;
    auto first = std::make_unique<bench::citrusleaf_client>(bench::testing::loopback(node.port()));
    bench::citrusleaf_client second(bench::testing::loopback(node.port()));
    // Destroying the first client shuts down only its share of the library. The second still
    // writes, and the third is made while the library is still set up.
    first.reset();
    second.put("k", "v");
    EXPECT_EQ(bench::testing::read(second, "k", 1), "v");
    bench::citrusleaf_client third(bench::testing::loopback(node.port()));
    EXPECT_EQ(bench::testing::read(third, "k", 1), "v");
}

} // namespace
