// The English message of every result code.
#include "vlm_api.h"

#include <algorithm>
#include <cstring>

namespace {

// Returns a string literal with static storage, so vlm_error copies from it without owning
// anything; any value no case names, a negative one included, gets "unknown error".
const char *message_of(int code)
{
    switch (code) {
    case vlm_error_success:
        return "success";
    case vlm_error_system:
        return "a system call failed";
    case vlm_error_not_connected:
        return "not connected to a node";
    case vlm_error_no_memory:
        return "not enough memory";
    case vlm_error_not_found:
        return "alias not found";
    case vlm_error_already_exists:
        return "alias already exists";
    case vlm_error_no_match:
        return "content does not match the comparand";
    case vlm_error_buffer_too_small:
        return "buffer too small for the content";
    case vlm_error_invalid_argument:
        return "invalid argument";
    case vlm_error_connection_refused:
        return "connection refused by the node";
    case vlm_error_connection_lost:
        return "connection to the node lost";
    case vlm_error_timeout:
        return "the node did not answer in time";
    case vlm_error_protocol:
        return "the node's answer cannot be understood";
    case vlm_error_entry_too_large:
        return "content larger than the node's entry limit";
    case vlm_error_host_not_found:
        return "host name cannot be resolved";
    }
    return "unknown error";
}

} // namespace

extern "C" void vlm_error(vlm_error_t code, char *buffer, size_t size)
{
    // With no buffer, or no room even for the terminator, nothing is written, not even an empty
    // string.
    if (!buffer || size == 0)
        return;
    // Callers pass any number here; reading it as an int keeps values that
    // no enumerator names well defined.
    int value = 0;
    // The copy below moves exactly an int's bytes, so the enumeration must be the size of an int
    // for the whole value to arrive.
    static_assert(sizeof value == sizeof code);
    std::memcpy(&value, &code, sizeof value);
    const char *message = message_of(value);
    // Truncates to leave room for the terminator: "alias not found" (15 characters) in a buffer of
    // size 8 becomes "alias n" followed by NUL.
    const std::size_t length = std::min(std::strlen(message), size - 1);
    std::memcpy(buffer, message, length);
    buffer[length] = '\0';
}
