/*
 * Builds the shell_config from argv with Boost.Program_options. The help and version options print
 * their text and set end_status, and notify writes the daemon option into config.daemon. Every
 * unrecognized or positional token joins the one-shot command, and then piped standard input
 * follows after one blank. Tokens always precede input because both fill the same buffer in that
 * order. Any exception other than a fault signal's turns into end_status 1, with the options
 * printed.
 */
#include "command_line.hpp"

#include "banner.hpp"

#include <vlm/endpoint_option.hpp>
#include <vlm/signal_handler.hpp>
#include <vlm/standard_streams.hpp>

#include <boost/program_options.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vlm::sh {
namespace {

namespace po = boost::program_options;

constexpr unsigned short default_port = 2836;
// This many bytes are asked of each read, and prepare is asked for this much plus the separator
// before every read, so a read never runs past the room.
constexpr std::size_t input_chunk = 16384;

po::options_description group(const char *caption)
{
    // The second width is the minimum description length, so descriptions start halfway across the
    // default line.
    return po::options_description(caption, po::options_description::m_default_line_length,
                                   po::options_description::m_default_line_length / 2);
}

// The written tokens, one blank between them.
void join_tokens(const std::vector<std::string> &tokens, byte_buffer &command)
{
    for (const std::string &token : tokens) {
        // The blank depends on the buffer, not on the position: while the buffer is still empty,
        // an empty token adds neither bytes nor a blank; for example, tokens get and a give "get
        // a".
        if (!command.empty())
            command.append(" ", 1);
        command.append(token.data(), token.size());
    }
}

// The run's status once the help or version text is written.
int status_after_text(const std::string &text)
{
    return vlm::sys::status_after_output(0, vlm::sys::write_standard_output(text));
}

// Appends standard input, when it is not a terminal, after one blank; the
// bytes are read straight into the command, chunk by chunk.
void append_piped_input(byte_buffer &command)
{
    // Interactive input is left for the prompt, so nothing is read here.
    if (isatty(STDIN_FILENO))
        return;
    // One blank goes before the first chunk only, and it is written into tail[0] only after a read
    // that got bytes, so empty input adds no blank.
    std::size_t separator = 1;
    for (;;) {
        unsigned char *tail = nullptr;
        try {
            // Room left uncommitted by an earlier round is reused, because prepare grows the
            // buffer only when the free room is too small.
            tail = command.prepare(separator + input_chunk);
        } catch (const std::bad_alloc &) {
            std::cerr << "Could not read from input: " << std::strerror(ENOMEM) << '\n';
            throw std::runtime_error("i/o error");
        }
        const ssize_t count = read(STDIN_FILENO, tail + separator, input_chunk);
        // An interrupted read is retried with the same room.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Taken before writing, which may change errno.
            const int read_error = errno;
            std::cerr << "Could not read from input: " << std::strerror(read_error) << '\n';
            throw std::runtime_error("i/o error");
        }
        // At end of input, the room prepared for this round stays outside the buffer, because it
        // was never committed.
        if (count == 0)
            return;
        if (separator != 0)
            tail[0] = ' ';
        // For example, a first read of 5 bytes commits 6 (the blank plus the bytes), and later
        // reads commit just their count.
        command.commit(separator + static_cast<std::size_t>(count));
        separator = 0;
    }
}

} // namespace

shell_config parse_command_line(int argc, char **argv)
{
    shell_config config;

    po::options_description general = group("General");
    general.add_options()("help,h", "Display this help information.")("version,v", "Display version information.");
    po::options_description networking = group("Networking");
    networking.add_options()(
        "daemon",
        po::value<boost::asio::ip::tcp::endpoint>(&config.daemon)
            ->default_value(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), default_port)),
        "daemon's address and port to connect to");
    po::options_description allowed = group("Allowed options");
    allowed.add(general).add(networking);

    try {
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(allowed).allow_unregistered().run();
        po::variables_map options;
        po::store(parsed, options);
        // notify runs the value stores, writing the daemon endpoint or its default into
        // config.daemon.
        po::notify(options);

        if (options.count("help") != 0) {
            std::ostringstream text;
            text << shell_banner() << '\n' << allowed << '\n';
            config.end_status = status_after_text(text.str());
            return config;
        }
        if (options.count("version") != 0) {
            config.end_status = status_after_text(shell_banner());
            return config;
        }
        // include_positional makes the collected list hold both unknown options and plain tokens,
        // in the order typed.
        join_tokens(po::collect_unrecognized(parsed.options, po::include_positional), config.command);
        append_piped_input(config.command);
    } catch (const vlm::sys::system_signal_exception &) {
        throw; // a fault, not an option error: main reports it
    } catch (const std::exception &failure) {
        std::cerr << "Error: " << failure.what() << '\n';
        std::cout << allowed << '\n';
        config.end_status = 1;
    }
    return config;
}

} // namespace vlm::sh
