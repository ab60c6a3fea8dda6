// The JSON texts a node gives about itself: configuration, status and
// topology. A node stands alone, so it is the whole ring: its own
// predecessor and successor.
#pragma once

#include "statistics.hpp"
#include "store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlm::node {

// What a node is, fixed when it starts.
struct node_facts {
    std::string address; // numeric, as bound
    std::uint16_t port = 0;
    std::size_t threads = 0;
    std::size_t max_entry_size = 0;
    std::chrono::steady_clock::time_point started;
};

// Example: {"address":"127.0.0.1","port":2836,"threads":4,"max_entry_size":134217728,
//           "max_alias_length":1024,"protocol_version":1,"version":"0.1.0"}
std::string config_json(const node_facts &facts);

// Example: {"uptime_seconds":5,"entries":2,"bytes":12,"connections":{"open":1,"accepted":3},
//           "operations":{"put":2,"update":0,...}}
std::string status_json(const node_facts &facts, const store::totals &stored, const statistics &counters);

// Example: {"ring":[{"address":"127.0.0.1","port":2836}],"self":{...},"predecessor":{...},"successor":{...}}
std::string topology_json(const node_facts &facts);

} // namespace vlm::node
