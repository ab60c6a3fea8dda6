/*
 * Encodes and decodes big-endian frames. frame_writer appends a header with a zero length, then
 * the body fields, and finish patches in the length. body_reader walks a body with a failure flag
 * that sticks, so a decoder checks only once at the end. For gather writes, each content puts only
 * its length into fields, plus a gap that records where the content belongs and a view of it;
 * pieces_of interleaves the two, and drop_sent trims what a write took. scan_frame delimits frames
 * on a stream, and a response can be decoded from three pieces split around its content.
 */
#include "codec.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vlm::protocol {
namespace {

// Header layout: 4 length bytes, a version byte, a kind byte, then the 4-byte identifier at offset
// 6.
constexpr std::size_t length_size = 4;
constexpr std::size_t id_offset = length_size + 2;
constexpr std::size_t id_size = 4;
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

void put_uint(std::string &out, std::uint64_t value, std::size_t bytes)
{
    // Most significant byte first; bits above the given width are dropped. Example: 0x0102 over 2
    // bytes appends 0x01, then 0x02.
    for (std::size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void write_uint(char *at, std::uint64_t value, std::size_t bytes)
{
    // Same byte order as put_uint, but it overwrites bytes already in place; finish uses it to
    // patch the length.
    for (std::size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
}

// Writes one frame's fields after what out holds. Contents go inline, or,
// with gaps, are left out and noted where they belong.
class frame_writer {
public:
    frame_writer(std::string &out, std::uint8_t kind, std::uint32_t id, gathered_frame::gap *gaps)
        : out_(out), gaps_(gaps)
    {
        // The frame may follow earlier bytes in out, so its start is remembered for finish.
        start_ = out.size();
        // Zero until finish knows the length.
        put_uint(out, 0, length_size);
        out.push_back(static_cast<char>(version));
        out.push_back(static_cast<char>(kind));
        put_uint(out, id, id_size);
    }

    void number(std::uint64_t value, std::size_t bytes) { put_uint(out_, value, bytes); }

    void field(std::string_view value, std::size_t length_bytes)
    {
        put_uint(out_, value.size(), length_bytes);
        out_.append(value);
    }

    void content(std::string_view value)
    {
        put_uint(out_, value.size(), 4);
        if (!gaps_) {
            out_.append(value);
            return;
        }
        // The offset is just past the length bytes, where the content would have gone. Callers
        // write at most two contents, which matches the two gaps.
        gaps_[gap_count_++] = {out_.size(), value};
        left_out_ += value.size();
    }

    // Fills in the length; false (out as it was) when it exceeds 32 bits.
    bool finish()
    {
        // Counts the bytes after the length field, including contents left out. Example: the
        // test's compare-and-swap request has 6 header bytes, 8 for the number, 2+2 for the alias,
        // 4+3 for the data and 4+1 for the comparand: 30.
        const std::size_t length = out_.size() + left_out_ - start_ - length_size;
        if (length > u32_max) {
            // Truncating to start_ restores out to what it was before the constructor ran.
            out_.resize(start_);
            return false;
        }
        write_uint(&out_[start_], length, length_size);
        return true;
    }

private:
    std::string &out_;
    gathered_frame::gap *gaps_;
    std::size_t start_ = 0;
    std::size_t gap_count_ = 0;
    std::size_t left_out_ = 0;
};

// Reads fields from a body front to back; any read past the end sets failed
// so that the caller checks once at the end.
class body_reader {
public:
    explicit body_reader(std::string_view body) : rest_(body) {}

    std::uint64_t number(std::size_t bytes)
    {
        // A short read empties rest_, so every later read fails as well and returns 0 or an empty
        // view.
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
        // The view points into the body; nothing is copied.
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

std::uint32_t id_of(std::string_view header)
{
    // Callers pass at least a whole header, so the identifier is there.
    return static_cast<std::uint32_t>(body_reader(header.substr(id_offset)).number(id_size));
}

// Splits a whole frame into its kind, identifier and body; false when the
// bytes are not exactly one frame of our version.
bool split_frame(std::string_view frame, std::uint8_t &kind, std::uint32_t &id, std::string_view &body)
{
    const frame_scan scan = scan_frame(frame, std::numeric_limits<std::size_t>::max());
    // With no size limit, only the layout is judged. The size comparison refuses trailing bytes,
    // such as a second frame.
    if (scan.state != frame_state::complete || scan.frame_size != frame.size())
        return false;
    kind = static_cast<std::uint8_t>(frame[length_size + 1]);
    id = id_of(frame);
    body = frame.substr(header_size);
    return true;
}

bool known_status(std::uint8_t code)
{
    // Only the listed codes are known; any other byte falls through to false.
    switch (static_cast<status>(code)) {
    case status::success:
    case status::no_memory:
    case status::not_found:
    case status::already_exists:
    case status::no_match:
    case status::invalid_argument:
    case status::version_refused:
    case status::entry_too_large:
        return true;
    }
    return false;
}

bool request_fits(const request &message)
{
    // Alias lengths take 2 bytes and content lengths take 4.
    return message.alias.size() <= u16_max && message.data.size() <= u32_max && message.comparand.size() <= u32_max;
}

bool write_request(const request &message, std::string &out, gathered_frame::gap *gaps)
{
    frame_writer writer(out, static_cast<std::uint8_t>(message.op), message.id, gaps);
    writer.number(message.number, 8);
    writer.field(message.alias, 2);
    writer.content(message.data);
    writer.content(message.comparand);
    return writer.finish();
}

// The bytes of a response frame, contents included; 0 when a field does not
// fit its length field.
std::size_t response_size(const response &message)
{
    if (message.content.size() > u32_max || message.aliases.size() > u32_max)
        return 0;
    // response_content_offset covers the header, the number and the content length; 4 more bytes
    // hold the alias count, then each alias takes 2 bytes plus its own. Example: content "c" with
    // aliases "a" and "" gives 22 + 1 + 4 + 3 + 2 = 32. A real size is never 0, so 0 can signal
    // failure.
    std::size_t size = response_content_offset + message.content.size() + 4;
    for (const std::string_view alias : message.aliases) {
        if (alias.size() > u16_max)
            return 0;
        size += 2 + alias.size();
    }
    return size;
}

bool write_response(const response &message, std::string &out, gathered_frame::gap *gaps)
{
    frame_writer writer(out, static_cast<std::uint8_t>(message.code), message.id, gaps);
    writer.number(message.number, 8);
    writer.content(message.content);
    writer.number(message.aliases.size(), 4);
    for (const std::string_view alias : message.aliases)
        writer.field(alias, 2);
    return writer.finish();
}

} // namespace

frame_scan scan_frame(std::string_view bytes, std::size_t max_frame_size)
{
    // The version is judged first, as soon as its byte is there: a frame of
    // another version may have another header.
    if (bytes.size() <= length_size)
        return {frame_state::incomplete, 0};
    if (version_of(bytes) != version)
        return {frame_state::bad_version, 0};
    if (bytes.size() < header_size)
        return {frame_state::incomplete, 0};
    body_reader reader(bytes);
    const std::uint64_t length = reader.number(length_size);
    // Computed in 64 bits, so the largest length, 0xffffffff, plus 4 cannot wrap.
    const std::uint64_t frame_size = length + length_size;
    // A length under 6 cannot hold the version, kind and identifier.
    if (length < header_size - length_size)
        return {frame_state::malformed, 0};
    if (frame_size > max_frame_size)
        return {frame_state::oversized, 0};
    const auto size = static_cast<std::size_t>(frame_size);
    // Example: a length of 8 with 10 bytes present gives incomplete with frame_size 12.
    return {bytes.size() >= size ? frame_state::complete : frame_state::incomplete, size};
}

// Precondition: bytes holds more than 4 bytes, as scan_frame ensured before it reported
// bad_version.
std::uint8_t version_of(std::string_view bytes) { return static_cast<std::uint8_t>(bytes[length_size]); }

std::size_t max_request_frame(std::size_t max_entry_size)
{
    // header, number, alias with its length, two contents with their lengths
    return header_size + 8 + 2 + max_alias_length + 2 * (4 + max_entry_size);
}

bool encode_request(const request &message, std::string &out)
{
    if (!request_fits(message))
        return false;
    // One allocation for the frame.
    out.reserve(out.size() + header_size + 8 + 2 + message.alias.size() + 4 + message.data.size() + 4 +
                message.comparand.size());
    return write_request(message, out, nullptr);
}

bool encode_request(const request &message, gathered_frame &frame)
{
    // fields and gaps are reset first, so nothing from an earlier use of frame survives.
    frame.fields.clear();
    frame.gaps = {};
    // request_fits runs first, so nothing is written for a refused message.
    return request_fits(message) && write_request(message, frame.fields, frame.gaps.data());
}

bool decode_request(std::string_view frame, request &message)
{
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    std::string_view body;
    // Kind 0 and kinds past last_operation name no operation.
    if (!split_frame(frame, kind, id, body) || kind == 0 || kind > last_operation)
        return false;
    body_reader reader(body);
    message.op = static_cast<operation>(kind);
    message.id = id;
    message.number = reader.number(8);
    message.alias = reader.field(2);
    message.data = reader.field(4);
    message.comparand = reader.field(4);
    // Also false when bytes are left over after the comparand.
    return reader.consumed_exactly();
}

bool encode_response(const response &message, std::string &out)
{
    // One computation both checks the fields and sizes the reservation.
    const std::size_t size = response_size(message);
    if (size == 0)
        return false;
    out.reserve(out.size() + size);
    return write_response(message, out, nullptr);
}

bool encode_response(const response &message, gathered_frame &frame)
{
    frame.fields.clear();
    frame.gaps = {};
    return response_size(message) != 0 && write_response(message, frame.fields, frame.gaps.data());
}

frame_pieces pieces_of(const gathered_frame &frame)
{
    frame_pieces pieces;
    const std::string_view fields(frame.fields);
    const auto add = [&](std::string_view piece) {
        if (!piece.empty())
            pieces.piece[pieces.count++] = piece;
    };
    std::size_t at = 0;
    // There are at most five pieces: three stretches of fields around two contents. An empty
    // content is skipped, so the fields around it stay one piece. Offsets are positions in fields,
    // which hold no content bytes, so the next stretch starts at the gap's own offset.
    for (const gathered_frame::gap &gap : frame.gaps) {
        if (gap.content.empty())
            continue;
        add(fields.substr(at, gap.offset - at));
        add(gap.content);
        at = gap.offset;
    }
    add(fields.substr(at));
    return pieces;
}

void drop_sent(frame_pieces &pieces, std::size_t sent)
{
    std::size_t gone = 0;
    // Example: pieces of 10, 5 and 3 bytes with sent 12. The first piece goes whole, leaving sent
    // at 2, and the second keeps its last 3 bytes. A piece that ends exactly at sent is dropped
    // whole, and a sent beyond the total leaves no pieces.
    while (gone < pieces.count && sent >= pieces.piece[gone].size())
        sent -= pieces.piece[gone++].size();
    std::copy(pieces.piece.begin() + static_cast<std::ptrdiff_t>(gone),
              pieces.piece.begin() + static_cast<std::ptrdiff_t>(pieces.count), pieces.piece.begin());
    pieces.count -= gone;
    if (pieces.count > 0)
        pieces.piece[0].remove_prefix(sent);
}

bool response_content_size(std::string_view frame_start, std::size_t &size)
{
    if (frame_start.size() < response_content_offset)
        return false;
    // The content length is the 4 bytes just before response_content_offset.
    body_reader reader(frame_start.substr(response_content_offset - 4));
    size = static_cast<std::size_t>(reader.number(4));
    return true;
}

bool decode_response(std::string_view frame, response &message)
{
    std::size_t content_size = 0;
    // The subtraction cannot wrap, because response_content_size has checked that frame holds
    // response_content_offset bytes.
    if (!response_content_size(frame, content_size) || content_size > frame.size() - response_content_offset)
        return false;
    return decode_response(frame.substr(0, response_content_offset),
                           frame.substr(response_content_offset, content_size),
                           frame.substr(response_content_offset + content_size), message);
}

bool decode_response(std::string_view head, std::string_view content, std::string_view tail, response &message)
{
    std::size_t content_size = 0;
    if (head.size() != response_content_offset || !response_content_size(head, content_size) ||
        content_size != content.size())
        return false;
    // The header's length must cover the three pieces exactly.
    const frame_scan scan = scan_frame(head, std::numeric_limits<std::size_t>::max());
    // The head alone usually scans as incomplete, but its header already gives frame_size;
    // oversized cannot arise without a limit. Example: content "content" with alias "a" gives 22 +
    // 7 + 4 + 3 = 36.
    if (scan.state == frame_state::malformed || scan.state == frame_state::bad_version ||
        scan.frame_size != head.size() + content.size() + tail.size())
        return false;
    const auto kind = static_cast<std::uint8_t>(head[length_size + 1]);
    if (!known_status(kind))
        return false;
    message.code = static_cast<status>(kind);
    message.id = id_of(head);
    // The number sits right after the header, inside head.
    message.number = body_reader(head.substr(header_size)).number(8);
    message.content = content;
    body_reader reader(tail);
    const std::uint64_t count = reader.number(4);
    message.aliases.clear();
    // Each alias takes at least its two length bytes: a count beyond that is a lie.
    if (count > reader.remaining() / 2)
        return false;
    // The count check above bounds this reservation by the tail's size.
    message.aliases.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        message.aliases.push_back(reader.field(2));
    return reader.consumed_exactly();
}

} // namespace vlm::protocol
