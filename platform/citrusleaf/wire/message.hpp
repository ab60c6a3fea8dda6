// The Aerospike wire protocol's messages as values: what our client library
// and our test node exchange, and what a real server and a real client speak.
// Views in a decoded message point into the frame they were decoded from.
// The byte layout is in ../PROTOCOL.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace citrusleaf::wire {

// Every frame starts with version (1 byte), type (1 byte) and the size of
// what follows (48 bits, big-endian).
inline constexpr std::uint8_t protocol_version = 2;
inline constexpr std::size_t protocol_header_size = 8;
// A record message's own header, after the protocol header.
inline constexpr std::size_t message_header_size = 22;

enum class frame_type : std::uint8_t {
    info = 1,       // text requests and answers: names and values
    message = 3,    // one record request or its answer
    compressed = 4, // a deflated message, sent only when a client asks for it; we never do
};

// Flags of the three info bytes of a message header that our calls use.
namespace info1 {
inline constexpr std::uint8_t read = 0x01;
inline constexpr std::uint8_t get_all = 0x02;
} // namespace info1
namespace info2 {
inline constexpr std::uint8_t write = 0x01;
inline constexpr std::uint8_t remove = 0x02;
inline constexpr std::uint8_t create_only = 0x20; // fails with key exists when the record is there
} // namespace info2
namespace info3 {
inline constexpr std::uint8_t update_only = 0x08;
inline constexpr std::uint8_t create_or_replace = 0x10; // the record's bins become exactly the written ones
inline constexpr std::uint8_t replace_only = 0x20;
} // namespace info3

enum class field_type : std::uint8_t {
    namespace_name = 0,
    set_name = 1,
    key = 2,    // particle type byte, then the key's bytes
    digest = 4, // the 20-byte record digest
};

enum class operation_type : std::uint8_t {
    read = 1,
    write = 2,
};

// Particle types: how a bin's or a key's bytes are to be read.
enum class particle_type : std::uint8_t {
    null = 0,
    integer = 1, // 8 bytes, big-endian, two's complement
    string = 3,
    blob = 4,
};

// Result codes of the server that our callers see; every other code passes
// through as its number.
enum class result_code : std::uint8_t {
    ok = 0,
    server_error = 1,
    not_found = 2,
    parameter = 4,
    key_exists = 5,
    record_too_big = 13,
    unsupported = 16,
    namespace_not_found = 20,
};

inline constexpr std::size_t digest_size = 20;
using digest = std::array<std::uint8_t, digest_size>;

struct field {
    field_type type{};
    std::string_view data;
};

// One operation of a request, or one bin of an answer.
struct operation {
    operation_type op{};
    particle_type particle{};
    std::string_view bin_name;
    std::string_view data;
};

// A record request or answer: the message header, then fields and operations.
struct message {
    std::uint8_t info1 = 0;
    std::uint8_t info2 = 0;
    std::uint8_t info3 = 0;
    std::uint8_t result = 0;
    std::uint32_t generation = 0;
    std::uint32_t record_ttl = 0;
    std::uint32_t transaction_ttl = 0; // the request's time-out in milliseconds
    std::vector<field> fields;
    std::vector<operation> operations;
};

// One name of an info answer with its value.
struct info_entry {
    std::string_view name;
    std::string_view value;
};

} // namespace citrusleaf::wire
