// The record requests our client sends, built as messages: one place that
// decides their flags and fields, held byte for byte against what a real
// client sends.
#pragma once

#include "message.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace citrusleaf::wire {

// Where a record lives. The views must outlive the request.
struct record_address {
    std::string_view namespace_name;
    std::string_view set_name;
    const digest *key_digest = nullptr;
};

enum class write_mode {
    update,            // creates the record or changes the written bins, keeping the others
    create_only,       // fails with key exists when the record is there
    create_or_replace, // the record afterwards holds exactly the written bins
};

// A write of bins (write operations), a delete, and a read of every bin; each
// carries its time-out to the server.
message write_request(const record_address &record, write_mode mode, std::uint32_t timeout_ms,
                      std::vector<operation> bins);
message delete_request(const record_address &record, std::uint32_t timeout_ms);
message read_all_request(const record_address &record, std::uint32_t timeout_ms);

} // namespace citrusleaf::wire
