#pragma once

namespace vlm::sh {

// Writes the shell's two banner lines to standard output: its name, version
// and build, then the project's notice.
void print_shell_banner();

} // namespace vlm::sh
