/*
 * Tests the message and info codec against hand-written bytes. put_of_ab and its exact frame
 * put_of_ab_bytes are the shared fixture: it is encoded byte for byte, decoded back, cut and
 * altered to check that decoding refuses each kind of bad frame, and scanned under different
 * payload limits. with_payload builds a fresh protocol header around an altered payload, so that
 * only the payload is at fault. The info tests check the text layout, the refusal of line breaks
 * and tabs, and the split at the first tab.
 */
#include "codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace citrusleaf::wire {
namespace {

using namespace std::string_literals;

// Twenty bytes, as digest_size requires. With its type byte the digest field holds 21 bytes, which
// is the 0x15 size in put_of_ab_bytes.
const std::string digest_bytes(20, '\x11');

message put_of_ab()
{
    message put;
    put.info2 = info2::write;
    put.transaction_ttl = 1000;
    put.fields = {
        {field_type::namespace_name, "test"}, {field_type::set_name, "bench"}, {field_type::digest, digest_bytes}};
    put.operations = {{operation_type::write, particle_type::blob, "d", "ab"}};
    return put;
}

// The payload size traced: a 22-byte header, then fields of 4+5, 4+6 and 4+21 bytes (44 in all,
// each size counting the type byte), then one operation of 4+7 bytes. 22+44+11 = 77 (0x4d), and
// the whole frame is 85 bytes. The operation's 7 counts op, particle, version, name size, "d" and
// "ab".
const std::string put_of_ab_bytes = "\x02\x03\x00\x00\x00\x00\x00\x4d"s // version 2, message, 77 bytes follow
                                    "\x16\x00\x01\x00\x00\x00"s         // header size 22, info1-3, unused, result
                                    "\x00\x00\x00\x00"s                 // generation
                                    "\x00\x00\x00\x00"s                 // record time-to-live
                                    "\x00\x00\x03\xe8"s                 // transaction time-out: 1000 ms
                                    "\x00\x03\x00\x01"s                 // 3 fields, 1 operation
                                    "\x00\x00\x00\x05\x00"s
                                    "test"
                                    "\x00\x00\x00\x06\x01"s
                                    "bench"
                                    "\x00\x00\x00\x15\x04"s +
                                    digest_bytes +
                                    "\x00\x00\x00\x07\x02\x04\x00\x01"s // 7 bytes: write, blob, version, name size
                                    "d"
                                    "ab";

TEST(wire_codec, message_bytes_are_written_out_in_order)
{
    // out starts non-empty to show that encode_message appends after what is there rather than
    // replacing it.
    std::string out = "kept";
    ASSERT_TRUE(encode_message(put_of_ab(), out));
    EXPECT_EQ(out, "kept" + put_of_ab_bytes);
}

TEST(wire_codec, message_round_trip_keeps_every_field_and_byte)
{
    std::string every_byte;
    // Every byte value from 0 to 255, zero and 0xff included, must come back unchanged.
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    message answer;
    answer.info1 = 0xa1;
    answer.info2 = 0xb2;
    answer.info3 = 0xc3;
    answer.result = 5;
    answer.generation = 0x01020304;
    answer.record_ttl = 0xfffffffe;
    answer.transaction_ttl = 7;
    const std::string key = "\x03k1"s;
    // The s suffix keeps the embedded zero byte; from a plain literal, null_data would be empty.
    const std::string null_data = "\0"s;
    // An empty set name gives a field of size 1, its type byte alone, which decoding accepts while
    // it refuses size 0.
    answer.fields = {{field_type::key, key}, {field_type::set_name, ""}};
    answer.operations = {{operation_type::read, particle_type::blob, "d", every_byte},
                         {operation_type::read, particle_type::string, "", ""},
                         {operation_type::read, particle_type::null, "fifteen-bytes..", null_data}};
    std::string frame;
    ASSERT_TRUE(encode_message(answer, frame));
    message decoded;
    // decoded's views point into frame, so frame must outlive every check below.
    ASSERT_TRUE(decode_message(frame, decoded));
    EXPECT_EQ(decoded.info1, 0xa1);
    EXPECT_EQ(decoded.info2, 0xb2);
    EXPECT_EQ(decoded.info3, 0xc3);
    EXPECT_EQ(decoded.result, 5);
    EXPECT_EQ(decoded.generation, 0x01020304u);
    EXPECT_EQ(decoded.record_ttl, 0xfffffffeu);
    EXPECT_EQ(decoded.transaction_ttl, 7u);
    ASSERT_EQ(decoded.fields.size(), 2u);
    EXPECT_EQ(decoded.fields[0].type, field_type::key);
    EXPECT_EQ(decoded.fields[0].data, "\x03k1"s);
    EXPECT_EQ(decoded.fields[1].data, "");
    ASSERT_EQ(decoded.operations.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(decoded.operations[i].op, operation_type::read);
        EXPECT_EQ(decoded.operations[i].particle, answer.operations[i].particle);
        EXPECT_EQ(decoded.operations[i].bin_name, answer.operations[i].bin_name);
        EXPECT_EQ(decoded.operations[i].data, answer.operations[i].data);
    }
}

TEST(wire_codec, encoding_refuses_what_its_length_fields_cannot_hold)
{
    message too_long_name = put_of_ab();
    // 256 does not fit the one-byte name size (at most 255), and 65536 fields do not fit the
    // 16-bit field count.
    const std::string name(256, 'n');
    too_long_name.operations[0].bin_name = name;
    message too_many_fields;
    too_many_fields.fields.resize(65536);
    for (const message &m : {too_long_name, too_many_fields}) {
        std::string out = "kept";
        EXPECT_FALSE(encode_message(m, out));
        // A refused message must leave nothing partly written after "kept".
        EXPECT_EQ(out, "kept");
    }
}

// The frame of put_of_ab with its payload size set to what the bytes hold.
std::string with_payload(std::string payload)
{
    // Version 2 and the message type, then the payload size as six big-endian bytes, shifting 40
    // down to 0; 77 gives 00 00 00 00 00 4d.
    std::string frame = "\x02\x03"s;
    for (int shift = 40; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    return frame + payload;
}

TEST(wire_codec, decoding_refuses_frames_whose_parts_do_not_fill_them_exactly)
{
    const std::string payload = put_of_ab_bytes.substr(protocol_header_size);
    std::string bad_header_size = payload;
    // The first payload byte is the message header size.
    bad_header_size[0] = 21;
    std::string field_past_end = payload;
    // Byte 22+3 is the low byte of the first field's 4-byte size: 0x50 = 80 runs past the frame,
    // and 0 cannot even hold the type byte.
    field_past_end[22 + 3] = '\x50';
    std::string empty_field_size = payload;
    empty_field_size[22 + 3] = 0;
    std::string name_past_operation = payload;
    // The last three bytes are "d", "ab", so the byte before them is the name size.
    name_past_operation[payload.size() - 3 - 1] = 9; // name size 9 in an operation of 7 bytes
    std::string too_many_operations = payload;
    // Bytes 20 and 21 of the header hold the operation count, so this claims 255 operations.
    too_many_operations[21] = '\xff';
    struct refused {
        const char *what;
        std::string frame;
    };
    const refused cases[] = {
        {"empty", ""},
        {"header only", put_of_ab_bytes.substr(0, 8)},
        {"cut in the message header", with_payload(payload.substr(0, 10))},
        {"cut in an operation", with_payload(payload.substr(0, payload.size() - 1))},
        {"a byte too many", with_payload(payload + "x")},
        {"size field larger than the bytes", put_of_ab_bytes.substr(0, put_of_ab_bytes.size() - 1)},
        {"header size not 22", with_payload(bad_header_size)},
        {"field past the end", with_payload(field_past_end)},
        {"field of size 0", with_payload(empty_field_size)},
        {"bin name past its operation", with_payload(name_past_operation)},
        {"more operations than bytes", with_payload(too_many_operations)},
        {"an info frame", "\x02\x01\x00\x00\x00\x00\x00\x00"s},
        {"version 1", "\x01" + put_of_ab_bytes.substr(1)},
    };
    for (const refused &c : cases) {
        message decoded;
        EXPECT_FALSE(decode_message(c.frame, decoded)) << c.what;
    }
}

// frame_size becomes known as soon as all 8 header bytes are there (85 = 8 + 77). It stays 0 for
// oversized and malformed frames. A limit of exactly 77 still passes, and the largest 48-bit size
// is refused against the default limit.
TEST(wire_codec, scan_finds_the_first_frame_and_its_state)
{
    struct scan_case {
        const char *what;
        std::string bytes;
        std::size_t max_payload;
        frame_state state;
        std::size_t frame_size;
    };
    const scan_case cases[] = {
        {"nothing yet", "", 1000, frame_state::incomplete, 0},
        {"part of the header", "\x02\x03\x00"s, 1000, frame_state::incomplete, 0},
        {"header, no payload yet", put_of_ab_bytes.substr(0, 8), 1000, frame_state::incomplete, 85},
        {"whole frame", put_of_ab_bytes, 1000, frame_state::complete, 85},
        {"whole frame and the next", put_of_ab_bytes + put_of_ab_bytes, 1000, frame_state::complete, 85},
        {"payload at the limit", put_of_ab_bytes, 77, frame_state::complete, 85},
        {"payload over the limit", put_of_ab_bytes, 76, frame_state::oversized, 0},
        {"largest size field", "\x02\x03\xff\xff\xff\xff\xff\xff"s, default_max_payload, frame_state::oversized, 0},
        {"version 1", "\x01\x03\x00\x00\x00\x00\x00\x00"s, 1000, frame_state::malformed, 0},
        {"compressed", "\x02\x04\x00\x00\x00\x00\x00\x00"s, 1000, frame_state::malformed, 0},
        {"unknown type", "\x02\x02\x00\x00\x00\x00\x00\x00"s, 1000, frame_state::malformed, 0},
        {"empty info frame", "\x02\x01\x00\x00\x00\x00\x00\x00"s, 1000, frame_state::complete, 8},
    };
    for (const scan_case &c : cases) {
        const frame_scan scan = scan_frame(c.bytes, c.max_payload);
        EXPECT_EQ(scan.state, c.state) << c.what;
        EXPECT_EQ(scan.frame_size, c.frame_size) << c.what;
    }
}

TEST(wire_codec, info_request_and_answer_bytes)
{
    std::string request;
    ASSERT_TRUE(encode_info_request({"node", "partition-generation"}, request));
    // 0x1a = 26: "node\n" is 5 bytes and "partition-generation\n" is 21.
    EXPECT_EQ(request, "\x02\x01\x00\x00\x00\x00\x00\x1a"s
                       "node\npartition-generation\n");
    std::string answer;
    ASSERT_TRUE(encode_info_answer({{"node", "BB9"}, {"peers-clear-std", "1,3000,[]"}}, answer));
    // 0x23 = 35: "node\tBB9\n" is 9 bytes and "peers-clear-std\t1,3000,[]\n" is 26.
    EXPECT_EQ(answer, "\x02\x01\x00\x00\x00\x00\x00\x23"s
                      "node\tBB9\npeers-clear-std\t1,3000,[]\n");
}

TEST(wire_codec, info_texts_cannot_smuggle_in_other_names)
{
    std::string out;
    EXPECT_FALSE(encode_info_request({"node\nbuild"}, out));
    EXPECT_FALSE(encode_info_request({"no\ttab"}, out));
    EXPECT_FALSE(encode_info_answer({{"node", "a\nbuild\tb"}}, out));
    // All three refusals together left out empty, so a failed info encoding appends nothing.
    EXPECT_EQ(out, "");
}

TEST(wire_codec, info_decoding_splits_lines_at_the_first_tab)
{
    // Five lines give four entries: the empty line yields none, "build" has no tab and gets an
    // empty value, "features" splits at its first tab only, and the last line counts without a
    // line break. with_payload writes the message type, so byte 1 is changed to info.
    std::string frame = with_payload("node\tBB9\n\nbuild\nfeatures\ta\tb\nlast\tno line end");
    frame[1] = static_cast<char>(frame_type::info);
    std::vector<info_entry> entries;
    ASSERT_TRUE(decode_info(frame, entries));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "node");
    EXPECT_EQ(entries[0].value, "BB9");
    EXPECT_EQ(entries[1].name, "build");
    EXPECT_EQ(entries[1].value, "");
    EXPECT_EQ(entries[2].value, "a\tb");
    EXPECT_EQ(entries[3].value, "no line end");
    ASSERT_NE(find_info(entries, "features"), nullptr);
    EXPECT_EQ(*find_info(entries, "features"), "a\tb");
    EXPECT_EQ(find_info(entries, "replicas"), nullptr);
    // A message frame is not an info frame and is refused.
    EXPECT_FALSE(decode_info(put_of_ab_bytes, entries));
}

} // namespace
} // namespace citrusleaf::wire
