// Running a program from tests with a terminal as its standard input, as a
// person at the prompt would: the shell reads piped input as one command, so
// its interactive mode needs a terminal.
#pragma once

#include "vlm_test/process.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vlm::test {

// The terminal's end-of-input character: at the start of a line it ends the
// input; after some bytes it hands them over without a line end.
constexpr char end_of_input = '\x04';

// Called with the program's process id and its output so far each time it
// writes something.
using output_watch = std::function<void(int pid, const process_result &so_far)>;

// Runs argv[0] with a pseudo-terminal as standard input and pipes as standard
// output and standard error, types the keystrokes (each line handed over at
// its line end; no echo, no translation of line ends, no signal keys) and
// waits for it to end. keystrokes must stay under 4096 bytes. extra_env
// entries ("NAME=value") are added to the program's environment.
// Example: run_on_terminal({bin_path("vlmsh")}, "exit\n").out
process_result run_on_terminal(const std::vector<std::string> &argv, const std::string &keystrokes,
                               const std::vector<std::string> &extra_env = {}, const output_watch &watch = {});

} // namespace vlm::test
