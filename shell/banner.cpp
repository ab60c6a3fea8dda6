/*
 * Builds the shell's banner text from the version tag and build date, and prints it to standard
 * output.
 */
#include "banner.hpp"

#include <vlm/version.hpp>

#include <iostream>

namespace vlm::sh {

std::string shell_banner()
{
    return std::string("velmora shell") + " version " + vlm::version::version_tag + " build " +
           vlm::version::build_date + "\n" +
           "Part of the velmora tools, by the velmora developers. Use at your own risk.\n";
}

void print_shell_banner() { std::cout << shell_banner(); }

} // namespace vlm::sh
