// The command language as tables: accepted lines with the values they build,
// rejected lines with the error line they write.
#include "binary_grammar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace vlm::sh {
namespace {

using namespace std::string_literals;

// Writes a parsed value as text; contents are quoted, their bytes outside
// printable ASCII as \xNN. A content that does not point into the line fails
// the test: the parser must not copy contents.
class describer {
public:
    // Keeps the whole parsed line so that quoted can check that every content slice lies inside
    // it.
    explicit describer(vlm::slice line) : line_(line) {}

    std::string operator()(const command::version &) const { return "version"; }
    std::string operator()(const command::help &) const { return "help"; }
    std::string operator()(const command::exit &) const { return "exit"; }
    std::string operator()(const command::hop &) const { return "hop"; }
    std::string operator()(const command::remove_all &) const { return "remove_all"; }
    std::string operator()(const command::get &c) const { return "get(" + c.alias + ")"; }
    std::string operator()(const command::get_expiry &c) const { return "get_expiry(" + c.alias + ")"; }
    std::string operator()(const command::remove &c) const { return "remove(" + c.alias + ")"; }
    std::string operator()(const command::prefix_get &c) const { return "prefix_get(" + c.prefix + ")"; }
    // Contents go through quoted, so each content-carrying command also checks that its content
    // was not copied.
    std::string operator()(const command::put &c) const { return "put(" + c.alias + ", " + quoted(c.content) + ")"; }
    std::string operator()(const command::update &c) const
    {
        return "update(" + c.alias + ", " + quoted(c.content) + ")";
    }
    std::string operator()(const command::get_update &c) const
    {
        return "get_update(" + c.alias + ", " + quoted(c.content) + ")";
    }
    std::string operator()(const command::remove_if &c) const
    {
        return "remove_if(" + c.alias + ", " + quoted(c.content) + ")";
    }
    // The second word is the new value and the rest of the line the comparand, so "cas k v old
    // value" prints cas(k, "v", "old value").
    std::string operator()(const command::compare_and_swap &c) const
    {
        return "cas(" + c.alias + ", " + quoted(c.new_value) + ", " + quoted(c.comparand) + ")";
    }
    std::string operator()(const command::expires_at &c) const
    {
        // std::to_string prints the full unsigned 64-bit value, so the largest timestamp
        // 18446744073709551615 shows unchanged.
        return "expires_at(" + c.alias + ", " + std::to_string(c.expiry) + ")";
    }
    std::string operator()(const command::expires_from_now &c) const
    {
        return "expires_from_now(" + c.alias + ", " + std::to_string(c.delta) + ")";
    }
    std::string operator()(const command::node_config &c) const { return "node_config(" + node(c.node) + ")"; }
    std::string operator()(const command::node_status &c) const { return "node_status(" + node(c.node) + ")"; }
    std::string operator()(const command::node_topology &c) const { return "node_topology(" + node(c.node) + ")"; }
    std::string operator()(const command::stop_node &c) const
    {
        return "stop_node(" + node(c.node) + ", " + c.reason + ")";
    }

private:
    // Only bytes 0x20 to 0x7e are kept as they are; every other byte becomes four characters, so a
    // carriage return prints as \x0d; the five-byte buffer holds those four plus the terminator.
    static std::string escaped(const std::string &bytes)
    {
        std::string text;
        for (const unsigned char byte : bytes) {
            if (byte >= 0x20 && byte < 0x7f) {
                text += static_cast<char>(byte);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                text += hex;
            }
        }
        return text;
    }

    // A slice must start and end within the line and must not be reversed; the check records a
    // failure without stopping the test.
    std::string quoted(vlm::slice bytes) const
    {
        EXPECT_TRUE(bytes.begin >= line_.begin && bytes.end <= line_.end && bytes.begin <= bytes.end)
            << "a content was copied out of the line";
        return "\"" + escaped(std::string(reinterpret_cast<const char *>(bytes.begin), bytes.size())) + "\"";
    }

    // The host is quoted and escaped because blanks and control bytes belong to it: host n plus
    // byte 0x01 with port 65535 prints as "n\x01":65535.
    static std::string node(const endpoint &node)
    {
        return "\"" + escaped(node.host) + "\":" + std::to_string(node.port);
    }

