// The console sink: one line per record on standard output, through the C
// library's buffered stream.
#pragma once

#include <cstddef>

#include <vlm/log_packet.hpp>

namespace vlm::log {

class log_sink_console {
public:
    // Size of the buffer a line's header is written into; a header takes at
    // most 34 characters for any record the logger makes.
    static constexpr int log_max_line_length = 1024;

    log_sink_console() = default;
    log_sink_console(const log_sink_console &) = default;
    log_sink_console &operator=(const log_sink_console &) = default;
    // Flushes standard output, so that nothing written stays buffered.
    ~log_sink_console();

    // Writes the header, the record's `length` text characters (NULs
    // included) and "\n". Write errors are ignored; the caller flushes.
    void send(const log_packet *record) const;
};

// Writes the header of a console line into `header` and returns its length:
// the UTC time of day HH:MM:SS.mmm, the thread id centred in 10 columns and
// the level name centred in 12, with no other separator. Example, for
// 2001-09-09 01:46:40.123 UTC, thread 4242, level info:
//   "01:46:40.123   4242       info    "
std::size_t format_console_header(const log_packet &record, char (&header)[log_sink_console::log_max_line_length]);

} // namespace vlm::log
