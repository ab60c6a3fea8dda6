// Opening the shell's connection to its node.
#pragma once

#include "command_runner.hpp"

namespace vlm::sh {

// Closes any connection the runner holds and connects it to its daemon:
// vlm_open, the runner's time-out for connecting, vlm_connect with the
// address's numeric text, then the time-out of 10000 ms for the commands.
// Throws vlm_exception when the library fails (a new handle is closed), and
// boost::system::system_error when the address has no text form.
void connect(command_runner &runner);

} // namespace vlm::sh
