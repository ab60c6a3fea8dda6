// One queued log record: fixed size, so that records come from the logger's
// own memory pool rather than one by one from the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vlm/logger.hpp>

namespace vlm::log {

struct log_packet {
    // The most text characters a record keeps.
    static constexpr std::size_t max_text_length = 1023;

    std::uint64_t time_stamp; // microseconds since the Unix epoch, system clock
    log_level level;
    std::uint32_t thread_id; // kernel thread id of the emitting thread
    std::uint32_t process_id;
    std::uint64_t length;           // text characters kept, 0 to max_text_length
    char text[max_text_length + 1]; // the first `length` characters, then a NUL
};

} // namespace vlm::log
