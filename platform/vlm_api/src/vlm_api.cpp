// The client library's entry points: argument checks, one request per call
// through the handle's node_socket, and the answer handed to the caller.
#include "vlm_api.h"

#include "handed_out.hpp"
#include "node_socket.hpp"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace {

using vlm::protocol::operation;
using vlm::protocol::request;
using vlm::protocol::response;

constexpr int default_timeout_ms = 10000;

} // namespace

struct vlm_connection {
    enum class state { unconnected, connected, lost };

    int timeout_ms = default_timeout_ms;
    state link = state::unconnected;
    vlm::api::node_socket socket;
};

namespace {

// Runs the body of an entry point; C callers never see an exception.
template <typename Body>
vlm_error_t guarded(Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return vlm_error_no_memory;
    } catch (const std::length_error &) {
        return vlm_error_no_memory;
    } catch (...) {
        errno = EIO;
        return vlm_error_system;
    }
}

// A text of at most VLM_MAX_ALIAS_LENGTH bytes, measured without reading past that.
bool valid_text(const char *text) { return text && ::strnlen(text, VLM_MAX_ALIAS_LENGTH + 1) <= VLM_MAX_ALIAS_LENGTH; }

// True when handle and alias can be used; checked before a request is built.
bool usable(vlm_connection_t handle, const char *alias) { return handle && valid_text(alias) && *alias; }

// A content of size bytes; null is allowed for an empty content only.
bool valid_content(const void *data, size_t size) { return data || size == 0; }

std::string_view bytes(const void *data, size_t size)
{
    return size == 0 ? std::string_view() : std::string_view(static_cast<const char *>(data), size);
}

vlm_error_t from_status(vlm::protocol::status code) { return static_cast<vlm_error_t>(static_cast<int>(code)); }

vlm::api::node_socket::clock::time_point deadline_of(const vlm_connection &handle)
{
    return vlm::api::node_socket::clock::now() + std::chrono::milliseconds(handle.timeout_ms);
}

void lose_connection(vlm_connection &handle)
{
    handle.socket.close();
    handle.link = vlm_connection::state::lost;
}

// Sends one request on the handle's connection. An exchange left without its
// whole answer closes the connection for good, whether it failed or was
// interrupted by an exception (a fault signal's, thrown into the wait): a
// late answer would otherwise be taken for the next request's.
vlm_error_t call(vlm_connection &handle, const request &message, response &answer)
{
    if (handle.link == vlm_connection::state::unconnected)
        return vlm_error_not_connected;
    if (handle.link == vlm_connection::state::lost)
        return vlm_error_connection_lost;
    vlm_error_t outcome = vlm_error_system;
    try {
        outcome = handle.socket.exchange(message, answer, deadline_of(handle));
    } catch (...) {
        lose_connection(handle);
        throw;
    }
    if (outcome == vlm_error_entry_too_large)
        return outcome;
    if (outcome != vlm_error_success) {
        lose_connection(handle);
        return outcome;
    }
    return from_status(answer.code);
}

// Sends message and, on success, lets take read the answer and give the
// call's code; handle and arguments checked by the caller. The memory of a
// large answer goes back once it has been read.
template <typename Take>
vlm_error_t call_and_take(vlm_connection_t handle, const request &message, Take &&take)
{
    return guarded([&] {
        response answer;
        vlm_error_t outcome = call(*handle, message, answer);
        if (outcome == vlm_error_success)
            outcome = take(answer);
        handle->socket.release_large_buffers();
        return outcome;
    });
}

// The calls that return nothing but their code.
vlm_error_t call_for_code(vlm_connection_t handle, const request &message)
{
    return call_and_take(handle, message, [](const response &) { return vlm_error_success; });
}

// The calls that return a previous or current content in a library buffer;
// handle and alias checked by the caller.
vlm_error_t call_for_content(vlm_connection_t handle, const request &message, const void **content, size_t *size)
{
    if (!content || !size)
        return vlm_error_invalid_argument;
    *content = nullptr;
    *size = 0;
    return call_and_take(handle, message, [&](const response &answer) {
        // A large content was received into a block of its own: it is given
        // away as it is.
        if (void *received = handle->socket.take_received_content(answer.content)) {
            *content = received;
            *size = answer.content.size();
            return vlm_error_success;
        }
        return vlm::api::hand_out_content(answer.content, content, size);
    });
}

