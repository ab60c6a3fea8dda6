// The shell's command line: its options, the one-shot command and piped input.
#pragma once

#include "shell_config.hpp"

namespace vlm::sh {

// Reads the options "help,h", "version,v" and "daemon" (host:port, default
// 127.0.0.1:2836; host names are resolved). Every other token joins the
// one-shot command, one blank between tokens; when standard input is not a
// terminal, its bytes are appended after one blank, as they are.
// Ends the run without ending the process (end_status): with 0 after
// printing the help or version text, or 1 when that text could not be
// written ("cannot write to standard output: " and the reason on standard
// error); with 1 after a wrong option or unreadable input ("Error: " and the
// reason on standard error, the options on standard output). A fault
// signal's exception leaves it, also one thrown into the help or version
// write, for main to report.
// Example: vlmsh --daemon 10.0.0.1:2836 get a gives the command "get a".
shell_config parse_command_line(int argc, char **argv);

} // namespace vlm::sh
