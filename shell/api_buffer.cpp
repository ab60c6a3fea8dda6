/*
 * Adopts a library-returned buffer into a shared owner; if allocating that owner fails, the buffer
 * is freed before rethrowing.
 */
#include "api_buffer.hpp"

#include <new>

namespace vlm {

std::shared_ptr<const api_buffer> api_buffer::adopt(vlm_connection_t connection, const void *bytes, std::size_t length)
{
    try {
        return std::make_shared<const api_buffer>(connection, bytes, length);
    } catch (const std::bad_alloc &) {
        vlm_free_buffer(connection, bytes);
        throw;
    }
}

} // namespace vlm
