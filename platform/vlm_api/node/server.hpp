// The node as a whole: the listening socket, the worker pool, the store and
// the main thread's loop, which accepts connections, deals them out to the
// workers in turn, drops expired entries once a second and waits for the
// stop (a stop_node request, SIGINT or SIGTERM).
#pragma once

#include "node_options.hpp"
#include "report.hpp"
#include "statistics.hpp"
#include "store.hpp"
#include "worker.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlm::node {

class server {
public:
    // Binds and listens. SIGINT and SIGTERM must already be blocked in the
    // calling thread, so that the workers inherit the mask and the main
    // loop receives them. Throws std::runtime_error with a message.
    explicit server(const node_options &options);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Serves until the stop; logs start and stop.
    void run();

private:
    void accept_all();
    // Logs how many attempts to accept failed in a row, and starts the count afresh.
    void report_accept_failures();
    // Called by a worker for a stop_node request.
    void request_stop(std::string_view reason);
    std::string wait_for_stop();

    node_options options_;
    node_facts facts_;
    store entries_;
    statistics counters_;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    int stop_fd_ = -1;
    std::mutex stop_lock_;
    std::string stop_reason_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::size_t next_worker_ = 0;
    // Failed accepts in a row, all with the error accept_error_.
    unsigned long accept_failures_ = 0;
    int accept_error_ = 0;
};

} // namespace vlm::node
