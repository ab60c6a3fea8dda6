// Owner of the shell's one connection to the database.
#pragma once

#include <vlm_api.h>

#include <string>

namespace vlm {

// Holds one vlm_connection_t, or none; closes it with vlm_close when it is
// replaced or destroyed. Movable, not copyable; not thread-safe.
class handle {
public:
    handle() = default;
    explicit handle(vlm_connection_t connection) : connection_(connection) {}
    handle(handle &&other) noexcept;
    handle &operator=(handle &&other) noexcept;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle();

    vlm_connection_t get() const { return connection_; }

    // Closes the connection held, if any, and holds the given one instead.
    void reset(vlm_connection_t connection = nullptr);

    // The node calls: error receives the library's code; on success the
    // result is the node's JSON text without its terminator (the library's
    // buffer is handed back), on failure an empty text.
    std::string node_config(const vlm_remote_node_t &node, vlm_error_t &error);
    std::string node_status(const vlm_remote_node_t &node, vlm_error_t &error);
    std::string node_topology(const vlm_remote_node_t &node, vlm_error_t &error);

private:
    using node_call = vlm_error_t (*)(vlm_connection_t, const vlm_remote_node_t *, const char **, size_t *);

    std::string node_text(node_call call, const vlm_remote_node_t &node, vlm_error_t &error);

    vlm_connection_t connection_ = nullptr;
};

} // namespace vlm
