// Encoding and decoding of frames: pure functions over bytes, shared by the
// client library and the node, so that both sides read the same format.
//
// A frame is: length (u32, big-endian, the bytes that follow it), version
// (u8), kind (u8: the operation or the status), identifier (u32: chosen by
// the client, repeated by the answer), then the body. The body layouts are in
// ../PROTOCOL.md.
#pragma once

#include "message.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::protocol {

// What scan_frame found at the start of a byte range.
enum class frame_state {
    complete,    // a whole frame of frame_size bytes is there
    incomplete,  // more bytes are needed; frame_size is known once the header is there
    oversized,   // the frame would exceed the limit
    bad_version, // the version byte is not ours (judged before the rest)
    malformed,   // the length cannot hold the header
};

struct frame_scan {
    frame_state state = frame_state::incomplete;
    std::size_t frame_size = 0; // whole frame, header included; 0 while unknown
};

// Looks at the first frame in bytes without copying. max_frame_size bounds
// the whole frame, header included. Example: a stream reader calls it after
// every read until it says complete, then decodes bytes.substr(0, frame_size).
frame_scan scan_frame(std::string_view bytes, std::size_t max_frame_size);

// The version byte of a frame that scan_frame called bad_version.
std::uint8_t version_of(std::string_view bytes);

// The answer to a frame of another version: version_refused, with this
// version as its number and identifier 0, which no request carries.
inline response version_refusal() { return {status::version_refused, version, {}, {}, 0}; }

// The largest request that carries contents of up to max_entry_size bytes
// (a compare-and-swap carries two): the node's frame limit.
std::size_t max_request_frame(std::size_t max_entry_size);

// Appends one request frame to out. False (out unchanged) when a field does
// not fit its length field or the frame would exceed 4 GiB.
bool encode_request(const request &message, std::string &out);

// Decodes one whole frame (as delimited by scan_frame). False when the
// version, the operation or the body layout is wrong; message then holds
// nothing useful. The views point into frame.
bool decode_request(std::string_view frame, request &message);

// Appends one response frame to out; false as for encode_request.
bool encode_response(const response &message, std::string &out);

// Decodes one whole response frame; false as for decode_request.
bool decode_response(std::string_view frame, response &message);

// A frame for a gather write, whose contents are not copied: fields holds
// every other byte, and each content belongs at its offset in fields; an
// empty content adds nothing. Example, a response: fields[0, offset),
// content, fields[offset, end).
struct gathered_frame {
    struct gap {
        std::size_t offset = 0;
        std::string_view content;
    };
    std::string fields;
    std::array<gap, 2> gaps{}; // in frame order; unused ones are empty
};

// The bytes of a gathered frame in their order, empty pieces left out.
struct frame_pieces {
    std::array<std::string_view, 5> piece;
    std::size_t count = 0;
};
frame_pieces pieces_of(const gathered_frame &frame);

// Drops the first sent bytes of pieces (those a gather write took); the
// first piece left may start within. Example: after writev returned n,
// drop_sent(pieces, n) leaves what is still to send.
void drop_sent(frame_pieces &pieces, std::size_t sent);

// Replaces frame with the request (data, then comparand); false as for
// encode_request.
bool encode_request(const request &message, gathered_frame &frame);

// Replaces frame with the response (its content); false as for
// encode_response.
bool encode_response(const response &message, gathered_frame &frame);

// Bytes of a response frame before its content: header, number, length of
// the content.
inline constexpr std::size_t response_content_offset = header_size + 8 + 4;

// The length of a response's content, from the frame's first
// response_content_offset bytes (or more); false when fewer are there.
bool response_content_size(std::string_view frame_start, std::size_t &size);

// Decodes a response frame received in three pieces: the bytes before the
// content (response_content_offset of them), the content, and the rest.
// False as for decode_response; content views point into the pieces.
bool decode_response(std::string_view head, std::string_view content, std::string_view tail, response &message);

} // namespace vlm::protocol
