// The values of the shell's commands: one plain structure per command, and the
// variant that holds the one a line was parsed into.
//
// Texts (aliases, prefixes, reasons, hosts) are copies of the typed bytes;
// contents are slices into the parsed line, so the line must outlive the value.
#pragma once

#include "slice.hpp"

#include <vlm_api.h>

#include <boost/variant.hpp>

#include <cstdint>
#include <string>

namespace vlm {
class handle;
} // namespace vlm

namespace vlm::sh {

// A node address as typed on the line; the shell never resolves it.
struct endpoint {
    std::string host;
    std::uint16_t port = 0;
};

namespace command {

// The result of the last command run.
struct status {
    vlm_error_t error = vlm_error_success;
    bool exit_requested = false; // set only by the exit command
};

// The library's version and build texts; sets the status error to 0.
struct version {
    std::string operator()(vlm::handle &handle, status &result) const;
};

// The list of commands; sets the status error to 0.
struct help {
    std::string operator()(vlm::handle &handle, status &result) const;
};

struct exit {};
struct hop {};
struct remove_all {};

struct get {
    std::string alias;
};

struct get_expiry {
    std::string alias;
};

struct remove {
    std::string alias;
};

struct prefix_get {
    std::string prefix;
};

struct put {
    std::string alias;
    vlm::slice content;
};

struct update {
    std::string alias;
    vlm::slice content;
};

struct get_update {
    std::string alias;
    vlm::slice content;
};

struct remove_if {
    std::string alias;
    vlm::slice content; // the comparand
};

struct compare_and_swap {
    std::string alias;
    vlm::slice new_value;
    vlm::slice comparand;
};

struct expires_at {
    std::string alias;
    std::uint64_t expiry = 0; // seconds since the Unix epoch
};

struct expires_from_now {
    std::string alias;
    std::uint64_t delta = 0; // seconds from now
};

struct node_config {
    endpoint node;
};

struct node_status {
    endpoint node;
};

struct node_topology {
    endpoint node;
};

struct stop_node {
    endpoint node;
    std::string reason;
};

} // namespace command

// One parsed command; a default-constructed one holds the version command.
using command_variant =
    boost::variant<command::version, command::help, command::exit, command::hop, command::remove_all, command::get,
                   command::get_expiry, command::remove, command::prefix_get, command::put, command::update,
                   command::get_update, command::remove_if, command::compare_and_swap, command::expires_at,
                   command::expires_from_now, command::node_config, command::node_status, command::node_topology,
                   command::stop_node>;

} // namespace vlm::sh
