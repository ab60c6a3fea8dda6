/*
 * Builds the three record requests our client sends as message values. addressed sets the time-out
 * and the namespace, set and digest fields that all three share; each public function then sets
 * its info flags and, for writes, moves in the bins. The fields are views, so the record's strings
 * and digest must outlive the message and its encoding.
 */
#include "requests.hpp"

namespace citrusleaf::wire {
namespace {

// Namespace, set and digest, in the order servers and clients send them.
message addressed(const record_address &record, std::uint32_t timeout_ms)
{
    message request;
    request.transaction_ttl = timeout_ms;
    request.fields = {
        {field_type::namespace_name, record.namespace_name},
        {field_type::set_name, record.set_name},
        {field_type::digest, std::string_view(reinterpret_cast<const char *>(record.key_digest->data()), digest_size)},
    };
    return request;
}

} // namespace

message write_request(const record_address &record, write_mode mode, std::uint32_t timeout_ms,
                      std::vector<operation> bins)
{
    message request = addressed(record, timeout_ms);
    request.info2 = info2::write;
    // create_only joins the write flag in info2: 0x01 | 0x20 = 0x21.
    if (mode == write_mode::create_only)
        request.info2 |= info2::create_only;
    // create_or_replace lives in info3 while info2 keeps write. update sets no flag beyond write.
    if (mode == write_mode::create_or_replace)
        request.info3 = info3::create_or_replace;
    request.operations = std::move(bins);
    return request;
}

message delete_request(const record_address &record, std::uint32_t timeout_ms)
{
    message request = addressed(record, timeout_ms);
    // A delete is a write with remove: info2 becomes 0x03.
    request.info2 = info2::write | info2::remove;
    return request;
}

message read_all_request(const record_address &record, std::uint32_t timeout_ms)
{
    message request = addressed(record, timeout_ms);
    request.info1 = info1::read | info1::get_all;
    return request;
}

} // namespace citrusleaf::wire
