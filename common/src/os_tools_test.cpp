#include <vlm/os_tools.hpp>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Without a logger the installed handler aborts without a word, where the
// standard library's own handler would describe the exception on standard
// error; so an empty standard error shows that ours ran.
TEST(terminate_handler, aborts_silently_without_a_logger)
{
    EXPECT_EXIT(
        {
            vlm::configure_assert();
            vlm::configure_system_handlers();
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(terminate_handler, ends_an_exception_that_leaves_a_thread_the_same_way)
{
    EXPECT_EXIT(
        {
            vlm::configure_system_handlers();
            vlm::configure_system_handlers();
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(unexpected_handler, throws_bad_exception)
{
    vlm::configure_system_handlers();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto const handler = std::get_unexpected();
#pragma GCC diagnostic pop
    EXPECT_THROW(handler(), std::bad_exception);
}

} // namespace
