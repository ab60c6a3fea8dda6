/*
 * Builds a console header from a record's UTC time of day, to the millisecond. The thread id is
 * centred in 10 columns and the level name in 12. The header, the record's text and a line break
 * then go to stdout through stdio, and the destructor flushes stdout so that buffered lines go
 * out.
 */
#include <vlm/log_sink_console.hpp>

#include "log_line_text.hpp"

#include <vlm/humanize_number.hpp>

#include <cstdio>

namespace vlm::log {

std::size_t format_console_header(const log_packet &record, char (&header)[log_sink_console::log_max_line_length])
{
    const auto fields = tools::breakdown_timestamp(record.time_stamp);
    char *out = header;
    out = detail::write_zero_padded(out, fields[3], 2);
    *out++ = ':';
    out = detail::write_zero_padded(out, fields[4], 2);
    *out++ = ':';
    out = detail::write_zero_padded(out, fields[5], 2);
    *out++ = '.';
    out = detail::write_zero_padded(out, fields[6], 3);
    char digits[20];
    // A 10-digit id such as 4294967295 fills its column whole, so no space separates it from the
    // milliseconds.
    out = detail::write_centred(out, {digits, detail::decimal_digits(record.thread_id, digits)}, 10);
    out = detail::write_centred(out, level_name(record.level), 12);
    return static_cast<std::size_t>(out - header);
}

log_sink_console::~log_sink_console() { std::fflush(stdout); }

void log_sink_console::send(const log_packet *record) const
{
    char header[log_max_line_length];
    const std::size_t header_length = format_console_header(*record, header);
    std::fwrite(header, 1, header_length, stdout);
    // The text is written by its length, not up to a NUL, so inner NUL characters go out too.
    std::fwrite(record->text, 1, record->length, stdout);
    std::fwrite("\n", 1, 1, stdout);
}

} // namespace vlm::log
