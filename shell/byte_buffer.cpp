/*
 * Appending goes through prepare and commit: prepare grows the block with realloc when the free
 * room is too small, and append copies into that room before committing it.
 */
#include "byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace vlm::sh {

void byte_buffer::append(const void *bytes, std::size_t length)
{
    if (length == 0)
        return;
    std::memcpy(prepare(length), bytes, length);
    commit(length);
}

unsigned char *byte_buffer::prepare(std::size_t length)
{
    if (length > capacity_ - size_) {
        if (length > std::numeric_limits<std::size_t>::max() / 2 - size_)
            throw std::bad_alloc();
        // Doubling keeps many small appends cheap; for example, size 10, capacity 16 and length 20
        // give max(30, 32) = 32.
        const std::size_t capacity = std::max(size_ + length, capacity_ * 2);
        void *grown = std::realloc(bytes_.get(), capacity);
        if (grown == nullptr)
            throw std::bad_alloc();
        static_cast<void>(bytes_.release()); // realloc has freed or kept the old block
        // Releasing first matters because reset on a still-owned pointer would free it, even when
        // realloc returned the same address.
        bytes_.reset(static_cast<unsigned char *>(grown));
        capacity_ = capacity;
    }
    return bytes_.get() + size_;
}

} // namespace vlm::sh
