// The logger object behind vlm::log::emit and vlm::log::flush: a lock-free
// queue of fixed-size records from a memory pool, drained to the sinks by
// one flush at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#define TBB_PREVIEW_MEMORY_POOL 1
#include <tbb/concurrent_queue.h>
#include <tbb/concurrent_vector.h>
#include <tbb/memory_pool.h>

#include <vlm/log_packet.hpp>
#include <vlm/log_sink.hpp>

namespace vlm::log {

namespace detail {

// Memory of the queue's pages, cache-aligned, from the C library's allocator.
// A page-sized request takes the calling thread's spare page if it has one:
// emit sets that page aside before it pushes, so a push never asks the heap
// and never fails. Other requests go to the heap and throw std::bad_alloc
// when it has nothing left.
void *allocate_queue_memory(std::size_t bytes);
void free_queue_memory(void *memory) noexcept;

template <typename T>
class queue_allocator {
public:
    using value_type = T;

    queue_allocator() noexcept = default;
    template <typename U>
    queue_allocator(const queue_allocator<U> &) noexcept
    {}

    T *allocate(std::size_t count) { return static_cast<T *>(allocate_queue_memory(count * sizeof(T))); }
    void deallocate(T *memory, std::size_t) noexcept { free_queue_memory(memory); }

    template <typename U>
    bool operator==(const queue_allocator<U> &) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const queue_allocator<U> &) const noexcept
    {
        return false;
    }
};

} // namespace detail

// The data members are public in the order their destruction needs (queue,
// then pool, then sinks); only the operations below change them.
class async_logger {
public:
    // The most records one pass of a flush takes from the queue.
    static constexpr std::size_t batch_size = 1000;
    // Records per slab of the pool.
    static constexpr std::uint32_t slab_records = 64;

    // No sinks, an empty queue. Throws std::runtime_error when the record
    // pool cannot be created.
    explicit async_logger(log_level level);
    // Flushes everything still queued first.
    ~async_logger();
    async_logger(const async_logger &) = delete;
    async_logger &operator=(const async_logger &) = delete;

    // Queues `message` as one record unless `level` is below the threshold.
    // Takes no lock, never throws. When the pool has no memory left a null
    // entry is queued in its place; when anything else fails (no memory for
    // the queue's next page or for the text) the message alone is dropped and
    // nothing is queued.
    //
    // Records are carved in order from slabs of slab_records, one slab per
    // emitting thread at a time, and a slab returns to the pool once the
    // flushes have passed all its records: the pool is asked once per
    // slab_records records, and a thread writes its records side by side
    // rather than into blocks last written by the flushing thread.
    void emit(log_level level, const boost::format &message) noexcept;

    // Appends a sink; the next batch reaches it. Safe while a flush runs.
    void add_sink(const log_sink &sink);

    // Sends every queued record to every sink, one batch at a time, until a
    // pass takes fewer than batch_size entries and no sink asked for another.
    // One flush runs at a time; one called from a sink on the thread that
    // flushes asks that flush for one more pass and returns.
    void flush();

    // One pass: takes up to batch_size entries, hands them to each sink in
    // turn, returns the records to the pool. True when fewer than batch_size
    // entries were taken. Only under `mutex`.
    bool partial_flush();

    const log_level threshold;
    // Tells this logger from an earlier one at the same address, for the
    // slab an emitting thread keeps.
    const std::uint64_t serial;
    // Serialises flushes.
    std::mutex mutex;
    // From the C library's allocator, which a fork leaves whole.
    tbb::concurrent_vector<log_sink, std::allocator<log_sink>> sinks;
    // The vector counts an element before constructing it, so a flush only
    // visits the first `built_sinks`, published once each append is done;
    // appends are serialised by `sinks_append_mutex`.
    std::mutex sinks_append_mutex;
    std::atomic<std::size_t> built_sinks{0};
    tbb::memory_pool<std::allocator<char>> pool;
    // Unbounded, strict FIFO; an entry is null or a record carved by emit.
    tbb::concurrent_queue<log_packet *, detail::queue_allocator<log_packet *>> queue;
};

} // namespace vlm::log
