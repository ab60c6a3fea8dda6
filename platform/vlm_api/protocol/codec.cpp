#include "codec.hpp"

#include <cstdint>
#include <limits>

namespace vlm::protocol {
namespace {

constexpr std::size_t length_size = 4;
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

void put_uint(std::string &out, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_field(std::string &out, std::string_view field, std::size_t length_bytes)
{
    put_uint(out, field.size(), length_bytes);
    out.append(field);
}

// Reads fields from a body front to back; any read past the end sets failed
// so that the caller checks once at the end.
class body_reader {
public:
    explicit body_reader(std::string_view body) : rest_(body) {}

    std::uint64_t number(std::size_t bytes)
    {
        if (rest_.size() < bytes) {
            failed_ = true;
            rest_ = {};
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = (value << 8) | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(bytes);
        return value;
    }

    std::string_view field(std::size_t length_bytes)
    {
        const std::uint64_t size = number(length_bytes);
        if (failed_ || rest_.size() < size) {
            failed_ = true;
            rest_ = {};
            return {};
        }
        const std::string_view value = rest_.substr(0, static_cast<std::size_t>(size));
        rest_.remove_prefix(static_cast<std::size_t>(size));
        return value;
    }

    std::size_t remaining() const { return rest_.size(); }
    // True when every read succeeded and nothing is left over.
    bool consumed_exactly() const { return !failed_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool failed_ = false;
};

// Writes the header with a placeholder length; finish_frame fills it in.
std::size_t start_frame(std::string &out, std::uint8_t kind)
{
    const std::size_t start = out.size();
    put_uint(out, 0, length_size);
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(kind));
    return start;
}

bool finish_frame(std::string &out, std::size_t start)
{
    const std::size_t length = out.size() - start - length_size;
    if (length > u32_max) {
        out.resize(start);
        return false;
    }
    for (std::size_t i = 0; i < length_size; ++i)
        out[start + i] = static_cast<char>((length >> (8 * (length_size - 1 - i))) & 0xff);
    return true;
}

// Splits a whole frame into its kind and body; false when the bytes are not
// exactly one frame of our version.
bool split_frame(std::string_view frame, std::uint8_t &kind, std::string_view &body)
{
    const frame_scan scan = scan_frame(frame, std::numeric_limits<std::size_t>::max());
    if (scan.state != frame_state::complete || scan.frame_size != frame.size())
        return false;
    kind = static_cast<std::uint8_t>(frame[length_size + 1]);
    body = frame.substr(header_size);
    return true;
}

bool known_status(std::uint8_t code)
{
    switch (static_cast<status>(code)) {
    case status::success:
    case status::not_found:
    case status::already_exists:
    case status::no_match:
    case status::invalid_argument:
    case status::entry_too_large:
        return true;
    }
    return false;
}

} // namespace

frame_scan scan_frame(std::string_view bytes, std::size_t max_frame_size)
{
    if (bytes.size() < header_size)
        return {frame_state::incomplete, 0};
    body_reader reader(bytes);
    const std::uint64_t length = reader.number(length_size);
    const std::uint64_t frame_size = length + length_size;
    if (length < header_size - length_size)
        return {frame_state::malformed, 0};
    if (frame_size > max_frame_size)
        return {frame_state::oversized, 0};
    if (static_cast<std::uint8_t>(bytes[length_size]) != version)
        return {frame_state::bad_version, 0};
    const auto size = static_cast<std::size_t>(frame_size);
    return {bytes.size() >= size ? frame_state::complete : frame_state::incomplete, size};
}

std::size_t max_request_frame(std::size_t max_entry_size)
{
    // header, number, alias with its length, two contents with their lengths
    return header_size + 8 + 2 + max_alias_length + 2 * (4 + max_entry_size);
}

bool encode_request(const request &message, std::string &out)
{
    if (message.alias.size() > u16_max || message.data.size() > u32_max || message.comparand.size() > u32_max)
        return false;
    // One allocation for the frame: a large content is copied once.
    out.reserve(out.size() + header_size + 8 + 2 + message.alias.size() + 4 + message.data.size() + 4 +
                message.comparand.size());
    const std::size_t start = start_frame(out, static_cast<std::uint8_t>(message.op));
    put_uint(out, message.number, 8);
    put_field(out, message.alias, 2);
    put_field(out, message.data, 4);
    put_field(out, message.comparand, 4);
    return finish_frame(out, start);
}

bool decode_request(std::string_view frame, request &message)
{
    std::uint8_t kind = 0;
    std::string_view body;
    if (!split_frame(frame, kind, body) || kind == 0 || kind > last_operation)
        return false;
    body_reader reader(body);
    message.op = static_cast<operation>(kind);
    message.number = reader.number(8);
    message.alias = reader.field(2);
    message.data = reader.field(4);
    message.comparand = reader.field(4);
    return reader.consumed_exactly();
}

bool encode_response(const response &message, std::string &out)
{
    if (message.content.size() > u32_max || message.aliases.size() > u32_max)
        return false;
    std::size_t size = header_size + 8 + 4 + message.content.size() + 4;
    for (const std::string_view alias : message.aliases) {
        if (alias.size() > u16_max)
            return false;
        size += 2 + alias.size();
    }
    out.reserve(out.size() + size);
    const std::size_t start = start_frame(out, static_cast<std::uint8_t>(message.code));
    put_uint(out, message.number, 8);
    put_field(out, message.content, 4);
    put_uint(out, message.aliases.size(), 4);
    for (const std::string_view alias : message.aliases)
        put_field(out, alias, 2);
    return finish_frame(out, start);
}

bool decode_response(std::string_view frame, response &message)
{
    std::uint8_t kind = 0;
    std::string_view body;
    if (!split_frame(frame, kind, body) || !known_status(kind))
        return false;
    body_reader reader(body);
    message.code = static_cast<status>(kind);
    message.number = reader.number(8);
    message.content = reader.field(4);
    const std::uint64_t count = reader.number(4);
    message.aliases.clear();
    // Each alias takes at least its two length bytes: a count beyond that is a lie.
    if (count > reader.remaining() / 2)
        return false;
    message.aliases.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        message.aliases.push_back(reader.field(2));
    return reader.consumed_exactly();
}

} // namespace vlm::protocol
