// The shell's parsed command line.
#pragma once

#include "byte_buffer.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace vlm::sh {

struct shell_config {
    boost::asio::ip::tcp::endpoint daemon; // the node; 127.0.0.1:2836 unless given
    byte_buffer command;                   // the one-shot command's raw bytes; empty: interactive
    // Set when the command line alone ends the run (help, version, an
    // option error): the exit status, with nothing to connect to.
    std::optional<int> end_status;
};

} // namespace vlm::sh
