// aerospike_test_node: a one-node store that speaks the Aerospike wire
// protocol, for the tests of our client and for trying the benchmark's
// Aerospike store out. It is not an Aerospike server: its figures are its own.
#include "test_node_options.hpp"
#include "test_node_server.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

int main(int argc, char *argv[])
{
    citrusleaf::node::test_node_options options;
    switch (citrusleaf::node::parse_test_node_options(argc, argv, options, std::cout, std::cerr)) {
    case citrusleaf::node::parse_outcome::help:
        return 0;
    case citrusleaf::node::parse_outcome::invalid:
        return 1;
    case citrusleaf::node::parse_outcome::run:
        break;
    }
    // The stop signals are taken by the main thread alone: block them before
    // any thread starts, so that every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        static citrusleaf::node::test_node_server node(options);
        std::thread([] { node.run(); }).detach();
        int stop_signal = 0;
        sigwait(&stop_signals, &stop_signal);
        // The connection threads may be in the middle of a request: end
        // without running destructors under them.
        _exit(0);
    } catch (const std::exception &error) {
        std::cerr << "aerospike_test_node: " << error.what() << "\n";
        return 1;
    }
}
