// Ownership of a buffer that the client library returned.
#pragma once

#include <vlm_api.h>

#include <cstddef>
#include <memory>

namespace vlm {

// One library buffer and the connection that returned it; the last owner to
// let go hands the buffer back with vlm_free_buffer.
struct api_buffer {
    vlm_connection_t handle;
    const char *data;
    std::size_t size;

    api_buffer(vlm_connection_t connection, const void *bytes, std::size_t length)
        : handle(connection), data(static_cast<const char *>(bytes)), size(length)
    {}
    api_buffer(const api_buffer &) = delete;
    api_buffer &operator=(const api_buffer &) = delete;
    ~api_buffer() { vlm_free_buffer(handle, data); }

    // Takes ownership of a buffer that the library returned, in one allocation
    // for owner and count. When that allocation fails the buffer is handed
    // back before std::bad_alloc leaves.
    static std::shared_ptr<const api_buffer> adopt(vlm_connection_t connection, const void *bytes, std::size_t length);
};

} // namespace vlm
