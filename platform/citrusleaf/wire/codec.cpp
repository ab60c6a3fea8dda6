/*
 * Builds and reads the frames exchanged with a node: each frame starts with a version byte, a type
 * byte and a six-byte big-endian payload size. Info frames carry newline-ended text lines, each a
 * name optionally followed by a tab and a value; message frames carry a fixed header, then fields,
 * then operations. scan_frame judges a partly received buffer, and the decoders then take one
 * whole frame, check its header against its length and read the rest through a reader whose first
 * failure fails every later read. Decoded names, values and data are views into the frame, so the
 * frame must outlive them.
 */
#include "codec.hpp"

#include <algorithm>
#include <limits>

namespace citrusleaf::wire {
namespace {

// The largest value the six-byte size field can hold; a longer payload cannot be framed.
constexpr std::uint64_t max_protocol_size = (std::uint64_t{1} << 48) - 1;
// A field's size counts its type byte; an operation's size counts its four
// header bytes (type, particle, version, name length), its name and its value.
constexpr std::size_t field_header_size = 5;
// Both header sizes include the four-byte size word: 4 + 1 for a field and 4 + 4 for an operation,
// so each is the least space one entry takes in a payload.
constexpr std::size_t operation_header_size = 8;

void put_u8(std::string &out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

// Appends the low bytes of value, most significant first, and drops any higher bits: 0x0102 with
// bytes 4 gives 00 00 01 02.
void put_big_endian(std::string &out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads fixed-size big-endian integers and byte runs off a view; every read
// fails once the view is too short, and the reader stays failed.
class reader {
public:
    explicit reader(std::string_view bytes) : rest_(bytes) {}

    // A failed read returns 0, which a real 0 also gives, so callers check ok() or at_end() after
    // a run of reads.
    std::uint64_t big_endian(std::size_t bytes)
    {
        std::uint64_t value = 0;
        if (!take_run(bytes))
            return 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = (value << 8) | static_cast<unsigned char>(taken_[i]);
        return value;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(big_endian(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(big_endian(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(big_endian(4)); }
    // A failed read gives an empty view.
    std::string_view bytes(std::size_t size) { return take_run(size) ? taken_ : std::string_view(); }

    bool ok() const { return ok_; }
    // Used to refuse a payload with bytes left over, and also any payload on which some read
    // failed.
    bool at_end() const { return ok_ && rest_.empty(); }

private:
    bool take_run(std::size_t size)
    {
        // Once failed, every later read fails even if it would fit, so one check after many reads
        // covers them all.
        if (!ok_ || size > rest_.size()) {
            ok_ = false;
            return false;
        }
        taken_ = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }

    std::string_view rest_;
    std::string_view taken_;
    bool ok_ = true;
};

// The size written counts the payload only, not the header.
void put_protocol_header(std::string &out, frame_type type, std::uint64_t size)
{
    put_u8(out, protocol_version);
    put_u8(out, static_cast<std::uint8_t>(type));
    put_big_endian(out, size, 6);
}

// The payload of a frame of the expected type, or false.
bool payload_of(std::string_view frame, frame_type expected, std::string_view &payload)
{
    reader in(frame);
    const std::uint8_t version = in.u8();
    const std::uint8_t type = in.u8();
    const std::uint64_t size = in.big_endian(6);
    // ok() is tested first, so a frame shorter than a header fails before frame.size() -
    // protocol_header_size could wrap; the size must then equal exactly what follows, so cut or
    // padded frames fail.
    if (!in.ok() || version != protocol_version || type != static_cast<std::uint8_t>(expected) ||
        size != frame.size() - protocol_header_size)
        return false;
    payload = frame.substr(protocol_header_size);
    return true;
}

bool has_any(std::string_view text, std::string_view characters)
{
    return text.find_first_of(characters) != std::string_view::npos;
}

// Tab and newline delimit names and values, so text containing them is refused rather than split
// wrongly; out is appended to only after every check passes.
bool encode_info(const std::vector<info_entry> &entries, bool with_values, std::string &out)
{
    std::string payload;
    for (const info_entry &entry : entries) {
        if (has_any(entry.name, "\t\n") || has_any(entry.value, "\n"))
            return false;
        payload.append(entry.name);
        if (with_values) {
            payload.push_back('\t');
            payload.append(entry.value);
        }
        payload.push_back('\n');
    }
    if (payload.size() > max_protocol_size)
        return false;
    put_protocol_header(out, frame_type::info, payload.size());
    out.append(payload);
    return true;
}

} // namespace

// Fewer bytes than a header decide nothing and return the default scan. The type is set even for
// an oversized frame; bytes beyond frame_size still count as complete, which the caller must
// check.
frame_scan scan_frame(std::string_view bytes, std::size_t max_payload)
{
    frame_scan scan;
    if (bytes.size() < protocol_header_size)
        return scan;
    reader in(bytes);
    const std::uint8_t version = in.u8();
    const std::uint8_t type = in.u8();
    const std::uint64_t size = in.big_endian(6);
    if (version != protocol_version || (type != static_cast<std::uint8_t>(frame_type::info) &&
                                        type != static_cast<std::uint8_t>(frame_type::message))) {
        scan.state = frame_state::malformed;
        return scan;
    }
    scan.type = static_cast<frame_type>(type);
    // Checked before frame_size is computed, so the sum stays within max_payload plus the header.
    if (size > max_payload) {
        scan.state = frame_state::oversized;
        return scan;
    }
    scan.frame_size = protocol_header_size + static_cast<std::size_t>(size);
    scan.state = bytes.size() >= scan.frame_size ? frame_state::complete : frame_state::incomplete;
    return scan;
}

// Every size is checked and the total computed before anything is written, so on failure out is
// left as it was.
bool encode_message(const message &value, std::string &out)
{
    if (value.fields.size() > std::numeric_limits<std::uint16_t>::max() ||
        value.operations.size() > std::numeric_limits<std::uint16_t>::max())
        return false;
    std::uint64_t size = message_header_size;
    for (const field &f : value.fields) {
        // The size word counts the type byte too, so data.size() + 1 must fit in four bytes.
        if (f.data.size() > std::numeric_limits<std::uint32_t>::max() - 1)
            return false;
        size += field_header_size + f.data.size();
    }
    for (const operation &op : value.operations) {
        if (op.bin_name.size() > std::numeric_limits<std::uint8_t>::max() ||
            op.data.size() > std::numeric_limits<std::uint32_t>::max() - 4 - op.bin_name.size())
            return false;
        size += operation_header_size + op.bin_name.size() + op.data.size();
    }
    if (size > max_protocol_size)
        return false;

    out.reserve(out.size() + protocol_header_size + size);
    put_protocol_header(out, frame_type::message, size);
    put_u8(out, message_header_size);
    put_u8(out, value.info1);
    put_u8(out, value.info2);
    put_u8(out, value.info3);
    // A zero byte fills the header position that decode_message reads and discards.
    put_u8(out, 0);
    put_u8(out, value.result);
    put_big_endian(out, value.generation, 4);
    put_big_endian(out, value.record_ttl, 4);
    put_big_endian(out, value.transaction_ttl, 4);
    put_big_endian(out, value.fields.size(), 2);
    put_big_endian(out, value.operations.size(), 2);
    for (const field &f : value.fields) {
        // For three data bytes this writes 4, then the type byte and the data.
        put_big_endian(out, f.data.size() + 1, 4);
        put_u8(out, static_cast<std::uint8_t>(f.type));
        out.append(f.data);
    }
    for (const operation &op : value.operations) {
        put_big_endian(out, 4 + op.bin_name.size() + op.data.size(), 4);
        put_u8(out, static_cast<std::uint8_t>(op.op));
        put_u8(out, static_cast<std::uint8_t>(op.particle));
        put_u8(out, 0);
        put_u8(out, static_cast<std::uint8_t>(op.bin_name.size()));
        out.append(op.bin_name);
        out.append(op.data);
    }
    return true;
}

// On failure value may already be partly overwritten.
bool decode_message(std::string_view frame, message &value)
{
    std::string_view payload;
    if (!payload_of(frame, frame_type::message, payload))
        return false;
    reader in(payload);
    if (in.u8() != message_header_size)
        return false;
    value.info1 = in.u8();
    value.info2 = in.u8();
    value.info3 = in.u8();
    in.u8(); // unused by the calls we speak
    value.result = in.u8();
    value.generation = in.u32();
    value.record_ttl = in.u32();
    value.transaction_ttl = in.u32();
    const std::uint16_t field_count = in.u16();
    const std::uint16_t operation_count = in.u16();
    value.fields.clear();
    value.operations.clear();
    // Every field and operation takes at least its header: a count that the
    // payload cannot hold fails here, before anything is reserved for it.
    if (!in.ok() ||
        std::size_t{field_count} * field_header_size + std::size_t{operation_count} * operation_header_size >
            payload.size() - message_header_size)
        return false;
    value.fields.reserve(field_count);
    for (std::uint16_t i = 0; i < field_count; ++i) {
        const std::uint32_t size = in.u32();
        // A field needs at least its type byte; a size of 0 would make size - 1 wrap to the
        // largest value.
        if (size == 0)
            return false;
        const auto type = static_cast<field_type>(in.u8());
        // A short payload appends an empty view here, and the loop goes on; the failed reader
        // makes the final at_end() return false.
        value.fields.push_back({type, in.bytes(size - 1)});
    }
    value.operations.reserve(operation_count);
    for (std::uint16_t i = 0; i < operation_count; ++i) {
        const std::uint32_t size = in.u32();
        operation op;
        op.op = static_cast<operation_type>(in.u8());
        op.particle = static_cast<particle_type>(in.u8());
        in.u8(); // version: always 0
        const std::uint8_t name_size = in.u8();
        // The size counts the four header bytes and the name, so a smaller one is malformed and
        // would wrap the data length below.
        if (size < 4u + name_size)
            return false;
        op.bin_name = in.bytes(name_size);
        op.data = in.bytes(size - 4u - name_size);
        value.operations.push_back(op);
    }
    // Only a payload read to its last byte with no failed read is accepted.
    return in.at_end();
}

// The entries view the caller's names only for the length of this call.
bool encode_info_request(const std::vector<std::string_view> &names, std::string &out)
{
    std::vector<info_entry> entries;
    entries.reserve(names.size());
    for (std::string_view name : names)
        entries.push_back({name, {}});
    return encode_info(entries, false, out);
}

bool encode_info_answer(const std::vector<info_entry> &entries, std::string &out)
{
    return encode_info(entries, true, out);
}

bool decode_info(std::string_view frame, std::vector<info_entry> &entries)
{
    std::string_view payload;
    if (!payload_of(frame, frame_type::info, payload))
        return false;
    entries.clear();
    while (!payload.empty()) {
        // With no newline, find returns npos and the last line runs to the end of the payload.
        const std::size_t end = std::min(payload.find('\n'), payload.size());
        const std::string_view line = payload.substr(0, end);
        // min keeps remove_prefix within the payload when the last line has no newline.
        payload.remove_prefix(std::min(end + 1, payload.size()));
        if (line.empty())
            continue;
        // Only the first tab splits, so later tabs stay in the value; a line without one gets an
        // empty value.
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            entries.push_back({line, {}});
        else
            entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return true;
}

// Returns the first entry with that name; the pointer is valid only while entries is left
// unchanged.
const std::string_view *find_info(const std::vector<info_entry> &entries, std::string_view name)
{
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const info_entry &entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &found->value;
}

} // namespace citrusleaf::wire
