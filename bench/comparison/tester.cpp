#include "comparison/tester.hpp"

#include "comparison/client_factory.hpp"

#include <iostream>
#include <utility>

namespace bench {

tester::tester(config configuration, int thread_index)
    : settings(std::move(configuration)), store(make_client(settings)), thread(thread_index)
{
}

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
