#include "comparison/tester.hpp"

#include "comparison/client_factory.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace bench {
namespace {

// Store clients live until the process ends: a worker that has pushed its
// last result ends at once, without waiting for a connection to close or an
// in-process map to be torn down, which the run's total time would count.
// They are held here rather than leaked, so leak checkers see them reachable.
client *keep_until_exit(std::unique_ptr<client> store)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<client>> kept;
    const std::lock_guard<std::mutex> held(lock);
    kept.push_back(std::move(store));
    return kept.back().get();
}

} // namespace

tester::tester(config configuration, int thread_index)
    : settings(std::move(configuration)), store(keep_until_exit(make_client(settings))), thread(thread_index)
{}

void tester::run(std::uint64_t count, sampler &result, const std::function<void(progress_display *)> &loop)
{
    try {
        if (settings.threads == 1) {
            std::cout.flush();
            progress_display display(count, std::cout, "\n", "", "");
            loop(&display);
        } else {
            loop(nullptr);
        }
        result.ok = true;
    } catch (const std::exception &e) {
        std::cout.flush();
        std::cerr << "\ntest failed: " << e.what() << std::endl;
    }
}

} // namespace bench
