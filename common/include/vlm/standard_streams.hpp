// The standard streams of a command-line program: keeping descriptors 0 to 2
// for them, and making sure that what a program wrote to standard output got
// out before it reports success.
#pragma once

#include <string>
#include <system_error>

namespace vlm::sys {

// Puts a placeholder on each of the descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes its number and receives what was
// meant for a standard stream (or feeds it). The placeholder is /dev/null
// opened for the other direction, so reading descriptor 0 or writing 1 or 2
// still fails with EBADF, as on a closed descriptor. Call it first in main,
// while no other thread runs; where /dev/null cannot be opened the
// descriptor stays closed.
void reserve_standard_descriptors() noexcept;

// Flushes std::cout. Returns the error of the write that failed, or an empty
// code when everything written so far reached the system. When an earlier
// write had failed already, the code is that write's errno, which std::cout
// keeps from the start of the program; EIO where none is known (the stream's
// buffer replaced since, or a failure without an errno).
std::error_code flush_standard_output();

// Ends the process after a text written to standard output: with status, or,
// when the text could not be written, with 1 after saying so on standard
// error ("cannot write to standard output: " and the reason).
[[noreturn]] void exit_after_output(int status);

// Writes text to standard output and flushes it, past std::cout itself: the
// stream would swallow an exception thrown into the write (a fault signal's,
// from a handler that throws), which here leaves the call. Returns the
// error as flush_standard_output does.
std::error_code write_standard_output(const std::string &text);

// status once what was written to standard output got out; 1 after saying
// on standard error why it did not ("cannot write to standard output: " and
// the reason of error).
int status_after_output(int status, std::error_code error);

} // namespace vlm::sys
