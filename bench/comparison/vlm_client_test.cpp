/*
 * Runs bench::vlm_client against a vlmd node that each fixture test starts for itself, and checks
 * the result and exact failure text of every operation. It also checks that a second open()
 * returns early, that a failed open() can be retried, and that every operation fails on a lost
 * node and on a client never opened.
 */
#include "comparison/vlm_client.hpp"

#include "comparison/client_testing.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Each operation with the text it fails with.
struct operation_case {
    std::string text;
    std::function<void(bench::vlm_client &)> run;
};

// Each text must match what vlm_client throws, byte for byte; the get case keeps its own buffer
// inside the lambda because get() writes into it.
const operation_case operations[] = {
    {"cannot put entry", [](bench::vlm_client &c) { c.put("k", "v"); }},
    {"cannot update entry", [](bench::vlm_client &c) { c.update("k", "v"); }},
    {"cannot remove entry", [](bench::vlm_client &c) { c.remove("k"); }},
    {"cannot get entry",
     [](bench::vlm_client &c) {
         std::string value;
         c.get("k", value, 1);
     }},
};

// Runs the whole table on one client, so a single failing entry is reported with its own expected
// text while the rest still run.
void expect_every_operation_fails(bench::vlm_client &store)
{
    for (const operation_case &operation : operations)
        EXPECT_THAT([&] { operation.run(store); }, ThrowsMessage<std::runtime_error>(StrEq(operation.text)));
}

class vlm_client_test : public ::testing::Test {
protected:
    vlm_client_test() { store.open(bench::testing::loopback(node.port())); }

    std::string read(const std::string &key, std::uint64_t expected)
    {
        return bench::testing::read(store, key, expected);
    }

    // node is declared before store, so it is started before the constructor's open() and is
    // destroyed after store, whose destructor closes the connection first.
    vlm::test::vlmd_server node;
    bench::vlm_client store;
};

TEST_F(vlm_client_test, put_of_an_existing_key_fails_and_keeps_the_first_value)
{
    store.put("k", "first");
    EXPECT_THAT([&] { store.put("k", "second"); }, ThrowsMessage<std::runtime_error>(StrEq("cannot put entry")));
    EXPECT_EQ(read("k", 5), "first");
}

TEST_F(vlm_client_test, update_creates_or_replaces)
{
    store.update("k", "created");
    EXPECT_EQ(read("k", 7), "created");
    store.update("k", "replaced");
    EXPECT_EQ(read("k", 8), "replaced");
}

TEST_F(vlm_client_test, remove_and_get_of_an_absent_key_fail)
{
    EXPECT_THAT([&] { store.remove("k"); }, ThrowsMessage<std::runtime_error>(StrEq("cannot remove entry")));
    EXPECT_THAT([&] { read("k", 1); }, ThrowsMessage<std::runtime_error>(StrEq("cannot get entry")));
}

TEST_F(vlm_client_test, get_yields_exactly_the_entry_whatever_the_expected_size)
{
    store.put("ten", "0123456789");
    // 10 is exact; 0, 4 and 9 are short, so get() reads twice, e.g. 4: buffer_too_small with
    // length 10, resize to 10, second read; 11 and 4096 are cut to 10 by the last resize.
    for (const std::uint64_t expected : {10u, 0u, 4u, 9u, 11u, 4096u})
        EXPECT_EQ(read("ten", expected), "0123456789") << "expected size " << expected;
}

TEST_F(vlm_client_test, a_second_open_does_nothing)
{
    // Nothing listens on a free port, so this would fail if it tried to connect; the early return
    // keeps the first connection usable.
    store.open(bench::testing::loopback(vlm::test::free_port()));
    store.put("k", "still connected");
    EXPECT_EQ(read("k", 15), "still connected");
}

TEST_F(vlm_client_test, a_lost_node_fails_every_operation_with_its_text)
{
    node.process().stop();
    expect_every_operation_fails(store);
}

TEST(vlm_client, a_client_never_opened_fails_every_operation_with_its_text)
{
    // handle stays null; the test expects the library to refuse each call, which check() turns
    // into the operation's text.
    bench::vlm_client store;
    expect_every_operation_fails(store);
}

TEST(vlm_client, open_where_no_node_listens_fails_and_may_be_retried)
{
    bench::vlm_client store;
    EXPECT_THAT([&] { store.open(bench::testing::loopback(vlm::test::free_port())); },
                ThrowsMessage<std::runtime_error>(StrEq("cannot connect to remote host")));
    vlm::test::vlmd_server node;
    // The failed open() closed its handle again, so this call connects instead of returning early.
    store.open(bench::testing::loopback(node.port()));
    store.put("k", "v");
}

} // namespace
