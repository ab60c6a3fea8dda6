/*
 * vlm_api.h - client library of the velmora key-value database.
 *
 * One handle is one TCP connection to one node. A handle is not thread-safe:
 * use one handle per thread. Handles share nothing else, so many threads can
 * work at once, each with its own handle.
 *
 * Every call returns a vlm_error: 0 on success, a code below otherwise.
 * Texts (aliases, prefixes, reasons, results) are NUL-terminated; contents are
 * binary (pointer and length, any byte value).
 *
 * Ownership: a buffer returned by vlm_get_buffer, vlm_get_buffer_update,
 * vlm_compare_and_swap and the node calls belongs to the caller until it is
 * given back with vlm_free_buffer; a result list of vlm_prefix_get until it is
 * given back with vlm_free_results (also with a count of 0). After a failed
 * call nothing is returned and nothing must be given back. An empty content is
 * returned as a null pointer with a length of 0.
 *
 * Expiry values are seconds since the Unix epoch; 0 means "never expires".
 * An entry whose expiry has come is absent for every call.
 *
 * Time-out: every call that talks to a node (connecting included) gives up
 * with vlm_error_timeout after the handle's time-out, 10000 ms unless set.
 * After vlm_error_timeout, vlm_error_connection_lost or vlm_error_protocol,
 * and after any other failure while a request is on its way (a fault
 * signal's exception thrown into the wait gives vlm_error_system), the
 * handle's connection is closed: later calls give vlm_error_connection_lost
 * until vlm_connect succeeds again. Every request carries an identifier that
 * its answer repeats: a frame that does not repeat it (one the node sent
 * unasked, an answer sent twice or late), and bytes after an answer, fail
 * the call that finds them with vlm_error_protocol; that call's request has
 * gone out and may have been carried out. A node that closed the connection
 * fails the next call with vlm_error_connection_lost. A request already sent
 * when its time-out came may still be carried out by the node later, even
 * after requests sent since on a new connection. Calls on a handle never
 * connected, or whose last vlm_connect failed (a fault signal's exception
 * thrown into its wait included), give vlm_error_not_connected. Null handles
 * and null, empty or over-long aliases give vlm_error_invalid_argument.
 */
#ifndef VLM_API_H
#define VLM_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Opaque connection handle; null means none. */
typedef struct vlm_connection *vlm_connection_t;

/* Result codes. The enumeration shares its name with the vlm_error() call,
 * as C allows for tags; vlm_error_t names the same type. */
typedef enum vlm_error {
    vlm_error_success = 0,
    vlm_error_system = 1,             /* a system call failed; errno is meaningful */
    vlm_error_not_connected = 2,      /* the handle has no connection */
    vlm_error_no_memory = 3,          /* not enough memory */
    vlm_error_not_found = 4,          /* alias not found */
    vlm_error_already_exists = 5,     /* alias already exists */
    vlm_error_no_match = 6,           /* content does not match the comparand */
    vlm_error_buffer_too_small = 7,   /* the caller's buffer cannot hold the content */
    vlm_error_invalid_argument = 8,   /* null, empty or over-long argument */
    vlm_error_connection_refused = 9, /* nobody listens at the address */
    vlm_error_connection_lost = 10,   /* the node closed the connection */
    vlm_error_timeout = 11,           /* the node did not answer in time */
    vlm_error_protocol = 12,          /* the node's answer cannot be understood */
    vlm_error_entry_too_large = 13,   /* content over the node's entry limit */
    vlm_error_host_not_found = 14     /* the node's host name cannot be resolved */
} vlm_error_t;

/* Options of vlm_set_option. */
enum vlm_option {
    vlm_option_timeout = 0 /* int, milliseconds; bounds connecting and every request */
};

/* Longest alias, in bytes, without its terminator. */
#define VLM_MAX_ALIAS_LENGTH 1024

/* A node named by the node calls. callers set error to -1; it is not read. */
typedef struct vlm_remote_node {
    const char *address; /* host name or numeric address, resolved by the library */
    uint16_t port;       /* host byte order */
    int32_t error;
} vlm_remote_node_t;

/* Creates an unconnected handle into *handle. flags must be 0 (other values
 * are reserved and ignored today). */
