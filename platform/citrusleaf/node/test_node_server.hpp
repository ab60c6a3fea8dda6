// The test node's network side: one listening socket, one thread per
// connection, each reading one frame at a time and answering it.
#pragma once

#include "record_store.hpp"
#include "test_node_options.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace citrusleaf::node {

class test_node_server {
public:
    // Listens on options.address; throws std::runtime_error when it cannot.
    explicit test_node_server(const test_node_options &options);
    ~test_node_server();
    test_node_server(const test_node_server &) = delete;
    test_node_server &operator=(const test_node_server &) = delete;

    // Accepts connections until the process ends.
    [[noreturn]] void run();

private:
    void serve(int fd);
    // One request frame; false when the connection is to be closed.
    bool answer_frame(int fd, std::string_view frame, std::string &answer);
    void log_request(std::string_view frame);
    bool delays_next_answer();

    const test_node_options options_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    record_store store_;
    std::atomic<std::size_t> record_answers_ = 0;
    std::mutex log_mutex_;
    std::FILE *request_log_ = nullptr;
};

} // namespace citrusleaf::node
