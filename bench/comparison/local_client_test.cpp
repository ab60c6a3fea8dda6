/*
 * Checks local_client's rules: put keeps the first value, update creates or replaces, remove of an
 * absent key succeeds while get of one throws "entry not found", and each instance has a map of
 * its own.
 */
#include "comparison/local_client.hpp"

#include "comparison/client_testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using bench::testing::read;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(local_client, put_of_an_existing_key_keeps_the_first_value)
{
    bench::local_client store;
    store.put("k", "first");
    store.put("k", "second");
    // The expected size of 0 does not limit the read, because local_client ignores expected_size.
    EXPECT_EQ(read(store, "k", 0), "first");
}

TEST(local_client, update_creates_or_replaces)
{
    bench::local_client store;
    store.update("k", "created");
    EXPECT_EQ(read(store, "k", 0), "created");
    store.update("k", "replaced");
    EXPECT_EQ(read(store, "k", 0), "replaced");
}

TEST(local_client, remove_of_an_absent_key_succeeds_and_get_then_fails)
{
    bench::local_client store;
    store.remove("never written");
    store.put("k", "v");
    store.remove("k");
    // A removed key and a key never written fail in the same way.
    EXPECT_THAT([&] { read(store, "k", 0); }, ThrowsMessage<std::runtime_error>(StrEq("entry not found")));
    EXPECT_THAT([&] { read(store, "never written", 0); }, ThrowsMessage<std::runtime_error>(StrEq("entry not found")));
}

TEST(local_client, each_client_has_a_map_of_its_own)
{
    bench::local_client first;
    bench::local_client second;
    first.put("k", "v");
    // An entry put through one client is not visible through another.
    EXPECT_THAT([&] { read(second, "k", 0); }, ThrowsMessage<std::runtime_error>(StrEq("entry not found")));
}

} // namespace
