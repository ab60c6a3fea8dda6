#include "connection.hpp"

#include "vlm_exception.hpp"

#include <string>
#include <utility>

namespace vlm::sh {
namespace {

constexpr int command_timeout = 10000;

} // namespace

void connect(command_runner &runner)
{
    const std::string address = runner.daemon.address().to_string();
    runner.handle.reset();
    vlm_connection_t opened = nullptr;
    translate_result(vlm_open(&opened, 0));
    // Owned at once, so a failure below closes it, after its errno was saved.
    vlm::handle fresh(opened);
    translate_result(vlm_set_option(fresh.get(), vlm_option_timeout, runner.timeout));
    translate_result(vlm_connect(fresh.get(), address.c_str(), runner.daemon.port()));
    runner.handle = std::move(fresh);
    // A failure here leaves the connecting time-out in place, which is harmless.
    vlm_set_option(runner.handle.get(), vlm_option_timeout, command_timeout);
}

} // namespace vlm::sh
