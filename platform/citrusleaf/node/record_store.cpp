/*
 * Answers one decoded record request at a time against an in-memory map from digest to record, and
 * encodes exactly one answer message into out for each request. answer checks the namespace and
 * digest fields, takes the store mutex, and then sends write requests to remove or write, or
 * builds a read answer from the stored bins. write builds the new record in a local copy and
 * commits it to records_ only after every operation and the size check have passed, so a refused
 * write leaves the stored record unchanged. Result codes and generations reach the caller through
 * append_result.
 */
#include "record_store.hpp"

#include "wire/codec.hpp"

#include <algorithm>

namespace citrusleaf::node {
namespace {

// Returns the first field of the given type, or null when there is none; the pointer points into
// request.fields and lives only as long as request does.
const wire::field *find_field(const wire::message &request, wire::field_type type)
{
    const auto found = std::find_if(request.fields.begin(), request.fields.end(),
                                    [&](const wire::field &f) { return f.type == type; });
    return found == request.fields.end() ? nullptr : &*found;
}

void append_answer(const wire::message &answer, std::string &out)
{
    // An answer holds bins that were accepted into the store, which fit.
    wire::encode_message(answer, out);
}

// An answer that carries only a result code and a generation, with no bins: every refusal, every
// write and every missing record is answered this way.
void append_result(wire::result_code result, std::uint32_t generation, std::string &out)
{
    wire::message answer;
    answer.result = static_cast<std::uint8_t>(result);
    answer.generation = generation;
    append_answer(answer, out);
}

} // namespace

// Takes the same mutex as answer, so it can be called while connection threads are answering.
std::size_t record_store::size()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

void record_store::answer(const wire::message &request, bool blobs_as_strings, std::string &out)
{
    // The namespace is checked before the digest, so a request with a foreign namespace and a bad
    // digest gets namespace_not_found and not parameter.
    const wire::field *ns = find_field(request, wire::field_type::namespace_name);
    if (!ns || ns->data != namespace_name)
        return append_result(wire::result_code::namespace_not_found, 0, out);
    const wire::field *digest = find_field(request, wire::field_type::digest);
    if (!digest || digest->data.size() != wire::digest_size)
        return append_result(wire::result_code::parameter, 0, out);
    // The digest bytes are copied into an owned key before the lock is taken, and that key is used
    // for every map lookup below.
    const std::string key(digest->data);

    const std::lock_guard<std::mutex> lock(mutex_);
    // The write bit is tested before the read bit, so a request that sets both is handled as a
    // write and gets no bins back. The remove bit only counts when the write bit is also set.
    if (request.info2 & wire::info2::write) {
        std::uint32_t generation = 0;
        const wire::result_code result =
            (request.info2 & wire::info2::remove) ? remove(key) : write(request, key, generation);
        return append_result(result, generation, out);
    }
    if (!(request.info1 & wire::info1::read))
        return append_result(wire::result_code::parameter, 0, out);

    const auto found = records_.find(key);
    if (found == records_.end())
        return append_result(wire::result_code::not_found, 0, out);
    const record &stored = found->second;
    // With get_all or an empty operation list, every bin is returned; otherwise a bin is returned
    // when any operation has its name, whatever that operation's type. Bins come out in stored
    // order, not request order, and names that are not stored are simply missing from the answer.
    const bool all_bins = (request.info1 & wire::info1::get_all) || request.operations.empty();
    wire::message answer;
    answer.generation = stored.generation;
    for (const bin &b : stored.bins) {
        const bool asked = all_bins || std::any_of(request.operations.begin(), request.operations.end(),
                                                   [&](const wire::operation &op) { return op.bin_name == b.name; });
        if (!asked)
            continue;
        // Only the reported particle type changes; the data bytes are sent as stored.
        const wire::particle_type particle =
            blobs_as_strings && b.particle == wire::particle_type::blob ? wire::particle_type::string : b.particle;
        answer.operations.push_back({wire::operation_type::read, particle, b.name, b.data});
    }
    append_answer(answer, out);
}

// erase returns the number of removed entries, 0 or 1, which picks the result.
wire::result_code record_store::remove(const std::string &digest)
{
    return records_.erase(digest) ? wire::result_code::ok : wire::result_code::not_found;
}

// generation is set only when the result is ok; every refusal leaves it at the caller's 0.
wire::result_code record_store::write(const wire::message &request, const std::string &digest,
                                      std::uint32_t &generation)
{
    // A write says what to write: a server refuses one without operations.
    if (request.operations.empty())
        return wire::result_code::parameter;
    const auto found = records_.find(digest);
    const bool exists = found != records_.end();
    // create_only is read from info2, while update_only, replace_only and create_or_replace are
    // read from info3.
    if (exists && (request.info2 & wire::info2::create_only))
        return wire::result_code::key_exists;
    if (!exists && (request.info3 & (wire::info3::update_only | wire::info3::replace_only)))
        return wire::result_code::not_found;

    // updated starts empty, so with create_or_replace or replace_only the old bins are dropped;
    // otherwise they are copied in and the operations merge into them.
    record updated;
    if (exists && !(request.info3 & (wire::info3::create_or_replace | wire::info3::replace_only)))
        updated = found->second;
    // Generation rises by one on each accepted write of an existing record and starts at 1 for a
    // new one: two writes give 2.
    updated.generation = exists ? found->second.generation + 1 : 1;
    for (const wire::operation &op : request.operations) {
        // One bad operation refuses the whole request, even after earlier operations changed
        // updated; updated is local, so nothing reaches records_.
        if (op.op != wire::operation_type::write || op.bin_name.size() > max_bin_name_length)
            return wire::result_code::parameter;
        auto &bins = updated.bins;
        const auto same_name =
            std::find_if(bins.begin(), bins.end(), [&](const bin &b) { return b.name == op.bin_name; });
        // A null particle deletes the bin of that name; for a bin that does not exist it does
        // nothing.
        if (op.particle == wire::particle_type::null) {
            if (same_name != bins.end())
                bins.erase(same_name);
        } else if (same_name != bins.end()) {
            same_name->particle = op.particle;
            same_name->data.assign(op.data);
        } else {
            bins.push_back({std::string(op.bin_name), op.particle, std::string(op.data)});
        }
    }
    // Only names and values count, and only after all operations, so deletes in the same request
    // can bring a record back under the limit. With a limit of 100, bin "d" with 99 bytes totals
    // 100 and passes; adding an empty bin "e" makes 101 and is refused.
    std::size_t size = 0;
    for (const bin &b : updated.bins)
        size += b.name.size() + b.data.size();
    if (size > max_record_size_)
        return wire::result_code::record_too_big;

    // The new generation is reported even when the record is erased below.
    generation = updated.generation;
    // A write that deletes the last bin still answers ok, and the record leaves the map, so size
    // drops.
    if (updated.bins.empty())
        records_.erase(digest); // a record without bins is no record
    else
        records_[digest] = std::move(updated);
    return wire::result_code::ok;
}

} // namespace citrusleaf::node
