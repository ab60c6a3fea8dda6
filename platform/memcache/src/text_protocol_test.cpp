/*
 * Checks the text protocol functions against fixed bytes, with no server involved. The request
 * writers and valid_key are compared with exact strings. The replies test runs a table of received
 * bytes through parse, always with key "k" and a 10-byte value limit, checking outcome, size and
 * value or detail. The last test feeds one reply through parse a byte at a time.
 */
#include "text_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace protocol = memcache::detail::text_protocol;
using protocol::command;
using protocol::outcome;

TEST(memcache_text_protocol, request_lines)
{
    // Starting non-empty shows each writer replaces out rather than appending to it.
    std::string out = "left over";
    protocol::storage_line(out, "add", "k", 0, 0, 1);
    EXPECT_EQ(out, "add k 0 0 1\r\n");
    // The largest 32-bit flags, 4294967295, come out in full.
    protocol::storage_line(out, "replace", "key-17", 4294967295u, 3600, 1048576);
    EXPECT_EQ(out, "replace key-17 4294967295 3600 1048576\r\n");
    protocol::get_line(out, "k");
    EXPECT_EQ(out, "get k\r\n");
    protocol::delete_line(out, "k", 0);
    EXPECT_EQ(out, "delete k\r\n");
    protocol::delete_line(out, "k", 5);
    EXPECT_EQ(out, "delete k 5\r\n");
}

TEST(memcache_text_protocol, keys_the_protocol_can_carry)
{
    // Bytes above 0x7f are allowed, since valid_key only refuses bytes up to a space and 0x7f; 250
    // bytes is the longest key.
    const std::string good[] = {"k", std::string(250, 'k'), "caf\xc3\xa9", "~!{}"};
    for (const std::string &key : good)
        EXPECT_TRUE(protocol::valid_key(key)) << key;
    // One key each for empty, 251 bytes, a space, a line end, a NUL, a tab and 0x7f.
    const std::string bad[] = {"", std::string(251, 'k'), "a b", "k\r\n", std::string("k\0", 2), "tab\t", "del\x7f"};
    for (const std::string &key : bad)
        EXPECT_FALSE(protocol::valid_key(key)) << protocol::escaped(key);
}

struct reply_case {
    command kind;
    std::string received;
    outcome result;
    std::size_t size;  // of the whole reply, when complete
    // One field serves both: compared with the value for success, with the detail for any other
    // outcome.
    std::string value; // get's value, or the detail otherwise
};

