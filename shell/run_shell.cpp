#include "run_shell.hpp"

#include "banner.hpp"
#include "binary_grammar.hpp"
#include "connection.hpp"

#include <iostream>

namespace vlm::sh {
namespace {

vlm::slice bytes_of(const unsigned char *data, std::size_t size) { return {data, data + size}; }

// Prompts until the exit command; the end of input, or a last line without a
// line break, is taken as exit and that line is not run.
int prompt_loop(const std::shared_ptr<void> &interpreter, command_runner &runner)
{
    print_shell_banner();
    // A fault's exception thrown while getline waits for input must reach
    // main: getline would swallow it and set badbit, taken for the end of input.
    std::cin.exceptions(std::ios::badbit);
    int result = 0;
    std::string line;
    do {
        // A fault signal that a write swallowed (the prompt's flush, a
        // message) left its stream failed: what follows must still be shown.
        std::cout.clear();
        std::cerr.clear();
        std::cout << std::endl << (result == 0 ? "ok" : "ko") << ":vlmsh> ";
        std::getline(std::cin, line);
        if (!std::cin.good())
            line = "exit";
        clean_string(line);
        result = run_command_line(interpreter, runner,
                                  bytes_of(reinterpret_cast<const unsigned char *>(line.data()), line.size()));
    } while (!runner.status.exit_requested);
    return result;
}

} // namespace

int run_shell(const shell_config &config)
{
    command_runner runner(config.daemon);
    connect(runner);
    std::shared_ptr<void> interpreter = create_interpreter();
    const int result =
        config.command.empty()
            ? prompt_loop(interpreter, runner)
            : run_command_line(interpreter, runner, bytes_of(config.command.data(), config.command.size()));
    vlm_uninitialize_api();
    interpreter.reset();
    runner.handle.reset();
    return result;
}

int run_command_line(const std::shared_ptr<void> &interpreter, command_runner &runner, vlm::slice line)
{
    if (line.empty())
        return 1;
    command_variant command;
    if (!interpret_command(interpreter, line, command)) {
        std::cerr << "cannot parse command (type `help` for a list of supported commands)" << '\n';
        return 1;
    }
    boost::apply_visitor(runner, command);
    return runner.status.error == vlm_error_success ? 0 : 1;
}

void clean_string(std::string &line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

} // namespace vlm::sh
