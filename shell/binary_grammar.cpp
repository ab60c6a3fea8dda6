// A hand-written recursive-descent parser over raw bytes. Every rule either
// matches and moves the position, or fails and leaves the position where it
// was, so the command rules can all be tried from the same place. Once a
// keyword has matched, a missing argument or a missing end of line is a hard
// error: it is thrown as an expectation failure, reported by the error handler
// and no later command is tried.
#include "binary_grammar.hpp"

#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vlm::sh {
namespace {

using iterator = const unsigned char *;

// ASCII character classes: the bytes 0x80 to 0xFF belong to none of them.
bool is_whitespace(unsigned char byte) { return byte == 0x20 || (byte >= 0x09 && byte <= 0x0d); }
bool is_blank(unsigned char byte) { return byte == 0x20 || byte == 0x09; }
bool is_printable(unsigned char byte) { return byte >= 0x21 && byte <= 0x7e; }
bool is_ascii(unsigned char byte) { return byte <= 0x7f; }
bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }
bool is_host_byte(unsigned char byte) { return is_ascii(byte) && byte != ':'; }

using byte_class = bool (*)(unsigned char);

std::string text_of(vlm::slice bytes) { return std::string(reinterpret_cast<const char *>(bytes.begin), bytes.size()); }

// A rule's name as the error line prints it.
std::string enclosed(const char *name) { return std::string("<") + name + ">"; }

// An argument group prints "<expect>" and then its members.
std::string group(std::initializer_list<const std::string *> members)
{
    std::string description = enclosed("expect");
    for (const std::string *member : members)
        description += *member;
    return description;
}

} // namespace

// Writes the error line for a missing expected item. Only the description is
// printed, not where the item was missing.
struct error_handler {
    void operator()(const std::string &description, iterator /*position*/, iterator /*end*/) const
    {
        std::cerr << "parse error, expecting: " << description << std::endl;
    }
};

class binary_grammar {
public:
    binary_grammar();
    binary_grammar(const binary_grammar &) = delete;
    binary_grammar &operator=(const binary_grammar &) = delete;

    bool parse(vlm::slice line, command_variant &result) const;

private:
    // Where a rule starts, and the end of the line.
    struct cursor {
        iterator position;
        iterator end;

        bool at_end() const { return position == end; }
    };

    // A missing expected item.
    struct expectation_failure {
        const std::string &description;
        iterator position;
    };

    using command_body = void (binary_grammar::*)(cursor &, command_variant &) const;

    // A keyword, matched as a plain prefix, and what follows it.
    struct command_rule {
        std::string keyword;
        command_body body;
    };

    static void expect(bool matched, const std::string &description, const cursor &at)
    {
        if (!matched)
            throw expectation_failure{description, at.position};
    }

    // Argument rules.
    static void spaces(cursor &at);
    static bool host(cursor &at, std::string &text);
    static bool endpoint(cursor &at, sh::endpoint &node);
    static bool alias(cursor &at, vlm::slice &word);
    bool content(cursor &at, vlm::slice &bytes) const;
    static bool timestamp(cursor &at, std::uint64_t &value);

    // Command rules, by the shape of their arguments.
    template <typename Command>
    void without_arguments(cursor &at, command_variant &result) const;
    template <typename Command>
    void with_alias(cursor &at, command_variant &result) const;
    template <typename Command>
    void with_alias_content(cursor &at, command_variant &result) const;
    void with_alias_alias_content(cursor &at, command_variant &result) const;
    template <typename Command>
    void with_alias_timestamp(cursor &at, command_variant &result) const;
    template <typename Command>
    void with_endpoint(cursor &at, command_variant &result) const;
    void with_endpoint_alias(cursor &at, command_variant &result) const;

    // One or more separator bytes, skipped, then one or more word bytes, as
    // many as there are; word receives the word bytes.
    static bool separated_word(cursor &at, byte_class separator, byte_class word_byte, vlm::slice &word);

    const command_rule *find_keyword(const cursor &at) const;

