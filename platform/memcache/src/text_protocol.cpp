/*
 * Builds memcached text-protocol request lines into a caller's string and reads one reply out of
 * the bytes received so far. parse finds the first line with find_line and handles the
 * CLIENT_ERROR and SERVER_ERROR lines that any command may get. It then matches the command's own
 * replies, handing a get's VALUE line to parse_value, which needs the data block and a closing END
 * line before it reports success. A successful get's value points into received, so those bytes
 * must outlive the reply.
 */
#include "text_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace memcache::detail::text_protocol {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::size_t longest_key = 250;
// escaped shows at most this many input bytes.
constexpr std::size_t shown_bytes = 100;

void append_number(std::string &out, std::uint64_t number)
{
    // 20 characters hold the largest 64-bit number, 18446744073709551615, so to_chars always has
    // room.
    char digits[20];
    const auto [stop, error] = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, stop);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The words of a line, split at single spaces, as the server writes them.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    // at <= size lets an empty line, or one ending in a space, still give a final empty word; two
    // spaces in a row give an empty word between them, which parse_number then refuses.
    for (std::size_t at = 0; at <= line.size();) {
        // A missing space is clamped to the line's size, so the last word ends at the line's end.
        const std::size_t space = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

// A decimal number that fits in 64 bits, or false.
bool parse_number(std::string_view text, std::uint64_t &number)
{
    const char *end = text.data() + text.size();
    // from_chars refuses a sign and reports out of range past 64 bits; stop == end refuses
    // trailing bytes such as "1x".
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return !text.empty() && error == std::errc() && stop == end;
}

const char *name_of(command kind)
{
    switch (kind) {
    case command::store:
        return "a storage command";
    case command::remove:
        return "delete";
    case command::get:
        return "get";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

reply invalid(std::string detail) { return {outcome::invalid, 0, {}, std::move(detail)}; }

reply unexpected(command kind, std::string_view line)
{
    return invalid(std::string("unexpected reply to ") + name_of(kind) + ": \"" + escaped(line) + "\"");
}

// The line that starts at received, or incomplete, or invalid when it runs
// past longest_line. Its length goes to size, without the line end.
reply find_line(std::string_view received, std::size_t &size)
{
    size = received.find(line_end);
    // Without a line end, more than longest_line bytes is already too long; exactly longest_line
    // bytes stays incomplete, since the line end may still follow.
    if ((size == std::string_view::npos && received.size() > longest_line) ||
        (size != std::string_view::npos && size > longest_line))
        return invalid("a reply line longer than " + std::to_string(longest_line) + " bytes");
    // Success here only means a whole line is present; the caller reads it.
    return {size == std::string_view::npos ? outcome::incomplete : outcome::success, 0, {}, {}};
}

// A get's reply that starts with its VALUE line (line_size bytes before the
// line end): the data, its line end, then END.
reply parse_value(std::string_view received, std::size_t line_size, std::string_view key, std::size_t most)
{
    const std::string_view line = received.substr(0, line_size);
    const std::vector<std::string_view> words = words_of(line);
    std::uint64_t flags = 0, size = 0;
    // Four words are VALUE, key, flags and size; a fifth (a CAS number) is accepted but not read.
    // Flags must fit 32 bits.
    if ((words.size() != 4 && words.size() != 5) || !parse_number(words[2], flags) || flags > UINT32_MAX ||
        !parse_number(words[3], size))
        return unexpected(command::get, line);
    if (words[1] != key)
        return invalid("a value for another key: \"" + escaped(line) + "\"");
    // Checked before any data is awaited, so an announced 1572864000-byte value fails at once
    // instead of being buffered.
    if (size > most)
        return invalid("a value of " + std::to_string(size) + " bytes announced, more than the " +
                       std::to_string(most) + " expected");
    // Example "VALUE k 0 1\r\nv\r\nEND\r\n": line_size 11, data_at 13, end_at 16.
    const std::size_t data_at = line_size + line_end.size();
    const std::size_t end_at = data_at + size + line_end.size();
    // The default reply, incomplete.
    if (received.size() < end_at)
        return {};
    // The data is counted, not scanned, so it may itself hold "\r\n" or "END".
    if (received.substr(data_at + size, line_end.size()) != line_end)
        return invalid("a value of " + std::to_string(size) + " bytes not followed by a line end");
    std::size_t last_size = 0;
    // The END line gets the same length limit as the first line.
    reply last = find_line(received.substr(end_at), last_size);
    if (last.result != outcome::success)
        return last;
    if (received.substr(end_at, last_size) != "END")
        return invalid("unexpected reply to get after its value: \"" + escaped(received.substr(end_at, last_size)) +
                       "\"");
    // Size runs through END's line end: 16 + 3 + 2 = 21. Bytes after it are left for the next
    // reply.
    return {outcome::success, end_at + last_size + line_end.size(), received.substr(data_at, size), {}};
}

} // namespace

bool valid_key(std::string_view key)
{
    if (key.empty() || key.size() > longest_key)
        return false;
    for (const char c : key)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

void storage_line(std::string &out, std::string_view verb, std::string_view key, std::uint32_t flags,
                  std::time_t expiry, std::size_t size)
{
    // assign drops whatever out held before, so a buffer can be reused.
    out.assign(verb);
    out += ' ';
    out += key;
    out += ' ';
    append_number(out, flags);
    out += ' ';
    append_number(out, static_cast<std::uint64_t>(expiry));
    out += ' ';
    append_number(out, size);
    out += line_end;
}

void get_line(std::string &out, std::string_view key)
{
    out.assign("get ");
    out += key;
    out += line_end;
}

void delete_line(std::string &out, std::string_view key, std::time_t hold_time)
{
    out.assign("delete ");
    out += key;
    // A hold time of 0 is left off the line entirely.
    if (hold_time != 0) {
        out += ' ';
        append_number(out, static_cast<std::uint64_t>(hold_time));
    }
    out += line_end;
}

reply parse(command kind, std::string_view received, std::string_view key, std::size_t most)
{
    std::size_t line_size = 0;
    reply first = find_line(received, line_size);
    if (first.result != outcome::success)
        return first;
    const std::string_view line = received.substr(0, line_size);
    // The size of every one-line answer: the line and its line end.
    const std::size_t size = line_size + line_end.size();
    const auto answer = [&](outcome result, std::string detail = {}) {
        return reply{result, size, {}, std::move(detail)};
    };
    // 13 is the length of "CLIENT_ERROR " with its space; a bare "CLIENT_ERROR" is 12 bytes, so
    // min gives an empty detail. "CLIENT_ERRORX" matches neither test and ends as unexpected.
    if (line == "CLIENT_ERROR" || starts_with(line, "CLIENT_ERROR "))
        return answer(outcome::client_error, escaped(line.substr(std::min<std::size_t>(line.size(), 13))));
    if (line == "SERVER_ERROR" || starts_with(line, "SERVER_ERROR ")) {
        const std::string_view said = line.substr(std::min<std::size_t>(line.size(), 13));
        // Only a storage command gets too_large; the same text in reply to get stays server_error.
        const bool too_large = kind == command::store && said == "object too large for cache";
        return answer(too_large ? outcome::too_large : outcome::server_error, escaped(said));
    }
    switch (kind) {
    case command::store:
        if (line == "STORED")
            return answer(outcome::success);
        if (line == "NOT_STORED" || line == "EXISTS" || line == "NOT_FOUND")
            return answer(outcome::not_stored);
        break;
    case command::remove:
        if (line == "DELETED")
            return answer(outcome::success);
        if (line == "NOT_FOUND")
            return answer(outcome::absent);
        break;
    case command::get:
        if (line == "END")
            return answer(outcome::absent);
        if (starts_with(line, "VALUE "))
            return parse_value(received, line_size, key, most);
        break;
    }
    // Anything else, such as "ERROR" or "STORED " with a trailing space, is out of step with the
    // request.
    return unexpected(kind, line);
}

std::string escaped(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // The cut is made on input bytes before escaping, so the text may run past 100 characters.
    for (const char c : bytes.substr(0, shown_bytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"')
            text += {'\\', c};
        else if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (byte < 0x20 || byte >= 0x7f)
            text += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        else
            text += c;
    }
    if (bytes.size() > shown_bytes)
        text += "...";
    return text;
}

} // namespace memcache::detail::text_protocol
