// The memcached text protocol's few commands (add, replace, set, delete and
// get) as pure functions: request lines written into a buffer,
// replies read from the bytes received so far. No socket here, so every
// reply a server may send is tested byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace memcache::detail::text_protocol {

// The longest reply line read: memcached's own lines are a few dozen bytes.
constexpr std::size_t longest_line = 8192;

// The text protocol ends a key at a space or a line end, so a key must be 1
// to 250 bytes, none of them a space or a control character.
bool valid_key(std::string_view key);

// The request line of a storage command (verb "add", "replace" or "set")
// for data of size bytes, which follow it with "\r\n".
// Example: storage_line(out, "add", "k", 0, 0, 1) makes "add k 0 0 1\r\n".
void storage_line(std::string &out, std::string_view verb, std::string_view key, std::uint32_t flags,
                  std::time_t expiry, std::size_t size);
// "get KEY\r\n"; "delete KEY\r\n", or "delete KEY HOLD\r\n" for a hold time
// other than 0 (which servers since memcached 1.4 refuse).
void get_line(std::string &out, std::string_view key);
void delete_line(std::string &out, std::string_view key, std::time_t hold_time);

enum class command { store, remove, get };

enum class outcome {
    incomplete,   // more bytes are needed
    success,      // STORED, DELETED, a value
    absent,       // NOT_FOUND to delete, END alone to get
    not_stored,   // NOT_STORED, EXISTS or NOT_FOUND to a storage command
    too_large,    // SERVER_ERROR object too large for cache
    client_error, // CLIENT_ERROR: the server refused the request
    server_error, // any other SERVER_ERROR
    invalid,      // not a reply to this request: the stream is out of step
};

struct reply {
    outcome result = outcome::incomplete;
    std::size_t size = 0;   // bytes of the whole reply, once it is complete
    std::string_view value; // get's data, on success
    std::string detail;     // what the server said, escaped, or what is wrong
};

// Reads the reply to one request of kind from received, the bytes that came
// after the request was sent. For get, key is the requested key and a value
// longer than most bytes is invalid as soon as its line announces it.
// Example: parse(command::get, "VALUE k 0 1\r\nv\r\nEND\r\n", "k", 10)
// gives success, size 21 and value "v".
reply parse(command kind, std::string_view received, std::string_view key, std::size_t most);

// bytes in a form fit for a one-line message: printable ASCII stays, a
// backslash, a quote and every other byte are escaped (\r, \n, \t, \\, \", \xHH); past
// 100 bytes the rest is left out and "..." follows.
std::string escaped(std::string_view bytes);

} // namespace memcache::detail::text_protocol
