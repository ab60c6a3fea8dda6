// Counters of the node's work for its status text. Each worker counts its
// operations in a slot of its own, so counting costs no shared cache line.
#pragma once

#include "protocol/message.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vlm::node {

class statistics {
public:
    static constexpr std::size_t operation_count = protocol::last_operation + 1;
    using operation_totals = std::array<std::uint64_t, operation_count>;

    explicit statistics(std::size_t workers) : slots_(new slot[workers]), workers_(workers) {}

    void count(std::size_t worker, protocol::operation op)
    {
        slots_[worker].operations[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    }
    void connection_opened()
    {
        open_.fetch_add(1, std::memory_order_relaxed);
        accepted_.fetch_add(1, std::memory_order_relaxed);
    }
    void connection_closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    // Sums over the workers, indexed by operation value.
    operation_totals operations() const
    {
        operation_totals sum{};
        for (std::size_t w = 0; w < workers_; ++w)
            for (std::size_t i = 0; i < operation_count; ++i)
                sum[i] += slots_[w].operations[i].load(std::memory_order_relaxed);
        return sum;
    }
    std::uint64_t open_connections() const { return open_.load(std::memory_order_relaxed); }
    std::uint64_t accepted_connections() const { return accepted_.load(std::memory_order_relaxed); }

private:
    struct alignas(64) slot {
        std::array<std::atomic<std::uint64_t>, operation_count> operations{};
    };
    std::unique_ptr<slot[]> slots_;
    std::size_t workers_;
    std::atomic<std::uint64_t> open_{0};
    std::atomic<std::uint64_t> accepted_{0};
};

} // namespace vlm::node
