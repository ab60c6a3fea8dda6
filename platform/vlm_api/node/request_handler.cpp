#include "request_handler.hpp"

#include "memory_reserve.hpp"

#include "protocol/codec.hpp"

#include <chrono>
#include <cstdint>
#include <new>

namespace vlm::node {
namespace {

using protocol::operation;
using protocol::response;
using protocol::status;

std::uint64_t seconds_since_epoch()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Clients name entries by NUL-terminated texts: an alias holding a zero byte
// could never be read or removed by them.
bool valid_alias(std::string_view alias)
{
    return !alias.empty() && alias.size() <= protocol::max_alias_length && alias.find('\0') == std::string_view::npos;
}

// A content goes out with a success only: after a failure the scratch
// content holds what an earlier request left there. Taking the content
// itself (not a view of it) reads it after the operation that fills it.
response with_content(status code, const content &value)
{
    return {code, 0, code == status::success ? value.bytes() : std::string_view(), {}};
}

// The data of a request as a content: the frame it arrived in when the data
// is most of it (the other bytes, a comparand's included, are at most the
// data's size), otherwise a copy, so that a stored entry never holds more
// than twice its own bytes.
content data_of(const protocol::request &message, const std::shared_ptr<const frame_block> &frame)
{
    if (frame && frame->bytes().size() - message.data.size() <= message.data.size())
        return content(frame, message.data);
    return content(message.data);
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool carries_content(operation op)
{
    return op == operation::put || op == operation::update || op == operation::get_update ||
           op == operation::compare_and_swap;
}

// Requests whose success does more than its answer says: changes entries or
// stops the node.
bool acts(operation op)
{
    return carries_content(op) || op == operation::remove || op == operation::remove_if ||
           op == operation::remove_all || op == operation::expires_at || op == operation::expires_from_now ||
           op == operation::stop_node;
}

bool names_an_alias(operation op)
{
    return op != operation::remove_all && op != operation::prefix_get && op < operation::node_config;
}

} // namespace

request_handler::request_handler(store &entries, statistics &counters, const node_facts &facts, std::size_t worker,
                                 std::function<void(std::string_view reason)> on_stop)
    : entries_(entries), counters_(counters), facts_(facts), worker_(worker), on_stop_(std::move(on_stop))
{}

void request_handler::answer(const protocol::request &message, std::shared_ptr<const frame_block> frame,
                             output_queue &out)
{
    counters_.count(worker_, message.op);
    protocol::response outcome = run_in_memory(message, frame);
    outcome.id = message.id;
    try {
        // Contents are within the entry limit and aliases within the alias
        // limit; only a prefix_get list of more than 4 GiB does not fit a frame.
        if (!out.append(outcome, content_))
            out.append({status::entry_too_large, 0, {}, {}, message.id}, content_);
    } catch (const std::bad_alloc &) {
        spend_memory_reserve();
        content_ = content();
        // Only a request that did nothing may say that it failed.
        if (acts(message.op) && outcome.code == status::success)
            throw;
        out.append({status::no_memory, 0, {}, {}, message.id}, content_);
    }
    // The answer holds what it needs: the handler keeps no entry alive.
    content_ = content();
    if (message.op == operation::stop_node && outcome.code == status::success)
        on_stop_(message.alias);
}

protocol::response request_handler::run_in_memory(const protocol::request &message,
                                                  const std::shared_ptr<const frame_block> &frame)
{
    // Memory ran out lately: what is held back serves reads, not more
    // contents, until memory comes back.
    if (carries_content(message.op) && !memory_for_contents())
        return {status::no_memory, 0, {}, {}};
    try {
        return run(message, frame);
    } catch (const std::bad_alloc &) {
        spend_memory_reserve();
        // Every store operation leaves the store as it was when it cannot
        // allocate; what the request left in the scratch space is dropped.
        content_ = content();
        return {status::no_memory, 0, {}, {}};
    }
}

protocol::response request_handler::run(const protocol::request &message,
                                        const std::shared_ptr<const frame_block> &frame)
{
    if (names_an_alias(message.op) && !valid_alias(message.alias))
        return {status::invalid_argument, 0, {}, {}};
    if (message.alias.size() > protocol::max_alias_length)
        return {status::invalid_argument, 0, {}, {}};
    if (carries_content(message.op) && message.data.size() > facts_.max_entry_size)
        return {status::entry_too_large, 0, {}, {}};

    const std::uint64_t now = seconds_since_epoch();
    const std::string_view alias = message.alias;
    switch (message.op) {
    case operation::put:
        return {entries_.put(alias, data_of(message, frame), message.number, now), 0, {}, {}};
    case operation::update:
        return {entries_.update(alias, data_of(message, frame), message.number, now), 0, {}, {}};
    case operation::get:
        return with_content(entries_.get(alias, now, content_), content_);
    case operation::get_update:
        return with_content(entries_.get_update(alias, data_of(message, frame), message.number, now, content_),
                            content_);
    case operation::compare_and_swap:
        return with_content(
            entries_.compare_and_swap(alias, data_of(message, frame), message.comparand, message.number, now, content_),
            content_);
    case operation::remove:
        return {entries_.remove(alias, now), 0, {}, {}};
    case operation::remove_if:
        return {entries_.remove_if(alias, message.comparand, now), 0, {}, {}};
    case operation::remove_all:
        entries_.remove_all();
        return {status::success, 0, {}, {}};
    case operation::prefix_get: {
        aliases_ = entries_.prefix_get(alias, now);
        return {status::success, 0, {}, {aliases_.begin(), aliases_.end()}};
    }
    case operation::expires_at:
        return {entries_.set_expiry(alias, message.number, now), 0, {}, {}};
    case operation::expires_from_now:
        return {entries_.set_expiry(alias, saturated_sum(now, message.number), now), 0, {}, {}};
    case operation::get_expiry: {
        std::uint64_t expiry = 0;
        const status code = entries_.get_expiry(alias, now, expiry);
        return {code, expiry, {}, {}};
    }
    case operation::node_config:
        text_ = config_json(facts_);
        return {status::success, 0, text_, {}};
    case operation::node_status:
        text_ = status_json(facts_, entries_.count(now), counters_);
        return {status::success, 0, text_, {}};
    case operation::node_topology:
        text_ = topology_json(facts_);
        return {status::success, 0, text_, {}};
    case operation::stop_node:
        return {status::success, 0, {}, {}};
    }
    return {status::invalid_argument, 0, {}, {}};
}

} // namespace vlm::node
