// The readable text of one caught signal: who sent it, what it and its code
// mean and, for the four hardware faults, the fault address and the general
// registers of the interrupted thread. Used by the signal thread of the
// critical-signal handler; exposed here for its tests.
//
// The text holds printable ASCII and line feeds, never a NUL, and is not
// terminated by these functions: at most capacity - 2 characters are
// written, so a zero-filled buffer keeps it NUL-terminated. Nothing is
// allocated, nothing is thrown, and a text that does not fit is cut without
// a mark.
#pragma once

#include <csignal>
#include <cstdint>

namespace vlm::sys::detail {

// Writes the whole text from description[0] on and stores its length in
// *description_length, which holds the buffer's capacity on entry. A null
// info or a capacity of 0 writes nothing and leaves the length alone;
// otherwise description[0] is NUL first, so an empty text reads as "".
// Example: a SIGSEGV from the kernel at address 0x10 gives
//   "memory access violation, no mapping at address 0x0000000000000010 - context dump:\n"
// followed by the 17 register lines (557 characters in all).
void describe_signal(char *description, std::uint64_t *description_length, const siginfo_t *info,
                     const void *context) noexcept;

// Writes `text`, " at address 0x", the 16 hexadecimal digits of si_addr and
// " - context dump:\n", cut to `room`, then the register lines in what room
// is left. Returns one past the last character written; `out` itself for a
// null info or no room.
char *describe_fault_address(char *out, std::uint64_t room, const char *text, const siginfo_t *info,
                             const void *context) noexcept;

// Writes the 17 register lines (" - rip = 0x" and 16 hexadecimal digits, ...
// up to r15, no line end after the last) of the ucontext_t at `context`.
// Stores a NUL at out[room - 1] and keeps the lines within room - 2
// characters. Returns one past the last character written; `out` itself for
// a null context or no room.
char *dump_registers(char *out, std::uint64_t room, const void *context) noexcept;

} // namespace vlm::sys::detail
