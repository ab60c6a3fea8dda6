// The cost of emit on 1, 4 and 8 threads while a flush thread drains the
// records, against a mutex-protected queue of strings doing the same work:
// format the message, keep its text, and let a flush thread take it away.
// The *_on_4_cpus cases run 16 threads, and the flush thread, on CPUs 0-3:
// more threads than cores, as on a busy machine.
#include <vlm/logger.hpp>
#include <vlm/os_tools.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <benchmark/benchmark.h>

namespace {

// The CPUs of the main thread before a case pinned it; the benchmark's
// threads and the flush thread start from it, and so inherit the pinning.
cpu_set_t unpinned_cpus;

void pin_to_four_cpus()
{
    ::pthread_getaffinity_np(::pthread_self(), sizeof unpinned_cpus, &unpinned_cpus);
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int cpu = 0; cpu < 4; ++cpu)
        CPU_SET(cpu, &four);
    ::pthread_setaffinity_np(::pthread_self(), sizeof four, &four);
}

void unpin() { ::pthread_setaffinity_np(::pthread_self(), sizeof unpinned_cpus, &unpinned_cpus); }

constexpr int crowded_threads = 16;

// The logger with no sink and a flush service that passes every 10 ms,
// taking the records out and returning them to the pool, as the baseline's
// flush thread drops its records.
void start_logger(const benchmark::State &)
{
    vlm::log::init_logger(vlm::log::log_level::info, std::chrono::seconds(0));
}

void stop_logger(const benchmark::State &) { vlm::log::release_logger(); }

void emit(benchmark::State &state)
{
    const int thread = state.thread_index();
    int record = 0;
    for (auto _ : state)
        vlm::log::emit(vlm::log::log_level::info, boost::format("thread %d record %d") % thread % ++record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(emit)->Setup(start_logger)->Teardown(stop_logger)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void emit_on_4_cpus(benchmark::State &state) { emit(state); }
BENCHMARK(emit_on_4_cpus)
    ->Setup([](const benchmark::State &state) {
        pin_to_four_cpus();
        start_logger(state);
    })
    ->Teardown([](const benchmark::State &state) {
        stop_logger(state);
        unpin();
    })
    ->Threads(crowded_threads)
    ->UseRealTime();

// What every caller pays before emit runs: building the message. On several
// threads it shows the most any queue could reach on this machine.
void format_only(benchmark::State &state)
{
    const int thread = state.thread_index();
    int record = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize((boost::format("thread %d record %d") % thread % ++record).str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(format_only)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void format_only_on_4_cpus(benchmark::State &state) { format_only(state); }
BENCHMARK(format_only_on_4_cpus)
    ->Setup([](const benchmark::State &) { pin_to_four_cpus(); })
    ->Teardown([](const benchmark::State &) { unpin(); })
    ->Threads(crowded_threads)
    ->UseRealTime();

// What emit stamps a record with, and its text.
struct queued_record {
    std::uint64_t time_stamp;
    std::uint32_t thread_id;
    std::uint32_t process_id;
    std::string text;
};

// The plain alternative: records in a deque under one mutex, taken out by a
// thread that swaps the deque away every 10 ms and drops them.
class mutex_queue {
public:
    void start()
    {
        running_ = true;
        flusher_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (running_) {
                wake_.wait_for(lock, std::chrono::milliseconds(10));
                std::deque<queued_record> taken;
                taken.swap(queue_);
                lock.unlock();
                taken.clear();
                lock.lock();
            }
        });
    }
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        flusher_.join();
        queue_.clear();
    }
    void push(boost::format &message)
    {
        // Kept per thread, as emit keeps them.
        thread_local const std::uint32_t thread_id = vlm::current_thread_id();
        thread_local const std::uint32_t process_id = vlm::current_process_id();
        queued_record record{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count()),
                             thread_id, process_id, message.str()};
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(record));
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<queued_record> queue_;
    bool running_ = false;
    std::thread flusher_;
};

mutex_queue baseline;

void start_baseline(const benchmark::State &) { baseline.start(); }

void stop_baseline(const benchmark::State &) { baseline.stop(); }

void mutex_deque_push(benchmark::State &state)
{
    const int thread = state.thread_index();
    int record = 0;
    for (auto _ : state)
        baseline.push(boost::format("thread %d record %d") % thread % ++record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mutex_deque_push)
    ->Setup(start_baseline)
    ->Teardown(stop_baseline)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void mutex_deque_push_on_4_cpus(benchmark::State &state) { mutex_deque_push(state); }
BENCHMARK(mutex_deque_push_on_4_cpus)
    ->Setup([](const benchmark::State &state) {
        pin_to_four_cpus();
        start_baseline(state);
    })
    ->Teardown([](const benchmark::State &state) {
        stop_baseline(state);
        unpin();
    })
    ->Threads(crowded_threads)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
