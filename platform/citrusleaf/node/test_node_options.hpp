// The test node's command line.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace citrusleaf::node {

struct test_node_options {
    boost::asio::ip::tcp::endpoint address{boost::asio::ip::address_v4::loopback(), 3000};
    std::size_t max_record_size = std::size_t{8} << 20;
    // Failure switches for the tests.
    bool blobs_as_strings = false;             // answer blob bins as string bins
    std::chrono::milliseconds answer_delay{0}; // wait this long before a record answer
    std::size_t delayed_answers = 0;           // how many of the first record answers wait; 0: all
    bool drop_mid_answer = false;              // send half of each record answer, then close
    std::string request_log;                   // append every request frame, in hex, to this file
};

enum class parse_outcome { run, help, invalid };

// Parses argv into options. help: the help text went to out. invalid: a
// message went to err.
// Example: aerospike_test_node --address 127.0.0.1:3000 --answer-delay-ms 1500
parse_outcome parse_test_node_options(int argc, const char *const argv[], test_node_options &options, std::ostream &out,
                                      std::ostream &err);

} // namespace citrusleaf::node
