/*
 * Builds the JSON texts for the node_config, node_status and node_topology answers by joining
 * strings, from the node_facts, the store's totals and the statistics counters. Only the address
 * field is quoted text; every other value is an unquoted number. The node's address object is
 * built once and shared by the config and topology texts.
 */
#include "report.hpp"

namespace vlm::node {
namespace {

const char *operation_name(std::size_t op)
{
    // Entry i names the operation whose value is i, matching the order of statistics::operations.
    // Slot 0 has no name, and status_json never reads it. A list longer than operation_count would
    // not compile.
    static const char *const names[statistics::operation_count] = {
        nullptr,      "put",         "update",      "get",           "get_update", "compare_and_swap",
        "remove",     "remove_if",   "remove_all",  "prefix_get",    "expires_at", "expires_from_now",
        "get_expiry", "node_config", "node_status", "node_topology", "stop_node",
    };
    return names[op];
}

// The node's own address is a numeric address text: it needs no escaping.
std::string address_fields(const node_facts &facts)
{
    // The port is written as a bare number, for example "port":2836.
    return "\"address\":\"" + facts.address + "\",\"port\":" + std::to_string(facts.port);
}

} // namespace

std::string config_json(const node_facts &facts)
{
    return "{" + address_fields(facts) + ",\"threads\":" + std::to_string(facts.threads) +
           ",\"max_entry_size\":" + std::to_string(facts.max_entry_size) +
           ",\"max_alias_length\":" + std::to_string(protocol::max_alias_length) +
           ",\"protocol_version\":" + std::to_string(protocol::version) + ",\"version\":\"" VLM_NODE_VERSION "\"}";
}

std::string status_json(const node_facts &facts, const store::totals &stored, const statistics &counters)
{
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - facts.started);
    std::string text = "{\"uptime_seconds\":" + std::to_string(uptime.count()) +
                       ",\"entries\":" + std::to_string(stored.entries) + ",\"bytes\":" + std::to_string(stored.bytes) +
                       ",\"connections\":{\"open\":" + std::to_string(counters.open_connections()) +
                       ",\"accepted\":" + std::to_string(counters.accepted_connections()) + "},\"operations\":{";
    const statistics::operation_totals operations = counters.operations();
    // Starts at 1 so the nameless slot 0 is skipped, and puts a comma before every pair but the
    // first.
    for (std::size_t op = 1; op < statistics::operation_count; ++op) {
        if (op > 1)
            text += ',';
        text += '"';
        text += operation_name(op);
        text += "\":" + std::to_string(operations[op]);
    }
    // Closes the operations object, then the outer object.
    return text + "}}";
}

std::string topology_json(const node_facts &facts)
{
    const std::string self = "{" + address_fields(facts) + "}";
    return "{\"ring\":[" + self + "],\"self\":" + self + ",\"predecessor\":" + self + ",\"successor\":" + self + "}";
}

} // namespace vlm::node
