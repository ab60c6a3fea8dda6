// The command language: turns one line of raw bytes into one command value.
//
// A line is bytes, not text: a content may hold any byte value, line ends and
// zero bytes included. The keyword comes first; an alias follows one or more
// whitespace bytes, a content or a time value exactly one, and a content takes
// every remaining byte of the line. Parsing copies only the short texts;
// contents stay slices into the line.
#pragma once

#include "commands.hpp"
#include "slice.hpp"

#include <memory>

namespace vlm::sh {

// Builds the grammar once per run; hand the result to every interpret_command
// call. Throws std::bad_alloc when memory runs out.
std::shared_ptr<void> create_interpreter();

// Parses the whole line into result and returns true when it is one complete
// command. Returns false otherwise, and result is then not to be used: a line
// whose keyword matched but whose arguments or end did not has first written
// "parse error, expecting: " and the missing item to standard error; a line
// that starts with no keyword writes nothing.
// Example: interpret_command(interpreter, line_of("get a"), result) gives get{"a"}.
bool interpret_command(const std::shared_ptr<void> &interpreter, vlm::slice line, command_variant &result);

} // namespace vlm::sh
