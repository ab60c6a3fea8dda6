// The benchmark's configuration: which store to test, where it listens, how
// many threads run the suite, and which files hold the suite and the report.
// parse_command_line fills it from the program's arguments; every tester
// keeps a copy of its own.
#pragma once

#include <boost/any.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace bench {

// The store back-ends, with the words that the "protocol" option accepts.
enum class protocol_type : int {
    local = 0,     // "local": an in-process map
    vlm = 1,       // "vlm": the database, through libvlm_api
    memcached = 2, // "memcached"
    redis = 3,     // "redis"
    aerospike = 4, // "aerospike"
};

struct config {
    // Address and port of the store to test.
    boost::asio::ip::tcp::endpoint daemon;
    protocol_type protocol = protocol_type::local;
    // 1 to 100 once the command line has been checked.
    int threads = 0;
    // Path of the test-suite file.
    std::string test_file;
    // Path of the report file.
    std::string output_file;
};

// Reads the command line into a config. Ends the process by itself: with
// status 0 after printing the help, with status 1 after any option error
// (the message on standard error, the help on standard output). Throws
// std::runtime_error when the default report name cannot be made.
// Example: bench::config c = bench::parse_command_line(argc, argv);
config parse_command_line(int argc, char **argv);

// Program-options validation of the "protocol" word: exactly one of "local",
// "vlm", "memcached", "redis" and "aerospike", compared with case. Any other
// word is an invalid_option_value error.
void validate(boost::any &value, const std::vector<std::string> &tokens, protocol_type *, int);

} // namespace bench
