// The skeleton of a program: its name and arguments, its configuration as a
// policy parses it, and the function that runs it.
#pragma once

#include <boost/format.hpp>

#include <functional>
#include <iostream>
#include <utility>

namespace vlm::application {

// A logger policy for programs without a logger: panic messages go to
// standard error.
struct no_logger {
    static void panic(const boost::format &message) { std::cerr << message << '\n'; }
};

// ConfigParser has a type configuration and a static function
// parse(argc, argv) that returns one; Logger has a static function
// panic(boost::format).
template <typename ConfigParser, typename Logger>
class application {
public:
    using configuration_type = typename ConfigParser::configuration;
    using run_function = std::function<int(const application *)>;

    application(const char *program_name, int argument_count, char **arguments, run_function runner)
        : name(program_name), argc(argument_count), argv(arguments), run(std::move(runner))
    {}

    void parse_configuration() { configuration = ConfigParser::parse(argc, argv); }
    int run_application() const { return run(this); }
    static void panic(const boost::format &message) { Logger::panic(message); }

    const char *name;
    int argc;
    char **argv;
    configuration_type configuration;
    run_function run;
};

} // namespace vlm::application