    vlm::slice line_;
};

// One parse result, compared field by field; value stays empty for a rejected line.
struct outcome {
    bool accepted;
    std::string value;  // the value built, when accepted
    std::string errors; // what was written to standard error
};

class binary_grammar_test : public testing::Test {
protected:
    // Swaps std::cerr's buffer for a string stream around the call, so the error line the grammar
    // writes is captured instead of printed, then puts the old buffer back.
    outcome parse(const std::string &line)
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
        // The slice covers line.size() bytes, so embedded zero bytes built with the s suffix reach
        // the parser.
        const vlm::slice whole{bytes, bytes + line.size()};
        std::ostringstream errors;
        std::streambuf *const standard_error = std::cerr.rdbuf(errors.rdbuf());
        command_variant result;
        const bool accepted = interpret_command(interpreter_, whole, result);
        std::cerr.rdbuf(standard_error);
        // The describer runs only for an accepted line, since result is not to be used after a
        // rejection.
        return {accepted, accepted ? boost::apply_visitor(describer(whole), result) : "", errors.str()};
    }

    // gtest builds a new fixture for each test, so each test gets its own interpreter.
    std::shared_ptr<void> interpreter_ = create_interpreter();
};

struct accepted_line {
    std::string line;
    std::string value;
};

TEST_F(binary_grammar_test, accepted_lines_build_their_values)
{
    // Rows worth noting: a content takes exactly one separator, so "put a  b" keeps a leading
    // space; an alias may follow any whitespace, newline included; leading zeros never count
    // toward overflow, so the long expires_at row still gives the 64-bit maximum; a host keeps its
    // blanks, as in "a "; get_expiry is tried before get, so it is not read as get plus an alias.
    const accepted_line table[] = {
        {"get a", "get(a)"},
        {"  get a", "get(a)"},
        {"get\ta", "get(a)"},
        {"get \t\n\r\v\fa", "get(a)"},
        {"get_expiry a", "get_expiry(a)"},
        {"remove a", "remove(a)"},
        {"prefix_get user:", "prefix_get(user:)"},
        {"put a  b", "put(a, \" b\")"},
        {"put a b c ", "put(a, \"b c \")"},
        {"put a x\r\n\0y\n"s, "put(a, \"x\\x0d\\x0a\\x00y\\x0a\")"},
        {"put a \xc3\xa9\xff", "put(a, \"\\xc3\\xa9\\xff\")"},
        {"put\ta\nb", "put(a, \"b\")"},
        {"put a \n", "put(a, \"\\x0a\")"},
        {"update a b", "update(a, \"b\")"},
        {"get_update a b", "get_update(a, \"b\")"},
        {"remove_if a b", "remove_if(a, \"b\")"},
        {"cas k v old value", "cas(k, \"v\", \"old value\")"},
        {"cas k  v \x01", "cas(k, \"v\", \"\\x01\")"},
        {"expires_from_now k 0042", "expires_from_now(k, 42)"},
        {"expires_at k 18446744073709551615", "expires_at(k, 18446744073709551615)"},
        {"expires_at k 000000000000000000000018446744073709551615", "expires_at(k, 18446744073709551615)"},
        {"expires_at k\t0", "expires_at(k, 0)"},
        {"node_config  my host:0080", "node_config(\"my host\":80)"},
        {"node_config n:0", "node_config(\"n\":0)"},
        {"node_config a :80", "node_config(\"a \":80)"},
        {"node_config\tn\x01:65535", "node_config(\"n\\x01\":65535)"},
        {"node_status db1:2836", "node_status(\"db1\":2836)"},
        {"node_topology db1:2836", "node_topology(\"db1\":2836)"},
        {"stop_node db1:2836 maintenance", "stop_node(\"db1\":2836, maintenance)"},
        {"help   ", "help"},
        {"exit\n", "exit"},
        {"version", "version"},
        {"remove_all \t\r\n", "remove_all"},
        {"hop", "hop"},
    };
    // Each row checks acceptance, the built value and an empty error stream, with the expected
    // value attached as context when a check fails.
    for (const auto &row : table) {
        const outcome result = parse(row.line);
        EXPECT_TRUE(result.accepted) << row.value;
        EXPECT_EQ(result.value, row.value);
        EXPECT_EQ(result.errors, "") << row.value;
    }
}

struct rejected_line {
    std::string line;
    std::string expected; // the missing item's description
};

