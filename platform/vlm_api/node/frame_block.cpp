#include "frame_block.hpp"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace vlm::node {
namespace {

constexpr std::size_t first_mapping = 256 * 1024;

std::size_t page_rounded(std::size_t size)
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

frame_block::frame_block(std::size_t frame_size) : frame_size_(frame_size)
{
    const std::size_t size = page_rounded(std::min(frame_size, first_mapping));
    void *mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<char *>(mapped);
    mapped_ = size;
}

frame_block::~frame_block() { ::munmap(data_, mapped_); }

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
