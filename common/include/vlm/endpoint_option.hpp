// Lets Boost.Program_options take a TCP endpoint as an option value:
//   ("daemon", po::value<boost::asio::ip::tcp::endpoint>()->default_value(...), "...")
// Include this header before declaring such an option.
#pragma once

#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/ip/tcp.hpp>

// Declared in the endpoint's own namespace so that program_options finds it
// by argument-dependent lookup.
namespace boost::asio::ip {

// Parses the option's single token with vlm::tools::from_string. An option
// given twice or with other than one token fails as program_options reports
// it; a text that does not parse or resolve throws
// boost::program_options::validation_error (invalid_option_value).
void validate(boost::any &value, const std::vector<std::string> &tokens, tcp::endpoint *, int);

} // namespace boost::asio::ip
