/*
 * Parses the command line into test_node_options with Boost.Program_options. The numeric options
 * go through signed long long locals so that negative or oversized values can be caught and
 * checked before they are copied into options. The address, the switches and the request log are
 * written straight into options by Boost. Help text goes to out; any parse or range error goes to
 * err as a single message.
 */
#include "test_node_options.hpp"

#include "vlm/endpoint_option.hpp"

#include <boost/program_options.hpp>

#include <stdexcept>

namespace citrusleaf::node {
namespace po = boost::program_options;

parse_outcome parse_test_node_options(int argc, const char *const argv[], test_node_options &options, std::ostream &out,
                                      std::ostream &err)
{
    // Seeded from options, so the default that the help text shows is the caller's own default.
    long long max_record_size = static_cast<long long>(options.max_record_size);
    long long delay_ms = 0;
    long long delayed_answers = 0;
    po::options_description described(
        "Usage: aerospike_test_node [options]\n"
        "A one-node, in-memory store that speaks the Aerospike wire protocol, for tests:\n"
        "namespace \"test\", single-record reads, writes and deletes.\nOptions");
    described.add_options()("help,h", "print this help and exit")(
        "address", po::value(&options.address)->default_value(options.address, "127.0.0.1:3000"),
        "HOST:PORT to listen on")("max-record-size", po::value(&max_record_size)->default_value(max_record_size),
                                  "largest record in bytes of bin names and values (1 to 134217728)")(
        "blobs-as-strings", po::bool_switch(&options.blobs_as_strings),
        "answer blob bins as string bins")("answer-delay-ms", po::value(&delay_ms)->default_value(0),
                                           "wait this long before each record answer (0 to 600000)")(
        "delayed-answers", po::value(&delayed_answers)->default_value(0),
        "delay only this many of the first record answers (0: all)")(
        "drop-mid-answer", po::bool_switch(&options.drop_mid_answer),
        "send half of each record answer, then close the connection")(
        "request-log", po::value(&options.request_log), "append every request frame, in hex, to this file");
    try {
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(described).run(), values);
        po::notify(values);
        // Help is checked only after a full parse, so an unknown switch or a bad value given
        // together with --help still returns invalid.
        if (values.count("help")) {
            out << described;
            return parse_outcome::help;
        }
        // 1LL << 27 is 134217728, the upper bound named in the message.
        if (max_record_size < 1 || max_record_size > (1LL << 27))
            throw std::invalid_argument("--max-record-size must be from 1 to 134217728");
        if (delay_ms < 0 || delay_ms > 600000)
            throw std::invalid_argument("--answer-delay-ms must be from 0 to 600000");
        if (delayed_answers < 0)
            throw std::invalid_argument("--delayed-answers must not be negative");
        // The numeric fields are written only after every check passes; the switches, the address
        // and the log path were already written by notify.
        options.delayed_answers = static_cast<std::size_t>(delayed_answers);
        options.max_record_size = static_cast<std::size_t>(max_record_size);
        options.answer_delay = std::chrono::milliseconds(delay_ms);
        return parse_outcome::run;
    } catch (const std::exception &error) {
        err << "aerospike_test_node: " << error.what() << "\n(see aerospike_test_node --help)\n";
        return parse_outcome::invalid;
    }
}

} // namespace citrusleaf::node