// Every reply read from the bytes received so far, complete or not, with a
// limit of 10 bytes on a get's value.
TEST(memcache_text_protocol, replies)
{
    // One byte more than longest_line; 8192 bytes without a line end stay incomplete.
    const std::string long_line(8193, 'x');
    // Sizes are worked as line, line end, data, line end, END and line end: "VALUE k 0
    // 5\r\nEND\r\n\r\nEND\r\n" is 11 + 2 + 5 + 2 + 3 + 2 = 25, with the data "END\r\n" taken by
    // count. A second END after a complete reply is left out of its size. 18446744073709551614
    // parses but exceeds the limit, while 18446744073709551616 overflows 64 bits and "-1" has a
    // sign, so both are unexpected replies.
    const reply_case cases[] = {
        {command::store, "STORED\r\n", outcome::success, 8, ""},
        {command::store, "STORED\r", outcome::incomplete, 0, ""},
        {command::store, "", outcome::incomplete, 0, ""},
        {command::store, "NOT_STORED\r\n", outcome::not_stored, 12, ""},
        {command::store, "EXISTS\r\n", outcome::not_stored, 8, ""},
        {command::store, "NOT_FOUND\r\n", outcome::not_stored, 11, ""},
        {command::store, "SERVER_ERROR object too large for cache\r\n", outcome::too_large, 41,
         "object too large for cache"},
        {command::store, "SERVER_ERROR out of memory storing object\r\n", outcome::server_error, 43,
         "out of memory storing object"},
        {command::store, "CLIENT_ERROR bad data chunk\r\n", outcome::client_error, 29, "bad data chunk"},
        {command::store, "CLIENT_ERROR\r\n", outcome::client_error, 14, ""},
        // Replies to other commands: no storage reply, whatever they hold.
        {command::store, "END\r\n", outcome::invalid, 0, "unexpected reply to a storage command: \"END\""},
        {command::store, "VALUE k 0 1\r\nv\r\nEND\r\n", outcome::invalid, 0,
         "unexpected reply to a storage command: \"VALUE k 0 1\""},
        {command::store, "DELETED\r\n", outcome::invalid, 0, "unexpected reply to a storage command: \"DELETED\""},
        {command::store, "42\r\n", outcome::invalid, 0, "unexpected reply to a storage command: \"42\""},
        {command::store, "ERROR\r\n", outcome::invalid, 0, "unexpected reply to a storage command: \"ERROR\""},
        {command::store, "STORED \r\n", outcome::invalid, 0, "unexpected reply to a storage command: \"STORED \""},
        {command::store, long_line, outcome::invalid, 0, "a reply line longer than 8192 bytes"},
        {command::store, long_line + "\r\n", outcome::invalid, 0, "a reply line longer than 8192 bytes"},
        {command::store, std::string(8192, 'x'), outcome::incomplete, 0, ""},
        {command::remove, "DELETED\r\n", outcome::success, 9, ""},
        {command::remove, "NOT_FOUND\r\n", outcome::absent, 11, ""},
        {command::remove, "STORED\r\n", outcome::invalid, 0, "unexpected reply to delete: \"STORED\""},
        {command::get, "END\r\n", outcome::absent, 5, ""},
        {command::get, "EN", outcome::incomplete, 0, ""},
        {command::get, "VALUE k 0 1\r\nv\r\nEND\r\n", outcome::success, 21, "v"},
        {command::get, "VALUE k 7 0\r\n\r\nEND\r\n", outcome::success, 20, ""},
        {command::get, "VALUE k 0 10 99\r\n0123456789\r\nEND\r\n", outcome::success, 34, "0123456789"},
        {command::get, "VALUE k 0 5\r\nEND\r\n\r\nEND\r\n", outcome::success, 25, "END\r\n"},
        {command::get, std::string("VALUE k 0 2\r\n\0\n\r\nEND\r\n", 22), outcome::success, 22, std::string("\0\n", 2)},
        {command::get, "VALUE k 0 1\r\n", outcome::incomplete, 0, ""},
        {command::get, "VALUE k 0 1\r\nv\r\nEN", outcome::incomplete, 0, ""},
        {command::get, "VALUE k 0 1\r\nv\r\nEND\r\nEND\r\n", outcome::success, 21, "v"},
        {command::get, "VALUE k 0 11\r\n", outcome::invalid, 0,
         "a value of 11 bytes announced, more than the 10 expected"},
        {command::get, "VALUE k 0 1572864000\r\nxxx", outcome::invalid, 0,
         "a value of 1572864000 bytes announced, more than the 10 expected"},
        {command::get, "VALUE k 0 18446744073709551614\r\nv\r\nEND\r\n", outcome::invalid, 0,
         "a value of 18446744073709551614 bytes announced, more than the 10 expected"},
        {command::get, "VALUE k 0 18446744073709551616\r\n", outcome::invalid, 0,
         "unexpected reply to get: \"VALUE k 0 18446744073709551616\""},
        {command::get, "VALUE k 0 -1\r\n", outcome::invalid, 0, "unexpected reply to get: \"VALUE k 0 -1\""},
        {command::get, "VALUE k 4294967296 1\r\nv\r\nEND\r\n", outcome::invalid, 0,
         "unexpected reply to get: \"VALUE k 4294967296 1\""},
        {command::get, "VALUE k 0\r\n", outcome::invalid, 0, "unexpected reply to get: \"VALUE k 0\""},
        {command::get, "VALUE other 0 1\r\nv\r\nEND\r\n", outcome::invalid, 0,
         "a value for another key: \"VALUE other 0 1\""},
        {command::get, "VALUE k 0 1\r\nvv\r\nEND\r\n", outcome::invalid, 0,
         "a value of 1 bytes not followed by a line end"},
        {command::get, "VALUE k 0 1\r\nv\r\nVALUE k 0 1\r\n", outcome::invalid, 0,
         "unexpected reply to get after its value: \"VALUE k 0 1\""},
        {command::get, "VALUE k 0 1\r\nv\r\n" + long_line, outcome::invalid, 0, "a reply line longer than 8192 bytes"},
        {command::get, "SERVER_ERROR out of memory\r\n", outcome::server_error, 28, "out of memory"},
        {command::get, "SERVER_ERROR object too large for cache\r\n", outcome::server_error, 41,
         "object too large for cache"},
        {command::get, "CLIENT_ERROR bad command line format\r\n", outcome::client_error, 38,
         "bad command line format"},
        {command::get, "STORED\r\n", outcome::invalid, 0, "unexpected reply to get: \"STORED\""},
        // What the server said is shown escaped, and shortened.
        {command::get, std::string("\x01\xff\"\\\t\0x\r\n", 9), outcome::invalid, 0,
         "unexpected reply to get: \"\\x01\\xff\\\"\\\\\\t\\x00x\""},
        {command::get, std::string(150, 'g') + "\r\n", outcome::invalid, 0,
         "unexpected reply to get: \"" + std::string(100, 'g') + "...\""},
        {command::store, "CLIENT_ERROR \x1b[31mred\r\n", outcome::client_error, 23, "\\x1b[31mred"},
    };
    for (const reply_case &c : cases) {
        // Each failure names the case it came from by its escaped bytes.
        SCOPED_TRACE(protocol::escaped(c.received));
        const protocol::reply r = protocol::parse(c.kind, c.received, "k", 10);
        // Compared as ints, so a mismatch prints the outcomes as numbers.
        EXPECT_EQ(static_cast<int>(r.result), static_cast<int>(c.result));
        // Invalid and incomplete replies carry no size or value to check; the details of invalid
        // ones are checked in the next loop.
        if (r.result == outcome::invalid || r.result == outcome::incomplete)
            continue;
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.result == outcome::success ? std::string(r.value) : r.detail, c.value);
    }
    for (const reply_case &c : cases) {
        if (c.result == outcome::invalid) {
            // For invalid cases the table's value field holds the expected message, including the
            // escaped and shortened line.
            EXPECT_EQ(protocol::parse(c.kind, c.received, "k", 10).detail, c.value) << protocol::escaped(c.received);
        }
    }
}

// A reply read as its bytes arrive, one at a time: incomplete until the
// last, then the same as whole.
TEST(memcache_text_protocol, a_reply_in_pieces)
{
    // The data "END\r\n" looks like the end of a reply, so a parser that scanned for END instead
    // of counting bytes would stop early.
    const std::string whole = "VALUE k 0 5\r\nEND\r\n\r\nEND\r\n";
    // Every prefix from 0 to 24 bytes is incomplete, including the 18 bytes that end in "END\r\n"
    // before the data is whole.
    for (std::size_t have = 0; have < whole.size(); ++have)
        EXPECT_EQ(protocol::parse(command::get, whole.substr(0, have), "k", 10).result, outcome::incomplete) << have;
    EXPECT_EQ(protocol::parse(command::get, whole, "k", 10).value, "END\r\n");
}

} // namespace