vlm_error_t vlm_open(vlm_connection_t *handle, int flags);
/* Sets an option; vlm_option_timeout takes one int (milliseconds, > 0). */
vlm_error_t vlm_set_option(vlm_connection_t handle, int option, ...);
/* Connects to a node given by numeric address text and port (host order);
 * a host name is resolved too (the time-out does not bound the system
 * resolver's wait). A connected handle is reconnected. */
vlm_error_t vlm_connect(vlm_connection_t handle, const char *address, uint16_t port);
/* Closes the connection and frees the handle; null is ignored. */
void vlm_close(vlm_connection_t handle);
/* Releases process-wide state; may be called more than once. */
void vlm_uninitialize_api(void);

/* Writes the message of code into buffer, NUL-terminated within size (cut
 * if needed; nothing is written when size is 0). Unknown codes: "unknown error". */
void vlm_error(vlm_error_t code, char *buffer, size_t size);
const char *vlm_version(void);
const char *vlm_build(void);

/* Stores a new entry; fails with vlm_error_already_exists when alias exists. */
vlm_error_t vlm_put(vlm_connection_t handle, const char *alias, const void *data, size_t size, uint64_t expiry);
/* Creates or replaces an entry. */
vlm_error_t vlm_update(vlm_connection_t handle, const char *alias, const void *data, size_t size, uint64_t expiry);
/* Copies the content into buffer; *size is the buffer's size on input, the
 * content's size on output (also when vlm_error_buffer_too_small). */
vlm_error_t vlm_get(vlm_connection_t handle, const char *alias, void *buffer, size_t *size);
/* Returns the content in a library buffer. */
vlm_error_t vlm_get_buffer(vlm_connection_t handle, const char *alias, const void **content, size_t *content_size);
/* Stores the new content and returns the previous one. When the alias is
 * absent the entry is created and the previous content is empty (null, 0). */
vlm_error_t vlm_get_buffer_update(vlm_connection_t handle, const char *alias, const void *data, size_t size,
                                  uint64_t expiry, const void **previous, size_t *previous_size);
/* When the content equals the comparand, stores the new content and returns the
 * previous one; otherwise fails with vlm_error_no_match and returns nothing. */
vlm_error_t vlm_compare_and_swap(vlm_connection_t handle, const char *alias, const void *data, size_t size,
                                 const void *comparand, size_t comparand_size, uint64_t expiry, const void **previous,
                                 size_t *previous_size);
vlm_error_t vlm_remove(vlm_connection_t handle, const char *alias);
/* Removes the entry only when its content equals the comparand. */
vlm_error_t vlm_remove_if(vlm_connection_t handle, const char *alias, const void *comparand, size_t comparand_size);
/* Removes every entry of the node. */
vlm_error_t vlm_remove_all(vlm_connection_t handle);
/* Returns the aliases that start with prefix (empty: all), in ascending byte
 * order. No match is a success with a count of 0 and a null list. */
vlm_error_t vlm_prefix_get(vlm_connection_t handle, const char *prefix, const char ***aliases, size_t *count);
void vlm_free_results(vlm_connection_t handle, const char **aliases, size_t count);
void vlm_free_buffer(vlm_connection_t handle, const void *buffer);

/* Sets the expiry of an existing entry; 0 makes it never expire. */
vlm_error_t vlm_expires_at(vlm_connection_t handle, const char *alias, uint64_t seconds_since_epoch);
/* Sets the expiry to now plus seconds; 0 makes the entry expire at once. */
vlm_error_t vlm_expires_from_now(vlm_connection_t handle, const char *alias, uint64_t seconds);
/* *seconds_since_epoch is 0 when the entry never expires. */
vlm_error_t vlm_get_expiry_time(vlm_connection_t handle, const char *alias, uint64_t *seconds_since_epoch);

/* The node calls open a connection of their own to the node named by the
 * record and return a JSON text whose length counts its terminator. They use
 * only the handle's time-out: the handle need not be connected. */
vlm_error_t vlm_node_config(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json, size_t *length);
vlm_error_t vlm_node_status(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json, size_t *length);
vlm_error_t vlm_node_topology(vlm_connection_t handle, const vlm_remote_node_t *node, const char **json,
                              size_t *length);
/* Asks the node to stop gracefully; reason (at most VLM_MAX_ALIAS_LENGTH
 * bytes) is logged by the node. A null record or address gives
 * vlm_error_invalid_argument. */
vlm_error_t vlm_stop_node(vlm_connection_t handle, const vlm_remote_node_t *node, const char *reason);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* VLM_API_H */
