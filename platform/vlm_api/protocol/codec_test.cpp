/*
 * Tests the frame codec against exact byte layouts, round trips of every byte value, a table of
 * scan_frame results, and the refusal of broken or oversized input. The gather path is checked in
 * three ways: joining pieces_of back into a frame and comparing it with the copied encoding,
 * trimming every prefix with drop_sent, and decoding a response from three pieces. with_body
 * builds frames of the current version with a correct length, so that a test can target a single
 * flaw in the kind or the body.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::protocol {
namespace {

using namespace std::string_literals;

TEST(protocol_codec, request_bytes_are_written_out_in_order)
{
    std::string out;
    // Request fields go in aggregate order: operation, number, alias, data, comparand, identifier.
    // The s suffix keeps embedded NULs: "x\0y"s has three bytes, while the plain literal would
    // stop at one.
    ASSERT_TRUE(encode_request({operation::compare_and_swap, 0x0102030405060708, "ab", "x\0y"s, "z", 0x0a0b0c0d}, out));
    // After the header, the body holds number, alias, data and comparand, and each variable field
    // follows its big-endian length.
    const std::string expected = "\x00\x00\x00\x1e"s // length: 30 bytes follow
                                 "\x02\x05"s         // version, operation
                                 "\x0a\x0b\x0c\x0d"s // identifier
                                 "\x01\x02\x03\x04\x05\x06\x07\x08"s
                                 "\x00\x02"s
                                 "ab"
                                 "\x00\x00\x00\x03"s
                                 "x\0y"s
                                 "\x00\x00\x00\x01"s
                                 "z";
    EXPECT_EQ(out, expected);
}

TEST(protocol_codec, response_bytes_are_written_out_in_order)
{
    // out already holds bytes, to show that encoding appends after them. Response fields go in
    // order: status, number, content, aliases, identifier.
    std::string out = "kept";
    ASSERT_TRUE(encode_response({status::not_found, 7, "c", {"a", ""}, 0xfffffffe}, out));
    // 28 bytes follow the length: 6 for the header, 8 for the number, 4+1 for the content, 4 for
    // the count, and 2+1 and 2+0 for the aliases.
    const std::string expected = "kept"
                                 "\x00\x00\x00\x1c"s
                                 "\x02\x04"s
                                 "\xff\xff\xff\xfe"s
                                 "\x00\x00\x00\x00\x00\x00\x00\x07"s
                                 "\x00\x00\x00\x01"s
                                 "c"
                                 "\x00\x00\x00\x02"s
                                 "\x00\x01"s
                                 "a"
                                 "\x00\x00"s;
    EXPECT_EQ(out, expected);
}

TEST(protocol_codec, a_frame_of_another_version_is_answered_with_the_refusal)
{
    std::string out;
    // 22 bytes follow the length: 6 for the header, 8 for the number, 4 for the empty content and
    // 4 for a zero alias count. The number carries the same value as the version byte.
    ASSERT_TRUE(encode_response(version_refusal(), out));
    const std::string expected = "\x00\x00\x00\x16"s
                                 "\x02\x0c"s         // version, status 12
                                 "\x00\x00\x00\x00"s // identifier 0
                                 "\x00\x00\x00\x00\x00\x00\x00\x02"s
                                 "\x00\x00\x00\x00"s
                                 "\x00\x00\x00\x00"s;
    EXPECT_EQ(out, expected);
    // The refusal must also pass every check in decode_response.
    response decoded;
    ASSERT_TRUE(decode_response(out, decoded));
    EXPECT_EQ(decoded.code, status::version_refused);
    EXPECT_EQ(decoded.id, 0u);
}

std::string every_byte_value()
{
    // 256 bytes, 0 through 255, including NUL and bytes above 0x7f.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

TEST(protocol_codec, request_round_trip_keeps_every_byte_value)
{
    const std::string data = every_byte_value() + every_byte_value();
    std::string frame;
    // Each field is pushed to an extreme: the largest number, an alias byte above 0x7f, 512 data
    // bytes and a comparand of two NULs.
    ASSERT_TRUE(encode_request({operation::update, ~0ULL, "alias\xff", data, "\0\0"s, 0x80000001}, frame));
    request decoded;
    ASSERT_TRUE(decode_request(frame, decoded));
    EXPECT_EQ(decoded.op, operation::update);
    EXPECT_EQ(decoded.id, 0x80000001u);
    EXPECT_EQ(decoded.number, ~0ULL);
    EXPECT_EQ(decoded.alias, "alias\xff");
    EXPECT_EQ(decoded.data, data);
    EXPECT_EQ(decoded.comparand, "\0\0"s);
}

TEST(protocol_codec, response_round_trip_keeps_empty_and_binary_fields)
{
    const std::string content = every_byte_value();
    std::string frame;
    // An empty alias, one holding a NUL, and the largest identifier.
    ASSERT_TRUE(encode_response({status::success, 0, content, {"", "b\0c"s, "d"}, ~0u}, frame));
    response decoded;
    ASSERT_TRUE(decode_response(frame, decoded));
    EXPECT_EQ(decoded.code, status::success);
    EXPECT_EQ(decoded.id, ~0u);
    EXPECT_EQ(decoded.content, content);
    ASSERT_EQ(decoded.aliases.size(), 3u);
    EXPECT_EQ(decoded.aliases[0], "");
    EXPECT_EQ(decoded.aliases[1], "b\0c"s);
    EXPECT_EQ(decoded.aliases[2], "d");
}

// One row holds the input bytes, the frame limit, and the state and size scan_frame must report.
struct scan_case {
    const char *name;
    std::string bytes;
    std::size_t limit;
    frame_state state;
    std::size_t frame_size;
};

TEST(protocol_codec, scan_frame_table)
{
    // Traces: length 8 with 10 bytes present is incomplete but already knows 12. Length 10 makes
    // 14, equal to the limit and so not oversized, while length 11 makes 15 and is. 0xffffffff + 4
    // is computed without wrapping. A version other than 2 is refused as soon as its byte arrives,
    // even in five bytes. A length under 6 is malformed, and so is zero.
    const scan_case cases[] = {
        {"empty", "", 100, frame_state::incomplete, 0},
        {"partial length", "\x00\x00"s, 100, frame_state::incomplete, 0},
        {"length and version only", "\x00\x00\x00\x06\x02"s, 100, frame_state::incomplete, 0},
        {"identifier cut short", "\x00\x00\x00\x06\x02\x03\x00\x00\x00"s, 100, frame_state::incomplete, 0},
        {"header only, body missing", "\x00\x00\x00\x08\x02\x03\x00\x00\x00\x01"s, 100, frame_state::incomplete, 12},
        {"smallest frame", "\x00\x00\x00\x06\x02\x03\x00\x00\x00\x01"s, 100, frame_state::complete, 10},
        {"second frame follows", "\x00\x00\x00\x07\x02\x03\x00\x00\x00\x01z\x00\x00"s, 100, frame_state::complete, 11},
        {"exactly at the limit", "\x00\x00\x00\x0a\x02\x03\x00\x00\x00\x01"s, 14, frame_state::incomplete, 14},
        {"one byte over the limit", "\x00\x00\x00\x0b\x02\x03\x00\x00\x00\x01"s, 14, frame_state::oversized, 0},
        {"largest length", "\xff\xff\xff\xff\x02\x03\x00\x00\x00\x01"s, 1 << 20, frame_state::oversized, 0},
        {"version 1's smallest frame", "\x00\x00\x00\x02\x01\x03"s, 100, frame_state::bad_version, 0},
        {"version 1, its first five bytes", "\x00\x00\x00\x16\x01"s, 100, frame_state::bad_version, 0},
        {"a later version", "\x00\x00\x00\x06\x03\x03\x00\x00\x00\x01"s, 100, frame_state::bad_version, 0},
        {"version zero", "\x00\x00\x00\x06\x00\x03\x00\x00\x00\x01"s, 100, frame_state::bad_version, 0},
        {"length without identifier", "\x00\x00\x00\x05\x02\x03\x00\x00\x00\x01"s, 100, frame_state::malformed, 0},
        {"zero length", "\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00"s, 100, frame_state::malformed, 0},
    };
    // Each failing row is named through <<.
    for (const auto &c : cases) {
        const frame_scan scan = scan_frame(c.bytes, c.limit);
        EXPECT_EQ(scan.state, c.state) << c.name;
        EXPECT_EQ(scan.frame_size, c.frame_size) << c.name;
    }
}

TEST(protocol_codec, frame_fed_byte_by_byte_completes_only_with_its_last_byte)
{
    std::string frame;
    // Every prefix, from empty up to one byte short, must be incomplete; none may look complete or
    // be refused for its version.
    ASSERT_TRUE(encode_request({operation::put, 0, "k", "\0value\0"s, ""}, frame));
    for (std::size_t size = 0; size < frame.size(); ++size)
        EXPECT_EQ(scan_frame(std::string_view(frame).substr(0, size), 1024).state, frame_state::incomplete) << size;
    const frame_scan scan = scan_frame(frame, 1024);
    EXPECT_EQ(scan.state, frame_state::complete);
    EXPECT_EQ(scan.frame_size, frame.size());
}

// A frame of our version with the given kind and body, its length filled in,
// so that only the kind or the body can be wrong.
std::string with_body(std::uint8_t kind, const std::string &body)
{
    // A length placeholder and version 2, then the kind, identifier 1 and the body.
    std::string frame = "\x00\x00\x00\x00\x02"s;
    frame.push_back(static_cast<char>(kind));
    frame += "\x00\x00\x00\x01"s;
    frame += body;
    const std::size_t length = frame.size() - 4;
    // Only the two low length bytes are filled, so the length must stay under 65536, which means
    // bodies of at most 65529 bytes.
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length & 0xff);
    return frame;
}

TEST(protocol_codec, broken_requests_are_refused)
{
    // Number 0, alias "k", then empty data and comparand; with kind 3 this decodes.
    const std::string valid_body = "\x00\x00\x00\x00\x00\x00\x00\x00"s
                                   "\x00\x01"s
                                   "k"
                                   "\x00\x00\x00\x00"s
                                   "\x00\x00\x00\x00"s;
    request decoded;
    ASSERT_TRUE(decode_request(with_body(3, valid_body), decoded));
    // For alias longer than the body, a length of 0xffff is followed by one byte. For data length
    // past the end, an empty alias is followed by a data length of 0xffffffff and nothing after
    // it. For frame cut short, 14 bytes are fewer than the length promises. For two frames, the
    // size check in split_frame refuses the second.
    const std::pair<const char *, std::string> cases[] = {
        {"operation zero", with_body(0, valid_body)},
        {"operation past the last", with_body(last_operation + 1, valid_body)},
        {"body truncated", with_body(3, valid_body.substr(0, valid_body.size() - 1))},
        {"trailing byte", with_body(3, valid_body + "x")},
        {"alias longer than the body", with_body(3, "\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"s
                                                    "k")},
        {"data length past the end", with_body(3, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff"s)},
        {"empty body", with_body(3, "")},
        {"frame cut short", with_body(3, valid_body).substr(0, 14)},
        {"two frames at once", with_body(3, valid_body) + with_body(3, valid_body)},
    };
    for (const auto &[name, frame] : cases)
        EXPECT_FALSE(decode_request(frame, decoded)) << name;
}

TEST(protocol_codec, broken_responses_are_refused)
{
    // Number 0, empty content, an alias count of 1 and alias "a".
    const std::string valid_body = "\x00\x00\x00\x00\x00\x00\x00\x00"s
                                   "\x00\x00\x00\x00"s
                                   "\x00\x00\x00\x01"s
                                   "\x00\x01"s
                                   "a";
    response decoded;
    ASSERT_TRUE(decode_response(with_body(0, valid_body), decoded));
    // substr(0, 12) keeps the number and the content length. The count 0x7fffffff exceeds what the
    // empty rest could hold and is refused before any reservation.
    const std::pair<const char *, std::string> cases[] = {
        {"unknown status", with_body(1, valid_body)},
        {"status past the known ones", with_body(200, valid_body)},
        {"alias count larger than the body", with_body(0, valid_body.substr(0, 12) + "\x7f\xff\xff\xff"s)},
        {"last alias truncated", with_body(0, valid_body.substr(0, valid_body.size() - 1))},
        {"trailing byte", with_body(0, valid_body + "x")},
    };
    for (const auto &[name, frame] : cases)
        EXPECT_FALSE(decode_response(frame, decoded)) << name;
}

TEST(protocol_codec, fields_over_their_length_field_are_not_encoded)
{
    // 70000 exceeds 65535, the most a 2-byte alias length holds, so both encoders must refuse and
    // leave out as it was.
    const std::string long_alias(70000, 'a');
    std::string out = "kept";
    EXPECT_FALSE(encode_request({operation::get, 0, long_alias, "", ""}, out));
    EXPECT_FALSE(encode_response({status::success, 0, "", {long_alias}}, out));
    EXPECT_EQ(out, "kept");
}

// The frame that a gather write of frame sends: the fields with each content
// at its place.
std::string joined(const frame_pieces &pieces)
{
    std::string bytes;
    for (std::size_t i = 0; i < pieces.count; ++i) {
        // pieces_of must leave out empty pieces.
        EXPECT_FALSE(pieces.piece[i].empty());
        bytes.append(pieces.piece[i]);
    }
    return bytes;
}

std::string joined(const gathered_frame &frame) { return joined(pieces_of(frame)); }

TEST(protocol_codec, gathered_frames_are_the_whole_frames_without_copied_contents)
{
    const std::string data = every_byte_value(), comparand = "\0z"s;
    // Both contents, data only, comparand only and neither: every combination of used gaps.
    const request requests[] = {
        {operation::compare_and_swap, 9, "ab", data, comparand, 0x01020304},
        {operation::put, 0, "a", data, {}},
        {operation::remove_if, 0, "a", {}, comparand},
        {operation::get, 0, "a", {}, {}},
    };
    for (const request &message : requests) {
        std::string whole;
        gathered_frame frame;
        // The stale fields show that encoding replaces them rather than appending to them.
        frame.fields = "left over";
        ASSERT_TRUE(encode_request(message, whole));
        ASSERT_TRUE(encode_request(message, frame));
        EXPECT_EQ(joined(frame), whole) << static_cast<int>(message.op);
        // Only the contents are missing from fields.
        EXPECT_EQ(frame.fields.size(), whole.size() - message.data.size() - message.comparand.size());
        // The pointers are the same, so the contents are viewed in place, not copied.
        EXPECT_EQ(frame.gaps[0].content.data(), message.data.data());
        EXPECT_EQ(frame.gaps[1].content.data(), message.comparand.data());
    }
    const response responses[] = {
        {status::success, 0, data, {}, 0x01020304},
        {status::not_found, 7, {}, {"a", ""}},
    };
    for (const response &message : responses) {
        std::string whole;
        gathered_frame frame;
        ASSERT_TRUE(encode_response(message, whole));
        ASSERT_TRUE(encode_response(message, frame));
        EXPECT_EQ(joined(frame), whole);
        EXPECT_EQ(frame.gaps[0].content.data(), message.content.data());
        // A response has one content, so the second gap stays unused.
        EXPECT_TRUE(frame.gaps[1].content.empty());
    }
    gathered_frame refused;
    // An alias too long for its length field is refused by the gathered encoder as well.
    EXPECT_FALSE(encode_request({operation::get, 0, std::string(70000, 'a'), "", ""}, refused));
}

TEST(protocol_codec, drop_sent_leaves_what_a_partial_gather_write_did_not_take)
{
    gathered_frame frame;
    // pieces_of yields four pieces here: fields, the data, the comparand's length, and the
    // comparand, because nothing in fields follows the comparand.
    ASSERT_TRUE(encode_request({operation::compare_and_swap, 0, "ab", "data", "cmp"}, frame));
    const std::string whole = joined(frame);
    // Every count, from nothing sent to all sent, so each piece boundary and each cut inside a
    // piece is tried.
    for (std::size_t sent = 0; sent <= whole.size(); ++sent) {
        frame_pieces pieces = pieces_of(frame);
        drop_sent(pieces, sent);
        EXPECT_EQ(joined(pieces), whole.substr(sent)) << sent;
    }
}

TEST(protocol_codec, a_response_in_three_pieces_decodes_as_the_whole_frame)
{
    std::string frame;
    ASSERT_TRUE(encode_response({status::success, 3, "content", {"a"}, 0xa1b2c3d4}, frame));
    std::size_t size = 0;
    // One byte short of response_content_offset, so there is no content length yet.
    EXPECT_FALSE(response_content_size(frame.substr(0, response_content_offset - 1), size));
    ASSERT_TRUE(response_content_size(frame.substr(0, response_content_offset), size));
    // 7 is the size of "content".
    EXPECT_EQ(size, 7u);
    const std::string_view whole(frame);
    // head ends with the content length, and tail holds the alias count and the alias.
    const std::string_view head = whole.substr(0, response_content_offset), content = whole.substr(head.size(), 7),
                           tail = whole.substr(head.size() + 7);
    response decoded;
    ASSERT_TRUE(decode_response(head, content, tail, decoded));
    EXPECT_EQ(decoded.code, status::success);
    EXPECT_EQ(decoded.number, 3u);
    EXPECT_EQ(decoded.id, 0xa1b2c3d4u);
    // The decoded content points into the piece it came from.
    EXPECT_EQ(decoded.content.data(), content.data());
    ASSERT_EQ(decoded.aliases.size(), 1u);
    EXPECT_EQ(decoded.aliases[0], "a");
    const std::string longer_tail = std::string(tail) + "x";
    // A head cut short fails the head size check, and a content shorter than its length fails the
    // length comparison. A longer or shorter tail makes the three sizes disagree with the header's
    // frame_size.
    const struct {
        const char *name;
        std::string_view head, content, tail;
    } broken[] = {
        {"head cut short", head.substr(1), content, tail},
        {"content shorter than its length", head, content.substr(1), tail},
        {"tail longer than the frame", head, content, longer_tail},
        {"tail cut short", head, content, tail.substr(1)},
    };
    for (const auto &each : broken)
        EXPECT_FALSE(decode_response(each.head, each.content, each.tail, decoded)) << each.name;
}

} // namespace
} // namespace vlm::protocol
