// The shell's command line: its options, the one-shot command and piped input.
#pragma once

#include "shell_config.hpp"

namespace vlm::sh {

// Reads the options "help,h", "version,v" and "daemon" (host:port, default
// 127.0.0.1:2836; host names are resolved). Every other token joins the
// one-shot command, one blank between tokens; when standard input is not a
// terminal, its bytes are appended after one blank, as they are.
// Ends the process itself: with 0 after printing the help or version text,
// with 1 after a wrong option or unreadable input ("Error: " and the reason on
// standard error, the options on standard output).
// Example: vlmsh --daemon 10.0.0.1:2836 get a gives the command "get a".
shell_config parse_command_line(int argc, char **argv);

} // namespace vlm::sh
