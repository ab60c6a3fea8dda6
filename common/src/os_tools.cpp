#include <vlm/os_tools.hpp>

#include <vlm/logger.hpp>

#include <cstdlib>
#include <exception>

namespace vlm {

namespace {

[[noreturn]] void terminate_handler()
{
    log::emit(log::log_level::panic, boost::format("terminate handler called"));
    log::flush();
    std::abort();
}

[[noreturn]] void unexpected_handler()
{
    log::emit(log::log_level::panic, boost::format("unexpected exception thrown"));
    log::flush();
    throw std::bad_exception();
}

} // namespace

void configure_assert() {}

void configure_system_handlers()
{
    std::set_terminate(terminate_handler);
    // Still installed for code built as older C++ that keeps dynamic exception
    // specifications; the call itself is deprecated in C++17.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::set_unexpected(unexpected_handler);
#pragma GCC diagnostic pop
}

} // namespace vlm