// The node calls: a connection of their own to the node the record names,
// connected and used within one time-out.
vlm_error_t call_node(vlm_connection_t handle, const vlm_remote_node_t *node, const request &message, response &answer,
                      vlm::api::node_socket &socket)
{
    if (!handle || !node || !node->address || !*node->address)
        return vlm_error_invalid_argument;
    const auto deadline = deadline_of(*handle);
    if (const vlm_error_t opened = socket.open(node->address, node->port, deadline); opened != vlm_error_success)
        return opened;
    const vlm_error_t outcome = socket.exchange(message, answer, deadline);
    return outcome != vlm_error_success ? outcome : from_status(answer.code);
}

vlm_error_t node_text(vlm_connection_t handle, const vlm_remote_node_t *node, operation op, const char **json,
                      size_t *length)
{
    if (!json || !length)
        return vlm_error_invalid_argument;
    *json = nullptr;
    *length = 0;
    return guarded([&] {
        vlm::api::node_socket socket;
        response answer;
        const vlm_error_t outcome = call_node(handle, node, {op, 0, {}, {}, {}}, answer, socket);
        if (outcome != vlm_error_success)
            return outcome;
        return vlm::api::hand_out_text(answer.content, json, length);
    });
}

} // namespace

extern "C" {

vlm_error_t vlm_open(vlm_connection_t *handle, int /*flags*/)
{
    if (!handle)
        return vlm_error_invalid_argument;
    *handle = new (std::nothrow) vlm_connection;
    return *handle ? vlm_error_success : vlm_error_no_memory;
}

vlm_error_t vlm_set_option(vlm_connection_t handle, int option, ...)
{
    if (!handle || option != vlm_option_timeout)
        return vlm_error_invalid_argument;
    va_list arguments;
    va_start(arguments, option);
    const int timeout_ms = va_arg(arguments, int);
    va_end(arguments);
    if (timeout_ms <= 0)
        return vlm_error_invalid_argument;
    handle->timeout_ms = timeout_ms;
    return vlm_error_success;
}

vlm_error_t vlm_connect(vlm_connection_t handle, const char *address, uint16_t port)
{
    if (!handle || !address || !*address)
        return vlm_error_invalid_argument;
    return guarded([&] {
        // Unconnected until the new connection is made: the old one is
        // closed first, and an exception thrown into the wait leaves it so.
        handle->link = vlm_connection::state::unconnected;
        const vlm_error_t outcome = handle->socket.open(address, port, deadline_of(*handle));
        if (outcome == vlm_error_success)
            handle->link = vlm_connection::state::connected;
        return outcome;
    });
}

void vlm_close(vlm_connection_t handle) { delete handle; }

void vlm_uninitialize_api(void)
{
    // Handles own all their state: there is nothing process-wide to release.
}

const char *vlm_version(void) { return VLM_API_VERSION; }

const char *vlm_build(void) { return VLM_API_BUILD; }

vlm_error_t vlm_put(vlm_connection_t handle, const char *alias, const void *data, size_t size, uint64_t expiry)
{
    if (!usable(handle, alias) || !valid_content(data, size))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::put, expiry, alias, bytes(data, size), {}});
}

vlm_error_t vlm_update(vlm_connection_t handle, const char *alias, const void *data, size_t size, uint64_t expiry)
{
    if (!usable(handle, alias) || !valid_content(data, size))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::update, expiry, alias, bytes(data, size), {}});
}

vlm_error_t vlm_get(vlm_connection_t handle, const char *alias, void *buffer, size_t *size)
{
    if (!usable(handle, alias) || !size || !valid_content(buffer, *size))
        return vlm_error_invalid_argument;
    return call_and_take(handle, {operation::get, 0, alias, {}, {}}, [&](const response &answer) {
        const bool fits = answer.content.size() <= *size;
        *size = answer.content.size();
        if (!fits)
            return vlm_error_buffer_too_small;
        if (!answer.content.empty())
            std::memcpy(buffer, answer.content.data(), answer.content.size());
        return vlm_error_success;
    });
}

vlm_error_t vlm_get_buffer(vlm_connection_t handle, const char *alias, const void **content, size_t *content_size)
{
    if (!usable(handle, alias))
        return vlm_error_invalid_argument;
    return call_for_content(handle, {operation::get, 0, alias, {}, {}}, content, content_size);
}

