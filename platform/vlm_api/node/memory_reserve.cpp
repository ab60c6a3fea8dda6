#include "memory_reserve.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <sys/mman.h>

namespace vlm::node {
namespace {

// Enough for the buffers of many connections and their answers, whichever
// allocator serves them. A mapping that is never touched: it costs address
// space (which is what an address-space limit counts), no memory.
constexpr std::size_t reserve_size = 16 * 1024 * 1024;

std::mutex reserve_lock;
void *reserve = nullptr;
std::atomic<bool> spent{false};

} // namespace

bool hold_memory_reserve() noexcept
{
    const std::lock_guard<std::mutex> held(reserve_lock);
    if (reserve == nullptr) {
        void *const mapped =
            ::mmap(nullptr, reserve_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        reserve = mapped == MAP_FAILED ? nullptr : mapped;
    }
    spent = false;
    return reserve != nullptr;
}

void spend_memory_reserve() noexcept
{
    const std::lock_guard<std::mutex> held(reserve_lock);
    spent = true;
    if (reserve != nullptr)
        ::munmap(reserve, reserve_size);
    reserve = nullptr;
}

bool memory_reserve_spent() noexcept { return spent.load(std::memory_order_relaxed); }

void note_memory_returned() noexcept
{
    if (spent.load(std::memory_order_relaxed))
        hold_memory_reserve();
}

} // namespace vlm::node
