/*
 * Turns the program's arguments into a config with Boost.Program_options, accepting the protocol
 * words through the validate overload. After parsing, check() enforces the thread range, that the
 * report path can be written, that the test file exists and that the two files differ. "help"
 * prints the option list and ends the process with status 0; any parse or check error prints
 * "Error: " and its text on standard error, the option list on standard output, and exits with
 * status 1.
 */
#include "config/config.hpp"

#include "config/report_name.hpp"

#include <vlm/endpoint_option.hpp>
#include <vlm/node.hpp>
#include <vlm/standard_streams.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace bench {

namespace po = boost::program_options;

// Program_options picks this overload for protocol_type values through the protocol_type* tag
// argument.
void validate(boost::any &value, const std::vector<std::string> &tokens, protocol_type *, int)
{
    static const struct {
        const char *word;
        protocol_type protocol;
    } words[] = {
        {"local", protocol_type::local}, {"memcached", protocol_type::memcached}, {"vlm", protocol_type::vlm},
        {"redis", protocol_type::redis}, {"aerospike", protocol_type::aerospike},
    };
    // A value given before is replaced, not refused: the last "protocol" wins.
    const std::string &token = po::validators::get_single_string(tokens);
    for (const auto &w : words) {
        if (token == w.word) {
            value = w.protocol;
            return;
        }
    }
    // Comparison is exact, so "VLM" or an empty word ends here and reaches the user as "the
    // argument for option '--protocol' is invalid".
    throw po::validation_error(po::validation_error::invalid_option_value);
}

namespace {

constexpr int max_threads = 100;

// Steps that may fail once the options are parsed; each failure throws.
void check(const config &cfg)
{
    // Negative values parse as int and are refused here too, e.g. "-1" gives "Invalid threads
    // count (-1) specified".
    if (cfg.threads < 1 || cfg.threads > max_threads) {
        std::cerr << "Invalid threads count (" << cfg.threads << ") specified" << std::endl;
        throw std::runtime_error("Invalid threads count specified");
    }
    // The returned error code is true only on failure, and its message names the cause, such as
    // "Is a directory" or "File name too long".
    if (const auto error = vlm::sys::probe_writable_path(cfg.output_file)) {
        std::cerr << "The path to the configuration file is invalid: " << error.message() << std::endl;
        throw std::runtime_error("Invalid path to report file");
    }
    boost::system::error_code error;
    // The error_code overload reports a missing or unreachable file in error instead of throwing;
    // a directory passes this check.
    const auto test_file = boost::filesystem::status(cfg.test_file, error);
    if (error || !boost::filesystem::exists(test_file))
        throw std::runtime_error("The test file cannot be found or acceded");
    // The report truncates its file: it must not be the suite being read.
    if (boost::filesystem::equivalent(cfg.test_file, cfg.output_file, error))
        throw std::runtime_error("The report file is the test file");
}

} // namespace

config parse_command_line(int argc, char **argv)
{
    config cfg;

    po::options_description general("General");
    general.add_options()("help", "Display these help information.");

    po::options_description networking("Networking");
    networking.add_options()(
        "daemon",
        po::value(&cfg.daemon)
            ->default_value(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 2836),
                            "127.0.0.1:2836"),
        "Daemon's address and port to collect information from");

    po::options_description testing("Testing");
    // The second default_value argument is the text the help shows, hence "(=1)" rather than a
    // word; composing() lets --protocol be repeated, unlike --threads, which is refused the second
    // time.
    testing.add_options()("protocol", po::value(&cfg.protocol)->default_value(protocol_type::vlm, "1")->composing(),
                          "Protocol to test")                                   //
        ("threads", po::value(&cfg.threads)->default_value(1), "Threads count") //
        ("test-file,f", po::value(&cfg.test_file)->default_value("test.cfg"), "Test suites configuration file")
        // Made on every run, so that the help shows this run's name.
        ("output-file,o", po::value(&cfg.output_file)->default_value(default_report_name()), "Test file");

    po::options_description all("Allowed options");
    all.add(general).add(networking).add(testing);

    try {
        po::variables_map options;
        // No word stands alone: one without its option is refused, not dropped.
        const po::positional_options_description no_positional_words;
        // With an empty positional description, any bare word such as "suite.info" raises "too
        // many positional options".
        po::store(po::command_line_parser(argc, argv).options(all).positional(no_positional_words).run(), options);
        // Only after notify() do the cfg fields hold the parsed values and defaults.
        po::notify(options);
        // Tested after store(), so an unknown option beside --help is still an error, but before
        // check(), so --help works even with a missing test file.
        if (options.count("help")) {
            std::cout << all << '\n';
            vlm::sys::exit_after_output(0);
        }
        check(cfg);
    } catch (const std::exception &e) {
        std::cerr << "Error: " << e.what() << std::endl;
        std::cout << all << std::endl;
        std::exit(1);
    }
    return cfg;
}

} // namespace bench
