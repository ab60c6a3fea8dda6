// Turns one decoded request into its response frame: checks the arguments,
// runs the operation on the store and encodes the outcome. One handler per
// worker thread; it keeps the worker's scratch buffers.
#pragma once

#include "protocol/message.hpp"
#include "report.hpp"
#include "statistics.hpp"
#include "store.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vlm::node {

class request_handler {
public:
    // on_stop is called with the reason of a stop_node request, after its
    // response has been appended.
    request_handler(store &entries, statistics &counters, const node_facts &facts, std::size_t worker,
                    std::function<void(std::string_view reason)> on_stop);

    // Appends the response to message to out.
    void answer(const protocol::request &message, std::string &out);

private:
    protocol::response run(const protocol::request &message);

    store &entries_;
    statistics &counters_;
    const node_facts &facts_;
    std::size_t worker_;
    std::function<void(std::string_view)> on_stop_;
    std::string content_;
    std::vector<std::string> aliases_;
};

} // namespace vlm::node
