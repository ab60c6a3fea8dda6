#include "comparison/tester.hpp"

#include "comparison/client_factory.hpp"

#include <cerrno>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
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

// "test failed: " and text on a line of its own, in one write, so that the
// lines of threads failing at once never mix. (A pipe takes a write of up to
// 4096 bytes whole; a longer text may be split, but its line stays whole
// wherever stderr goes to a file or a terminal.)
void report_failure(const char *text)
{
    const std::string line = std::string("\ntest failed: ") + text + "\n";
    std::cerr.flush();
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written > 0)
            done += static_cast<std::size_t>(written);
        else if (written < 0 && errno != EINTR)
            return;
    }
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
        report_failure(e.what());
    }
}

} // namespace bench