TEST_F(binary_grammar_test, a_missing_item_after_a_keyword_writes_one_error_line)
{
    // A group description appears only when the first argument after the keyword fails; once that
    // one matched, a later failure names just the missing item, as in "cas a" giving <alias>.
    const std::string group_alias_content = "<expect><alias><content>";
    // Keywords match as plain prefixes: "getx a" and "get_foo a" match get and then miss the
    // whitespace an alias needs, and "helpme" matches help and then misses the end. "expires_at a
    // 5" fails because a timestamp takes exactly one whitespace byte, node_config followed by a
    // newline because a host follows blanks only, and "stop_node n:99999 r" because a port above
    // 65535 makes the endpoint, the group's first item, missing.
    const rejected_line table[] = {
        {"get", "<alias>"},
        {"getx a", "<alias>"},
        {"get\x80 a", "<alias>"},
        {"get_foo a", "<alias>"},
        {"get_expiry", "<alias>"},
        {"remove", "<alias>"},
        {"prefix_get", "<alias>"},
        {"get a ", "<eoi>"},
        {"get a b", "<eoi>"},
        {"get a\x01", "<eoi>"},
        {"get a\xc3\xa9", "<eoi>"},
        {"helpme", "<eoi>"},
        {"exit now", "<eoi>"},
        {"versions", "<eoi>"},
        {"remove_allx", "<eoi>"},
        {"hopx", "<eoi>"},
        {"get_updatex a b", group_alias_content},
        {"put", group_alias_content},
        {"puts a b", group_alias_content},
        {"update", group_alias_content},
        {"remove_if", group_alias_content},
        {"put a", "<content>"},
        {"put a\x01"
         "b",
         "<content>"},
        {"put a\xc3\xa9 b", "<content>"},
        {"put a ", "<native-endian binary>"},
        {"update a\n", "<native-endian binary>"},
        {"cas", "<expect><alias><alias><content>"},
        {"cas a", "<alias>"},
        {"cas a b", "<content>"},
        {"cas a b ", "<native-endian binary>"},
        {"expires_at", "<expect><alias><timestamp>"},
        {"expires_from_now", "<expect><alias><timestamp>"},
        {"expires_at a", "<timestamp>"},
        {"expires_at a  5", "<timestamp>"},
        {"expires_at a -5", "<timestamp>"},
        {"expires_at a +5", "<timestamp>"},
        {"expires_at a 18446744073709551616", "<timestamp>"},
        {"expires_from_now a 99999999999999999999", "<timestamp>"},
        {"expires_at a 5x", "<eoi>"},
        {"node_config", "<endpoint>"},
        {"node_config n", "<endpoint>"},
        {"node_config n:65536", "<endpoint>"},
        {"node_config n: 80", "<endpoint>"},
        {"node_config ::1:2836", "<endpoint>"},
        {"node_config\nn:1", "<endpoint>"},
        {"node_config n\xc3\xa9:1", "<endpoint>"},
        {"node_status n:", "<endpoint>"},
        {"node_topology", "<endpoint>"},
        {"node_config n:1:2", "<eoi>"},
        {"stop_node", "<expect><endpoint><alias>"},
        {"stop_node n:99999 r", "<expect><endpoint><alias>"},
        {"stop_node n:1", "<alias>"},
        {"stop_node n:1 two words", "<eoi>"},
    };
    // Each rejection must write exactly one error line, its description followed by the newline
    // from std::endl.
    for (const auto &row : table) {
        const outcome result = parse(row.line);
        EXPECT_FALSE(result.accepted) << row.line;
        EXPECT_EQ(result.errors, "parse error, expecting: " + row.expected + "\n") << row.line;
    }
}

TEST_F(binary_grammar_test, a_line_without_a_keyword_is_rejected_quietly)
{
    // None of these has a keyword at its first non-whitespace byte: keywords are case sensitive,
    // "ge" is shorter than every keyword, and a zero or non-ASCII byte is not whitespace, so the
    // skip stops before get.
    const std::string table[] = {"", "   ", " \t\r\n\v\f", "GET a", "ge", "foo", "\x80get a", "\xc3\xa9", "\0get a"s};
    for (const auto &line : table) {
        const outcome result = parse(line);
        EXPECT_FALSE(result.accepted) << line;
        EXPECT_EQ(result.errors, "") << line;
    }
}

// The grammar keeps no state from one line to the next, so a rejected line does not affect the
// lines after it.
TEST_F(binary_grammar_test, one_interpreter_parses_many_lines)
{
    EXPECT_FALSE(parse("put a").accepted);
    EXPECT_EQ(parse("put a b").value, "put(a, \"b\")");
    EXPECT_EQ(parse("get a").value, "get(a)");
}

} // namespace
} // namespace vlm::sh
