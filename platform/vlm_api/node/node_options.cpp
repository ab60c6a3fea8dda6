/*
 * Turns the node's command line into node_options. The caller's current values serve as the
 * defaults that help shows, Boost.Program_options reads the words into local variables, and each
 * value is range-checked before it is stored. A stray word is refused rather than ignored. Any
 * exception, from the parser or from a check, becomes a one-line message on err and the invalid
 * outcome.
 */
#include "node_options.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <thread>

namespace vlm::node {
namespace {

namespace po = boost::program_options;

// HOST:PORT, split at the last colon; the port is 1 to 65535. An IPv6
// address may stand in brackets, as in [::1]:2836, or bare, as in ::1:2836.
void parse_address(const std::string &text, node_options &options)
{
    // The last colon keeps the colons of a bare IPv6 address in the host: ::1:2836 gives host ::1
    // and port 2836. A leading colon, as in ":2836", leaves no host and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("--address must be HOST:PORT, not \"" + text + "\"");
    const std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    // Every character must be consumed: "80x" stops early and an empty port is an error. A sign is
    // refused because port is unsigned.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
        throw std::invalid_argument("--address has a bad port: \"" + port_text + "\"");
    options.host = text.substr(0, colon);
    // Brackets are stripped only when both are there with something between: "[::1]" becomes ::1,
    // while "[]" stays as it is.
    if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
        options.host = options.host.substr(1, options.host.size() - 2);
    options.port = static_cast<std::uint16_t>(port);
}

} // namespace

parse_outcome parse_node_options(int argc, const char *const argv[], node_options &options, std::ostream &out,
                                 std::ostream &err)
{
    std::string address = options.host + ":" + std::to_string(options.port);
    // Starts at 0, not options.threads; 0 is resolved to one thread per processor below.
    long long threads = 0;
    // Read as signed, so that a negative value reaches the range check as negative.
    long long max_entry_size = static_cast<long long>(options.max_entry_size);
    long long frame_timeout = options.frame_timeout.count();
    po::options_description described("Usage: vlmd [options]\nA stand-alone database node, in memory.\nOptions");
    described.add_options()("help,h", "print this help and exit")(
        "address", po::value(&address)->default_value(address), "HOST:PORT to listen on ([ADDRESS]:PORT for IPv6)")(
        "threads", po::value(&threads)->default_value(0), "worker threads (1 to 256; 0: one per processor)")(
        "max-entry-size", po::value(&max_entry_size)->default_value(max_entry_size),
        "largest content in bytes (1 to 1073741824)")(
        "frame-timeout", po::value(&frame_timeout)->default_value(frame_timeout),
        "seconds a request may stay incomplete with no byte arriving before its connection is closed (1 to 86400)");
    try {
        po::variables_map values;
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(described).run();
        // A word without its option (an address given alone, say) is refused, not dropped.
        const auto words = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!words.empty())
            throw std::invalid_argument("unexpected argument \"" + words.front() + "\"; options start with --");
        // notify writes the parsed values into the bound locals; until then they hold the
        // defaults.
        po::store(parsed, values);
        po::notify(values);
        // Help is checked only after parsing, so a stray word or a value that cannot be converted
        // still fails even with --help.
        if (values.count("help")) {
            out << described;
            return parse_outcome::help;
        }
        // The address goes into options first, so host and port are already changed if a later
        // check throws.
        parse_address(address, options);
        if (threads < 0 || threads > 256)
            throw std::invalid_argument("--threads must be from 0 to 256");
        // The cast comes after ruling out values below 1, so the comparison with the 1 << 30 limit
        // is between unsigned values.
        if (max_entry_size < 1 || static_cast<unsigned long long>(max_entry_size) > max_entry_size_limit)
            throw std::invalid_argument("--max-entry-size must be from 1 to 1073741824");
        if (frame_timeout < 1 || frame_timeout > 86400)
            throw std::invalid_argument("--frame-timeout must be from 1 to 86400");
        options.frame_timeout = std::chrono::seconds(frame_timeout);
        // hardware_concurrency may report 0; max keeps at least one thread. For example, 0 on an
        // eight-processor machine gives 8.
        options.threads =
            threads > 0 ? static_cast<std::size_t>(threads) : std::max(1u, std::thread::hardware_concurrency());
        options.max_entry_size = static_cast<std::size_t>(max_entry_size);
        return parse_outcome::run;
    } catch (const std::exception &error) {
        // For example: "vlmd: --threads must be from 0 to 256".
        err << "vlmd: " << error.what() << "\n(see vlmd --help)\n";
        return parse_outcome::invalid;
    }
}

} // namespace vlm::node
