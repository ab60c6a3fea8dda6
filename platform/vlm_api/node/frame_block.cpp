#include "frame_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace vlm::node {
namespace {

// Frames up to this size take one block from the heap, which reuses freed
// memory; larger ones start with a mapping of this size.
constexpr std::size_t first_mapping = 256 * 1024;

std::size_t page_rounded(std::size_t size)
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

frame_block::frame_block(std::size_t frame_size) : frame_size_(frame_size)
{
    if (frame_size <= first_mapping) {
        data_ = static_cast<char *>(std::malloc(frame_size));
        if (!data_)
            throw std::bad_alloc();
        from_heap_ = true;
        mapped_ = frame_size;
        return;
    }
    void *mapped = ::mmap(nullptr, first_mapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<char *>(mapped);
    mapped_ = first_mapping;
}

frame_block::~frame_block()
{
    if (from_heap_)
        std::free(data_);
    else
        ::munmap(data_, mapped_);
}

char *frame_block::room(std::size_t &size)
{
    if (filled_ == mapped_) {
        // Doubling keeps the mapping within twice the bytes that arrived.
        const std::size_t grown = page_rounded(std::min(frame_size_, 2 * mapped_));
        void *moved = ::mremap(data_, mapped_, grown, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<char *>(moved);
        mapped_ = grown;
    }
    size = std::min(mapped_, frame_size_) - filled_;
    return data_ + filled_;
}

} // namespace vlm::node
