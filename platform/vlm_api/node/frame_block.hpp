// The bytes of one large request frame, received in place. A frame of up to
// 256 KiB takes one heap block; a larger one gets a mapping of its own that
// grows with the bytes that arrive, never past the size the frame declares,
// so that a peer that only announces a large frame commits no memory;
// growing moves pages instead of copying them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vlm::node {

class frame_block {
public:
    // Maps room for the first bytes; frame_size is the whole frame's size.
    // Throws std::bad_alloc when memory cannot be mapped.
    explicit frame_block(std::size_t frame_size);
    ~frame_block();
    frame_block(const frame_block &) = delete;
    frame_block &operator=(const frame_block &) = delete;

    // Room for the next bytes of the frame, grown when the block is full;
    // never more than the frame still lacks. Throws std::bad_alloc.
    char *room(std::size_t &size);
    // Counts size bytes written at room().
    void commit(std::size_t size) { filled_ += size; }
    bool complete() const { return filled_ == frame_size_; }
    std::string_view bytes() const { return {data_, filled_}; }

private:
    char *data_ = nullptr;
    bool from_heap_ = false;
    std::size_t mapped_ = 0; // bytes allocated
    std::size_t filled_ = 0;
    std::size_t frame_size_;
};

} // namespace vlm::node
