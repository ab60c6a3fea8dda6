/*
 * Tests the endpoint option through a real program_options parse. It checks that an explicit
 * value, a name that resolves and the default are stored, that bad or unresolvable texts raise
 * invalid_option_value naming the option, and that a repeated option is refused.
 */
#include <vlm/endpoint_option.hpp>

#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include "test_hosts.hpp"

namespace {

namespace po = boost::program_options;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The default value; parse({}) must give back exactly this endpoint.
const tcp::endpoint default_daemon(make_address("127.0.0.1"), 2836);

// Parses a command line with one endpoint option "daemon", as both programs declare it.
po::variables_map parse(const std::vector<std::string> &arguments)
{
    po::options_description options;
    options.add_options()("daemon", po::value<tcp::endpoint>()->default_value(default_daemon), "node to talk to");
    po::variables_map values;
    po::store(po::command_line_parser(arguments).options(options).run(), values);
    po::notify(values);
    return values;
}

TEST(endpoint_option, stores_the_parsed_endpoint)
{
    EXPECT_EQ(parse({"--daemon", "10.0.0.1:80"})["daemon"].as<tcp::endpoint>(),
              tcp::endpoint(make_address("10.0.0.1"), 80));
    EXPECT_EQ(parse({"--daemon=localhost:9"})["daemon"].as<tcp::endpoint>().port(), 9);
    EXPECT_EQ(parse({})["daemon"].as<tcp::endpoint>(), default_daemon);
}

// Texts that do not parse, and names that do not resolve, are reported with
// the option's name.
TEST(endpoint_option, rejects_bad_values_as_invalid_option_values)
{
    // The three texts are a missing port, a port past 65535 and a host that cannot be resolved;
    // each one must be refused.
    for (const auto &value :
         {std::string("127.0.0.1"), std::string("127.0.0.1:65536"), vlm::testing_hosts::unresolvable + ":80"}) {
        try {
            parse({"--daemon", value});
            ADD_FAILURE() << value << " was accepted";
        } catch (const po::validation_error &error) {
            EXPECT_EQ(error.kind(), po::validation_error::invalid_option_value) << value;
            EXPECT_NE(std::string(error.what()).find("--daemon"), std::string::npos) << error.what();
        }
    }
}

TEST(endpoint_option, given_twice_fails)
{
    // check_first_occurrence in validate throws multiple_occurrences when the second value
    // arrives.
    EXPECT_THROW(parse({"--daemon", "127.0.0.1:1", "--daemon", "127.0.0.1:2"}), po::multiple_occurrences);
}

} // namespace