    const std::string alias_name_ = enclosed("alias");
    const std::string content_name_ = enclosed("content");
    const std::string timestamp_name_ = enclosed("timestamp");
    const std::string endpoint_name_ = enclosed("endpoint");
    const std::string end_of_line_name_ = enclosed("eoi");
    const std::string content_bytes_name_ = enclosed("native-endian binary");
    const std::string alias_content_group_ = group({&alias_name_, &content_name_});
    const std::string alias_alias_content_group_ = group({&alias_name_, &alias_name_, &content_name_});
    const std::string alias_timestamp_group_ = group({&alias_name_, &timestamp_name_});
    const std::string endpoint_alias_group_ = group({&endpoint_name_, &alias_name_});

    // In order of trial: a keyword that is a prefix of another comes after it.
    const std::vector<command_rule> commands_;
};

namespace {

// One or more decimal digits, leading zeros skipped; a value that does not
// fit fails.
template <typename Unsigned>
bool number(iterator &position, iterator end, Unsigned &value)
{
    iterator at = position;
    if (at == end || !is_digit(*at))
        return false;
    Unsigned parsed = 0;
    for (; at != end && is_digit(*at); ++at) {
        const auto digit = static_cast<Unsigned>(*at - '0');
        if (parsed > (std::numeric_limits<Unsigned>::max() - digit) / 10)
            return false;
        parsed = static_cast<Unsigned>(parsed * 10 + digit);
    }
    position = at;
    value = parsed;
    return true;
}

} // namespace

binary_grammar::binary_grammar()
    : commands_{
          {"hop", &binary_grammar::without_arguments<command::hop>},
          {"get_update", &binary_grammar::with_alias_content<command::get_update>},
          {"cas", &binary_grammar::with_alias_alias_content},
          {"expires_at", &binary_grammar::with_alias_timestamp<command::expires_at>},
          {"expires_from_now", &binary_grammar::with_alias_timestamp<command::expires_from_now>},
          {"get_expiry", &binary_grammar::with_alias<command::get_expiry>},
          {"get", &binary_grammar::with_alias<command::get>},
          {"put", &binary_grammar::with_alias_content<command::put>},
          {"update", &binary_grammar::with_alias_content<command::update>},
          {"remove_all", &binary_grammar::without_arguments<command::remove_all>},
          {"prefix_get", &binary_grammar::with_alias<command::prefix_get>},
          {"remove_if", &binary_grammar::with_alias_content<command::remove_if>},
          {"remove", &binary_grammar::with_alias<command::remove>},
          {"exit", &binary_grammar::without_arguments<command::exit>},
          {"help", &binary_grammar::without_arguments<command::help>},
          {"version", &binary_grammar::without_arguments<command::version>},
          {"stop_node", &binary_grammar::with_endpoint_alias},
          {"node_config", &binary_grammar::with_endpoint<command::node_config>},
          {"node_status", &binary_grammar::with_endpoint<command::node_status>},
          {"node_topology", &binary_grammar::with_endpoint<command::node_topology>},
      }
{}

bool binary_grammar::parse(vlm::slice line, command_variant &result) const
{
    cursor at{line.begin, line.end};
    spaces(at);
    const command_rule *rule = find_keyword(at);
    if (rule == nullptr)
        return false;
    at.position += rule->keyword.size();
    try {
        (this->*rule->body)(at, result);
        expect(at.at_end(), end_of_line_name_, at);
    } catch (const expectation_failure &failure) {
        error_handler{}(failure.description, failure.position, at.end);
        return false;
    }
    return true;
}

const binary_grammar::command_rule *binary_grammar::find_keyword(const cursor &at) const
{
    const auto left = static_cast<std::size_t>(at.end - at.position);
    for (const command_rule &rule : commands_) {
        if (rule.keyword.size() <= left && std::memcmp(at.position, rule.keyword.data(), rule.keyword.size()) == 0)
            return &rule;
    }
    return nullptr;
}

bool binary_grammar::separated_word(cursor &at, byte_class separator, byte_class word_byte, vlm::slice &word)
{
    iterator position = at.position;
    while (position != at.end && separator(*position))
        ++position;
    if (position == at.position)
        return false;
    const iterator first = position;
    while (position != at.end && word_byte(*position))
        ++position;
    if (position == first)
        return false;
    word = {first, position};
    at.position = position;
    return true;
}

// Zero or more whitespace bytes; never fails.
void binary_grammar::spaces(cursor &at)
{
    while (!at.at_end() && is_whitespace(*at.position))
        ++at.position;
}

