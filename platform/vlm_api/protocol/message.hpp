// The messages that the client library and the node exchange, as values.
// Views in a decoded message point into the frame they were decoded from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vlm::protocol {

// Version byte of every frame; a frame of another version is refused.
inline constexpr std::uint8_t version = 2;

// Bytes before the body: length (4), version (1), kind (1), identifier (4).
inline constexpr std::size_t header_size = 10;

// Longest alias a request may carry, without terminator.
inline constexpr std::size_t max_alias_length = 1024;

// What a request asks for; the kind byte of a request frame.
enum class operation : std::uint8_t {
    put = 1,
    update = 2,
    get = 3,
    get_update = 4,
    compare_and_swap = 5,
    remove = 6,
    remove_if = 7,
    remove_all = 8,
    prefix_get = 9,
    expires_at = 10,
    expires_from_now = 11,
    get_expiry = 12,
    node_config = 13,
    node_status = 14,
    node_topology = 15,
    stop_node = 16,
};
inline constexpr std::uint8_t last_operation = 16;

// Outcome of a request; the kind byte of a response frame. The values are
// those of the client library's result codes.
enum class status : std::uint8_t {
    success = 0,
    no_memory = 3,
    not_found = 4,
    already_exists = 5,
    no_match = 6,
    invalid_argument = 8,
    // The answer to a frame of another version, after which the node
    // closes the connection; its number is the node's version.
    version_refused = 12,
    entry_too_large = 13,
};

// Every request carries the same fields; an operation ignores those it does
// not use (they travel empty or zero). number is an expiry or a count of
// seconds; alias is also the prefix of prefix_get and the reason of stop_node.
// id is the identifier that the answer repeats, so that a client takes no
// other frame for it.
struct request {
    operation op = operation::get;
    std::uint64_t number = 0;
    std::string_view alias;
    std::string_view data;
    std::string_view comparand;
    std::uint32_t id = 0;
};

// Every response carries the same fields: number is an expiry, content a
// previous or current content or a JSON text, aliases the prefix_get result;
// id is that of the request answered.
struct response {
    status code = status::success;
    std::uint64_t number = 0;
    std::string_view content;
    std::vector<std::string_view> aliases;
    std::uint32_t id = 0;
};

} // namespace vlm::protocol
