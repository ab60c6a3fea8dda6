// The node's log: one line per event on standard error, written with a
// single system call so that lines of different threads never interleave.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vlm::node {

// Writes "vlmd: " text and a line end.
void log_line(std::string_view text);
// Writes "vlmd: ", the pieces one after the other and a line end, without
// allocating: usable when memory has run out.
void log_line(std::initializer_list<std::string_view> pieces);

// text with every control byte shown as '?': for texts that come from peers.
std::string printable(std::string_view text);

} // namespace vlm::node