// One or more blanks, skipped, then one or more ASCII bytes other than ':',
// as many as there are: blanks and control bytes belong to the host.
bool binary_grammar::host(cursor &at, std::string &text)
{
    vlm::slice bytes;
    if (!separated_word(at, &is_blank, &is_host_byte, bytes))
        return false;
    text = text_of(bytes);
    return true;
}

// host ':' port, the port a number from 0 to 65535.
bool binary_grammar::endpoint(cursor &at, sh::endpoint &node)
{
    cursor after = at;
    sh::endpoint parsed;
    if (!host(after, parsed.host) || after.at_end() || *after.position != ':')
        return false;
    ++after.position;
    if (!number(after.position, after.end, parsed.port))
        return false;
    at = after;
    node = std::move(parsed);
    return true;
}

// One or more whitespace bytes, skipped, then one word of printable bytes.
bool binary_grammar::alias(cursor &at, vlm::slice &word)
{
    return separated_word(at, &is_whitespace, &is_printable, word);
}

// Exactly one whitespace byte, then every remaining byte of the line, of any
// value; once the separator has matched, at least one byte is expected.
bool binary_grammar::content(cursor &at, vlm::slice &bytes) const
{
    if (at.at_end() || !is_whitespace(*at.position))
        return false;
    cursor after{at.position + 1, at.end};
    expect(!after.at_end(), content_bytes_name_, after);
    bytes = {after.position, after.end};
    at.position = at.end;
    return true;
}

// Exactly one whitespace byte, then an unsigned 64-bit decimal number.
bool binary_grammar::timestamp(cursor &at, std::uint64_t &value)
{
    if (at.at_end() || !is_whitespace(*at.position))
        return false;
    iterator position = at.position + 1;
    if (!number(position, at.end, value))
        return false;
    at.position = position;
    return true;
}

// A command without arguments allows trailing whitespace.
template <typename Command>
void binary_grammar::without_arguments(cursor &at, command_variant &result) const
{
    result = Command{};
    spaces(at);
}

template <typename Command>
void binary_grammar::with_alias(cursor &at, command_variant &result) const
{
    vlm::slice word;
    expect(alias(at, word), alias_name_, at);
    result = Command{text_of(word)};
}

template <typename Command>
void binary_grammar::with_alias_content(cursor &at, command_variant &result) const
{
    vlm::slice word;
    vlm::slice bytes;
    expect(alias(at, word), alias_content_group_, at);
    expect(content(at, bytes), content_name_, at);
    result = Command{text_of(word), bytes};
}

void binary_grammar::with_alias_alias_content(cursor &at, command_variant &result) const
{
    vlm::slice word;
    vlm::slice new_value;
    vlm::slice comparand;
    expect(alias(at, word), alias_alias_content_group_, at);
    expect(alias(at, new_value), alias_name_, at);
    expect(content(at, comparand), content_name_, at);
    result = command::compare_and_swap{text_of(word), new_value, comparand};
}

template <typename Command>
void binary_grammar::with_alias_timestamp(cursor &at, command_variant &result) const
{
    vlm::slice word;
    std::uint64_t seconds = 0;
    expect(alias(at, word), alias_timestamp_group_, at);
    expect(timestamp(at, seconds), timestamp_name_, at);
    result = Command{text_of(word), seconds};
}

template <typename Command>
void binary_grammar::with_endpoint(cursor &at, command_variant &result) const
{
    sh::endpoint node;
    expect(endpoint(at, node), endpoint_name_, at);
    result = Command{std::move(node)};
}

void binary_grammar::with_endpoint_alias(cursor &at, command_variant &result) const
{
    sh::endpoint node;
    vlm::slice reason;
    expect(endpoint(at, node), endpoint_alias_group_, at);
    expect(alias(at, reason), alias_name_, at);
    result = command::stop_node{std::move(node), text_of(reason)};
}

namespace {

void delete_interpreter(void *grammar) { delete static_cast<binary_grammar *>(grammar); }

} // namespace

std::shared_ptr<void> create_interpreter()
{
    // The shared pointer's constructor deletes the grammar if its own
    // allocation fails.
    return std::shared_ptr<void>(new binary_grammar, &delete_interpreter);
}

bool interpret_command(const std::shared_ptr<void> &interpreter, vlm::slice line, command_variant &result)
{
    return static_cast<const binary_grammar *>(interpreter.get())->parse(line, result);
}

} // namespace vlm::sh
