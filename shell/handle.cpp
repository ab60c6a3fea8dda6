/*
 * Owns the shell's single library connection and closes it whenever it is replaced or destroyed.
 * The three node queries share node_text, which calls the given library function with the
 * connection and turns its reply into a string.
 */
#include "handle.hpp"

#include "api_buffer.hpp"

#include <utility>

namespace vlm {

handle::handle(handle &&other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

handle &handle::operator=(handle &&other) noexcept
{
    // A self-move leaves the held connection as it is.
    if (this != &other)
        reset(std::exchange(other.connection_, nullptr));
    return *this;
}

handle::~handle() { reset(); }

void handle::reset(vlm_connection_t connection)
{
    // An empty handle has nothing to close, so a reset on a default-constructed or moved-from
    // handle only stores the new value.
    if (connection_ != nullptr)
        vlm_close(connection_);
    connection_ = connection;
}

std::string handle::node_config(const vlm_remote_node_t &node, vlm_error_t &error)
{
    return node_text(&vlm_node_config, node, error);
}

std::string handle::node_status(const vlm_remote_node_t &node, vlm_error_t &error)
{
    return node_text(&vlm_node_status, node, error);
}

std::string handle::node_topology(const vlm_remote_node_t &node, vlm_error_t &error)
{
    return node_text(&vlm_node_topology, node, error);
}

std::string handle::node_text(node_call call, const vlm_remote_node_t &node, vlm_error_t &error)
{
    const char *text = nullptr;
    size_t length = 0;
    error = call(connection_, &node, &text, &length);
    // A success that returns a null text also yields an empty string, while error still reports
    // success.
    if (error != vlm_error_success || text == nullptr)
        return {};
    // The reply is adopted by api_buffer before its bytes are copied into the returned string.
    const auto owner = api_buffer::adopt(connection_, text, length);
    // The length counts the terminator; a zero length holds no text at all.
    return std::string(owner->data, length == 0 ? 0 : length - 1);
}

} // namespace vlm
