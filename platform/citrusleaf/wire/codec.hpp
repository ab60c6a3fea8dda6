// Encoding and decoding of the Aerospike wire protocol: pure functions over
// bytes, shared by our client library and our test node, tested without
// sockets. Every length read from the wire is checked against the bytes at
// hand before it is used.
#pragma once

#include "message.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace citrusleaf::wire {

// The largest frame payload that either side accepts unless told otherwise:
// far above any record a server stores by default, far below what would
// exhaust memory.
inline constexpr std::size_t default_max_payload = std::size_t{128} << 20;

enum class frame_state {
    complete,   // a whole frame of frame_size bytes is there
    incomplete, // more bytes are needed; frame_size is known once the header is there
    oversized,  // the payload is larger than allowed
    malformed,  // not protocol version 2, or a frame type we do not speak
};

struct frame_scan {
    frame_state state = frame_state::incomplete;
    frame_type type{};
    std::size_t frame_size = 0; // header included; 0 while unknown
};

// Looks at the first frame in bytes without copying. Info and message frames
// are accepted, compressed ones are malformed to us.
// Example: a reader calls it after every read until it says complete, then
// decodes bytes.substr(0, frame_size).
frame_scan scan_frame(std::string_view bytes, std::size_t max_payload = default_max_payload);

// Appends one message frame to out. False (out unchanged) when a field, a bin
// name or a count does not fit its length field.
bool encode_message(const message &value, std::string &out);

// Decodes one whole message frame (as delimited by scan_frame). False when
// the frame is not a message, its header size is not 22 or its fields and
// operations do not fill it exactly; value then holds nothing useful.
bool decode_message(std::string_view frame, message &value);

// Appends an info frame asking for names, each ended by a line break.
// False when a name holds a line break or a tab.
bool encode_info_request(const std::vector<std::string_view> &names, std::string &out);

// Appends an info frame answering entries: "name<TAB>value" lines.
// False when a name or a value holds a line break, or a name a tab.
bool encode_info_answer(const std::vector<info_entry> &entries, std::string &out);

// Decodes an info frame, request or answer: one entry per line, the name
// before the first tab and the value after it (empty when there is no tab).
// False when the frame is not an info frame.
bool decode_info(std::string_view frame, std::vector<info_entry> &entries);

// The value of name among entries, or nullptr.
const std::string_view *find_info(const std::vector<info_entry> &entries, std::string_view name);

} // namespace citrusleaf::wire
