// Makes the store client of a configuration: one per tester, connected.
#pragma once

#include "comparison/client.hpp"
#include "config/config.hpp"

#include <memory>

namespace bench {

// The client for settings.protocol, connected to settings.daemon (the
// in-process map needs neither). Throws what the client's connection throws
// (see each client) and std::runtime_error "unknown test protocol" for a
// value outside protocol_type.
// Example: std::unique_ptr<client> store = make_client(settings);
std::unique_ptr<client> make_client(const config &settings);

} // namespace bench
