// vlmd: a stand-alone database node that keeps its entries in memory.
#include "log.hpp"
#include "node_options.hpp"
#include "server.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char *argv[])
{
    vlm::node::node_options options;
    switch (vlm::node::parse_node_options(argc, argv, options, std::cout, std::cerr)) {
    case vlm::node::parse_outcome::help:
        return 0;
    case vlm::node::parse_outcome::invalid:
        return 1;
    case vlm::node::parse_outcome::run:
        break;
    }
    // The stop signals are read from a descriptor by the main loop: block
    // them before any thread starts, so that every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        vlm::node::server node(options);
        node.run();
        // Ends without freeing the entries one by one, which would hold up
        // the end of a stopped node for seconds when it holds millions; the
        // system takes the memory back at once.
        std::exit(0);
    } catch (const std::exception &error) {
        vlm::node::log_line(error.what());
        return 1;
    }
    return 0;
}
