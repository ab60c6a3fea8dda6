// The shell's parsed command line.
#pragma once

#include "byte_buffer.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace vlm::sh {

struct shell_config {
    boost::asio::ip::tcp::endpoint daemon; // the node; 127.0.0.1:2836 unless given
    byte_buffer command;                   // the one-shot command's raw bytes; empty: interactive
};

} // namespace vlm::sh
