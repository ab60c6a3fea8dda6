#include "comparison/driver.hpp"

#include "comparison/console_report.hpp"
#include "comparison/csv_output.hpp"
#include "comparison/tester.hpp"

#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

namespace bench {

namespace {

// Results on their way from the workers to the output thread. Its nodes are
// fixed at construction, so a push never allocates; it fails while 128
// results wait.
boost::lockfree::queue<sampler *, boost::lockfree::capacity<128>> __results_queue;

void report(const sampler &result, csv_output &file)
{
    std::cout << result << std::flush;
    file(result);
}

void run_in_this_thread(const config &settings, const std::vector<test> &tests)
{
    std::cout << "running " << tests.size() << " test(s) in a single thread..." << std::endl;
    csv_output file(settings.output_file);
    tester run(settings, 0);
    for (const auto &t : tests)
        report(run(t), file);
    file.close();
}

// The results the output thread still waits for: N × T at the start, less
// those of workers that end early, so that it is never left waiting for
// results that will not come.
class results_due {
public:
    explicit results_due(std::uint64_t count) : due(count) {}
    void cancel(std::uint64_t count) { due.fetch_sub(count); }
    bool more_than(std::uint64_t received) const { return received < due.load(); }

private:
    std::atomic<std::uint64_t> due;
};

// Body of one worker. A failure is kept for the main thread, and the results
// this worker will not send are cancelled.
void run_test(const config &settings, const std::vector<test> &tests, int thread, results_due &due,
              std::exception_ptr &failure)
{
    std::uint64_t sent = 0;
    try {
        tester run(settings, thread);
        for (const auto &t : tests) {
            auto result = std::make_unique<sampler>(run(t));
            while (!__results_queue.push(result.get()))
                ; // the output thread makes room
            result.release();
            ++sent;
        }
    } catch (...) {
        failure = std::current_exception();
        due.cancel(tests.size() - sent);
    }
}

// Waiting of the output thread for the next result. Spinning would take a
// processor from the workers whose times are being measured, so it yields
// for a few polls, then sleeps a little between polls; a result is still
// taken within about a millisecond.
class empty_queue_backoff {
public:
    void wait()
    {
        if (polls < yielding_polls) {
            ++polls;
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void reset() { polls = 0; }

private:
    static constexpr int yielding_polls = 16;
    int polls = 0;
};

// Runs work; its exception is kept in failure unless one is kept already.
template <typename Work>
void keep_first_failure(std::exception_ptr &failure, Work work)
{
    try {
        work();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
}

// Body of the output thread: reports every result due, then closes the
// report; a failure is kept for the main thread.
void output_routine(const config &settings, const results_due &due, std::exception_ptr &failure)
{
    csv_output file(settings.output_file);
    empty_queue_backoff backoff;
    for (std::uint64_t received = 0; due.more_than(received);) {
        sampler *taken = nullptr;
        if (!__results_queue.pop(taken)) {
            backoff.wait(); // a worker is still testing
            continue;
        }
        backoff.reset();
        const std::unique_ptr<sampler> result(taken);
        ++received;
        keep_first_failure(failure, [&] { report(*result, file); });
    }
    keep_first_failure(failure, [&] { file.close(); });
}

void run_in_threads(const config &settings, const std::vector<test> &tests)
{
    const auto threads = static_cast<std::size_t>(settings.threads);
    std::cout << "running " << tests.size() << " test(s) in " << threads << " thread..." << std::endl;

    // Everything that may throw is made before the output thread starts, so
    // that no thread is left unjoined. One failure slot per worker, one for
    // starting them and one for the output thread: no lock is needed. The
    // first failure of a worker or of starting them ends the run; a failure
    // of the output thread (the report) is thrown after the closing line,
    // since every result has reached the console by then.
    results_due due(tests.size() * threads);
    std::vector<std::exception_ptr> failures(threads + 1);
    std::exception_ptr &start_failure = failures[threads];
    std::exception_ptr output_failure;
    std::vector<std::thread> workers;
    workers.reserve(threads);

    std::thread output(output_routine, std::cref(settings), std::cref(due), std::ref(output_failure));
    const auto start = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            workers.emplace_back(run_test, std::cref(settings), std::cref(tests), static_cast<int>(i), std::ref(due),
                                 std::ref(failures[i]));
        } catch (...) {
            start_failure = std::current_exception();
            due.cancel(tests.size() * (threads - i));
            break;
        }
    }
    for (auto &worker : workers)
        worker.join();
    const auto end = std::chrono::system_clock::now();
    output.join();

    for (const auto &failure : failures)
        if (failure)
            std::rethrow_exception(failure);

    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    std::cout << std::endl;
    std::cout << "All done! Total elapsed time: " << static_cast<double>(elapsed) / 1000000 << " ms" << std::endl;
    if (output_failure)
        std::rethrow_exception(output_failure);
}

} // namespace

void run_suite(const config &settings, const std::vector<test> &tests)
{
    if (settings.threads == 1)
        run_in_this_thread(settings, tests);
    else
        run_in_threads(settings, tests);
}

} // namespace bench
