#include "memory_reserve.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <sys/mman.h>

namespace vlm::node {
namespace {

// 16 MiB in all: enough for the buffers of many connections and their
// answers, whichever allocator serves them. Mappings that are never
// touched: they cost address space (which is what an address-space limit
// counts), no memory. Held in pieces, so that what the address space allows
// is held when the whole cannot be: the allocator keeps much of what
// dropped entries free for new entries, not for the system.
constexpr std::size_t piece_size = 1024 * 1024;
constexpr std::size_t piece_count = 16;

std::mutex reserve_lock;
// The first held pieces are mapped; guarded by reserve_lock.
std::array<void *, piece_count> pieces{};
std::size_t held = 0;
// Changed under reserve_lock, read without it.
std::atomic<bool> whole{false};
std::atomic<bool> spent{false};

void *map(std::size_t size) noexcept
{
    void *const mapped = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
}

// Maps the pieces that are missing, as far as the address space allows.
// Called with reserve_lock held.
void top_up() noexcept
{
    for (; held < piece_count; ++held) {
        pieces[held] = map(piece_size);
        if (pieces[held] == nullptr)
            return;
    }
    whole = true;
}

// True when the whole reserve and a piece more could be mapped: memory has
// come back beyond what the spent reserve gave. Maps nothing for good, so
// that the reserve stays given while it does not.
bool room_beyond_reserve() noexcept
{
    constexpr std::size_t size = (piece_count + 1) * piece_size;
    void *const probe = map(size);
    if (probe == nullptr)
        return false;
    ::munmap(probe, size);
    return true;
}

// Ends a refusal of contents when entries were dropped or address space has
// come back, then holds back what is missing of the reserve. Called with
// reserve_lock held.
void take_contents_again(bool entries_dropped) noexcept
{
    if (spent && (entries_dropped || room_beyond_reserve()))
        spent = false;
    if (!spent)
        top_up();
}

} // namespace

void hold_memory_reserve() noexcept
{
    if (whole.load(std::memory_order_acquire))
        return;
    const std::lock_guard<std::mutex> locked(reserve_lock);
    take_contents_again(false);
}

void spend_memory_reserve() noexcept
{
    const std::lock_guard<std::mutex> locked(reserve_lock);
    spent = true;
    whole = false;
    for (; held > 0; --held)
        ::munmap(pieces[held - 1], piece_size);
}

bool memory_for_contents() noexcept
{
    if (!spent.load(std::memory_order_acquire))
        return true;
    const std::lock_guard<std::mutex> locked(reserve_lock);
    take_contents_again(false);
    return !spent;
}

void note_memory_returned() noexcept
{
    if (!spent.load(std::memory_order_acquire))
        return;
    const std::lock_guard<std::mutex> locked(reserve_lock);
    take_contents_again(true);
}

} // namespace vlm::node
