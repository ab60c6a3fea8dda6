// Turns one decoded request into its response frame: checks the arguments,
// runs the operation on the store and encodes the outcome. One handler per
// worker thread; it keeps the worker's scratch buffers.
#pragma once

#include "content.hpp"
#include "frame_block.hpp"
#include "output_queue.hpp"
#include "protocol/message.hpp"
#include "report.hpp"
#include "statistics.hpp"
#include "store.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::node {

class request_handler {
public:
    // on_stop is called with the reason of a stop_node request, after its
    // response has been appended.
    request_handler(store &entries, statistics &counters, const node_facts &facts, std::size_t worker,
                    std::function<void(std::string_view reason)> on_stop);

    // Appends the response to message to out. frame, when given, holds the
    // bytes that message points into; a put may keep it as the content. A
    // request that cannot get memory is answered with no_memory; throws
    // std::bad_alloc when even that answer cannot be appended.
    void answer(const protocol::request &message, std::shared_ptr<const frame_block> frame, output_queue &out);

private:
    // run, or no_memory when it cannot allocate.
    protocol::response run_in_memory(const protocol::request &message, const std::shared_ptr<const frame_block> &frame);
    protocol::response run(const protocol::request &message, const std::shared_ptr<const frame_block> &frame);

    store &entries_;
    statistics &counters_;
    const node_facts &facts_;
    std::size_t worker_;
    std::function<void(std::string_view)> on_stop_;
    content content_; // the content of the answer being made
    std::string text_;
    std::vector<std::string> aliases_;
};

} // namespace vlm::node
