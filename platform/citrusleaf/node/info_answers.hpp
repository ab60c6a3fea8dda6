// The test node's answers to info requests: the names that a real client
// asks while it joins a cluster and on every tend, for a one-node cluster
// that owns every partition of namespace "test".
#pragma once

#include "wire/message.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace citrusleaf::node {

// Appends the info frame answering the names of request; names the node
// does not know are left out of the answer, as a server does.
void answer_info(const std::vector<wire::info_entry> &request, std::uint16_t port, std::string &out);

} // namespace citrusleaf::node
