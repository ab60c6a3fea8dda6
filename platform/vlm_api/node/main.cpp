// vlmd: a stand-alone database node that keeps its entries in memory.
#include "log.hpp"
#include "node_options.hpp"
#include "server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Started with a standard descriptor closed, the node would get its
// listening socket or a descriptor of its stop loop there, and write its log
// lines into it: /dev/null takes every closed one first.
void fill_closed_standard_descriptors()
{
    int opened = ::open("/dev/null", O_RDWR);
    while (opened >= 0 && opened <= STDERR_FILENO)
        opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0)
        ::close(opened);
}

// The help text is what was asked for: when it cannot be written, that is a
// failure, said on standard error.
int status_after_help()
{
    errno = 0;
    if (std::cout.flush())
        return 0;
    vlm::node::log_line(std::string("cannot write to standard output: ") + std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    fill_closed_standard_descriptors();
    vlm::node::node_options options;
    switch (vlm::node::parse_node_options(argc, argv, options, std::cout, std::cerr)) {
    case vlm::node::parse_outcome::help:
        return status_after_help();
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
