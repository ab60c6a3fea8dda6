// Host names for tests of name resolution that must never leave this machine.
#pragma once

#include <string>

namespace vlm::testing_hosts {

// A label longer than 63 characters is in no hosts file and cannot be put
// into a name-server query, so resolving this fails without any traffic.
inline const std::string unresolvable = std::string(70, 'x') + ".invalid";

} // namespace vlm::testing_hosts
