/*
 * Checks resolve against numeric addresses, an empty host, the local host name and a name that
 * must not resolve, through the returned endpoint and the error code it sets.
 */
#include <vlm/resolve.hpp>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "test_hosts.hpp"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

struct address_case {
    const char *host;
    const char *address;
};

class resolve_numeric : public testing::TestWithParam<address_case> {};

TEST_P(resolve_numeric, takes_the_address_as_written)
{
    // Preset to a failure, so the check below proves that resolve clears it on success.
    boost::system::error_code error = boost::asio::error::host_not_found;
    const auto endpoint = vlm::network::resolve(GetParam().host, 80, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(endpoint, tcp::endpoint(make_address(GetParam().address), 80));
}

// Covers IPv4 and IPv6, including a link-local address, each expected back unchanged with port 80.
INSTANTIATE_TEST_SUITE_P(addresses, resolve_numeric,
                         testing::Values(address_case{"127.0.0.1", "127.0.0.1"}, address_case{"10.0.0.1", "10.0.0.1"},
                                         address_case{"::1", "::1"}, address_case{"fe80::1", "fe80::1"}));

TEST(resolve, empty_host_is_invalid)
{
    boost::system::error_code error;
    const auto endpoint = vlm::network::resolve("", 80, error);
    EXPECT_EQ(error, boost::system::errc::invalid_argument);
    // The category is checked too, since an equal value from another category would be another
    // error.
    EXPECT_EQ(error.category(), boost::system::generic_category());
    EXPECT_EQ(endpoint, tcp::endpoint());
}

TEST(resolve, localhost_gives_a_loopback_address_with_the_port)
{
    boost::system::error_code error;
    const auto endpoint = vlm::network::resolve("localhost", 2836, error);
    ASSERT_FALSE(error) << error.message();
    // Either family's loopback passes, whichever the resolver lists first.
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 2836);
}

TEST(resolve, unknown_name_gives_the_resolver_error_and_the_default_endpoint)
{
    boost::system::error_code error;
    const auto endpoint = vlm::network::resolve(vlm::testing_hosts::unresolvable, 80, error);
    // Only that some error is set is checked, since its value is the resolver's.
    EXPECT_TRUE(error);
    EXPECT_EQ(endpoint, tcp::endpoint());
}

} // namespace
