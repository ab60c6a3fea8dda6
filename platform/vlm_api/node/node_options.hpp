// The node's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace vlm::node {

struct node_options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 2836;
    std::size_t threads = 0;                   // 0: one per processor
    std::size_t max_entry_size = 128ULL << 20; // bytes
    // A frame that stays incomplete this long with no byte arriving, or
    // answers that wait this long with no byte taken, close their connection.
    std::chrono::seconds frame_timeout{30};
};

// Largest --max-entry-size: a request must fit a 32-bit frame length.
inline constexpr std::size_t max_entry_size_limit = std::size_t{1} << 30;

enum class parse_outcome { run, help, invalid };

// Parses argv into options. help: the help text went to out. invalid: a
// message went to err. Example: vlmd --address 127.0.0.1:4000 --threads 4
parse_outcome parse_node_options(int argc, const char *const argv[], node_options &options, std::ostream &out,
                                 std::ostream &err);

} // namespace vlm::node
