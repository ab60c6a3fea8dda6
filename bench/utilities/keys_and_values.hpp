// Keys and values that the benchmark's tests write. A value of a given
// length is always the same text; a key names the process, the thread, the
// microsecond and a number chosen by the test, so two keys made by different
// threads, at different times or with different numbers differ.
// Both generators keep no state between calls and are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The 62 characters of every value: a-z, A-Z, then the digits 1 to 9 and 0.
extern const std::string allowed_chars;

// The value of the given length, drawn from allowed_chars by a Mersenne
// Twister with its default seed: the text for a length is the start of the
// text for any greater length.
// Example: generate_input(5) == "Yi5Zh"
std::string generate_input(std::uint64_t length);

// A new key: process id, thread id, microseconds since the epoch and n, in
// lower-case hexadecimal, separated by "/".
// Example: generate_unique_alias(2000) == "1234/1235/4f94ae6af8005/7d0"
// for process 4660, thread 4661, at 1400000000 s and 5 us.
std::string generate_unique_alias(std::uint64_t n);

namespace detail {

// The text of a key from its four numbers.
std::string compose_alias(std::uint32_t process, std::uint32_t thread, std::uint64_t micros, std::uint64_t n);

} // namespace detail
} // namespace bench
