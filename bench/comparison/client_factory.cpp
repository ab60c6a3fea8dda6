/*
 * Builds the store client for the configured protocol. The vlm client is opened here after it is
 * made, so callers never receive it unopened. A protocol value that matches no case leaves the
 * switch and reaches the throw.
 */
#include "comparison/client_factory.hpp"

#include "comparison/citrusleaf_client.hpp"
#include "comparison/local_client.hpp"
#include "comparison/memcached_client.hpp"
#include "comparison/redis_client.hpp"
#include "comparison/vlm_client.hpp"

#include <stdexcept>

namespace bench {

std::unique_ptr<client> make_client(const config &settings)
{
    switch (settings.protocol) {
    case protocol_type::local:
        return std::make_unique<local_client>();
    case protocol_type::vlm: {
        auto database = std::make_unique<vlm_client>();
        database->open(settings);
        return database;
    }
    case protocol_type::memcached:
        return std::make_unique<memcached_client>(settings);
    case protocol_type::redis:
        return std::make_unique<redis_client>(settings);
    case protocol_type::aerospike:
        return std::make_unique<citrusleaf_client>(settings);
    }
    throw std::runtime_error("unknown test protocol");
}

} // namespace bench
