// The shell's run once its command line is read: connect to the node, then
// run the one-shot command or prompt for commands until exit.
#pragma once

#include "command_runner.hpp"
#include "shell_config.hpp"
#include "slice.hpp"

#include <memory>
#include <string>

namespace vlm::sh {

// Connects and runs; returns the exit status: that of the one-shot command,
// or 0 after an interactive session (which ends with exit, typed or implied
// by the end of input). A failed connection throws vlm_exception.
int run_shell(const shell_config &config);

// Parses and runs one line: 0 when it ran and succeeded, 1 when it failed,
// did not parse ("cannot parse command ..." on standard error) or is empty.
int run_command_line(const std::shared_ptr<void> &interpreter, command_runner &runner, vlm::slice line);

// Strips every trailing '\n' and '\r'; other trailing white space stays.
void clean_string(std::string &line);

} // namespace vlm::sh
