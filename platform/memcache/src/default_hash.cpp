/*
 * Hashes the key's bytes with Boost's crc_32_type and returns the checksum as the hash policy.
 */
#include "memcache/policies.hpp"

#include <boost/crc.hpp>

namespace memcache::policies {

std::uint32_t default_hash::hash(std::string_view key)
{
    boost::crc_32_type crc;
    crc.process_bytes(key.data(), key.size());
    return crc.checksum();
}

} // namespace memcache::policies
