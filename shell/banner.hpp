#pragma once

#include <string>

namespace vlm::sh {

// The shell's two banner lines: its name, version and build, then the
// project's notice.
std::string shell_banner();

// Writes shell_banner() to standard output.
void print_shell_banner();

} // namespace vlm::sh