vlm_error_t vlm_get_buffer_update(vlm_connection_t handle, const char *alias, const void *data, size_t size,
                                  uint64_t expiry, const void **previous, size_t *previous_size)
{
    if (!usable(handle, alias) || !valid_content(data, size))
        return vlm_error_invalid_argument;
    return call_for_content(handle, {operation::get_update, expiry, alias, bytes(data, size), {}}, previous,
                            previous_size);
}

vlm_error_t vlm_compare_and_swap(vlm_connection_t handle, const char *alias, const void *data, size_t size,
                                 const void *comparand, size_t comparand_size, uint64_t expiry, const void **previous,
                                 size_t *previous_size)
{
    if (!usable(handle, alias) || !valid_content(data, size) || !valid_content(comparand, comparand_size))
        return vlm_error_invalid_argument;
    return call_for_content(
        handle, {operation::compare_and_swap, expiry, alias, bytes(data, size), bytes(comparand, comparand_size)},
        previous, previous_size);
}

vlm_error_t vlm_remove(vlm_connection_t handle, const char *alias)
{
    if (!usable(handle, alias))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::remove, 0, alias, {}, {}});
}

vlm_error_t vlm_remove_if(vlm_connection_t handle, const char *alias, const void *comparand, size_t comparand_size)
{
    if (!usable(handle, alias) || !valid_content(comparand, comparand_size))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::remove_if, 0, alias, {}, bytes(comparand, comparand_size)});
}

vlm_error_t vlm_remove_all(vlm_connection_t handle)
{
    if (!handle)
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::remove_all, 0, {}, {}, {}});
}

vlm_error_t vlm_prefix_get(vlm_connection_t handle, const char *prefix, const char ***aliases, size_t *count)
{
    if (!handle || !valid_text(prefix) || !aliases || !count)
        return vlm_error_invalid_argument;
    *aliases = nullptr;
    *count = 0;
    return call_and_take(handle, {operation::prefix_get, 0, prefix, {}, {}}, [&](const response &answer) {
        return vlm::api::hand_out_aliases(answer.aliases, aliases, count);
    });
}

void vlm_free_results(vlm_connection_t /*handle*/, const char **aliases, size_t /*count*/)
{
    std::free(static_cast<void *>(aliases));
}

void vlm_free_buffer(vlm_connection_t /*handle*/, const void *buffer) { std::free(const_cast<void *>(buffer)); }

vlm_error_t vlm_expires_at(vlm_connection_t handle, const char *alias, uint64_t seconds_since_epoch)
{
    if (!usable(handle, alias))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::expires_at, seconds_since_epoch, alias, {}, {}});
}

vlm_error_t vlm_expires_from_now(vlm_connection_t handle, const char *alias, uint64_t seconds)
{
    if (!usable(handle, alias))
        return vlm_error_invalid_argument;
    return call_for_code(handle, {operation::expires_from_now, seconds, alias, {}, {}});
}

vlm_error_t vlm_get_expiry_time(vlm_connection_t handle, const char *alias, uint64_t *seconds_since_epoch)
{
    if (!usable(handle, alias) || !seconds_since_epoch)
        return vlm_error_invalid_argument;
    return call_and_take(handle, {operation::get_expiry, 0, alias, {}, {}}, [&](const response &answer) {
        *seconds_since_epoch = answer.number;
        return vlm_error_success;
    });
}

vlm_error_t vlm_node_config(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json, size_t *length)
{
    return node_text(handle, node, operation::node_config, json, length);
}

vlm_error_t vlm_node_status(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json, size_t *length)
{
    return node_text(handle, node, operation::node_status, json, length);
}

vlm_error_t vlm_node_topology(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json, size_t *length)
{
    return node_text(handle, node, operation::node_topology, json, length);
}

vlm_error_t vlm_stop_node(vlm_connection_t handle, const vlm_remote_node_t *node, const char *reason)
{
    if (!valid_text(reason))
        return vlm_error_invalid_argument;
    return guarded([&] {
        vlm::api::node_socket socket;
        response answer;
        return call_node(handle, node, {operation::stop_node, 0, reason, {}, {}}, answer, socket);
    });
}

} // extern "C"
