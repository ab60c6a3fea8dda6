// vlmsh: the interactive shell of the velmora database.
#include "application.hpp"
#include "command_line.hpp"
#include "run_shell.hpp"

#include <vlm/os_tools.hpp>
#include <vlm/signal_handler.hpp>
#include <vlm/standard_streams.hpp>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>

#include <pthread.h>

namespace {

// The file name of the program without its extension.
std::string program_name(const char *argv0)
{
    const std::string file = boost::filesystem::path(argv0 != nullptr ? argv0 : "").filename().string();
    return file.substr(0, file.rfind('.'));
}

// pthread_sigmask is declared non-throwing: through a plain pointer, the
// exception of a fault signal that comes just before the block reaches the
// caller.
int (*const volatile set_thread_mask)(int, const sigset_t *, sigset_t *) = ::pthread_sigmask;

// Called once the status is decided: from then on, a fault signal sent to the
// shell stays pending until it has ended, instead of a second dump or, after
// the uninstall, the previous action. The kernel still delivers a real fault,
// by its default action.
void hold_fault_signals(const sigset_t &fault_signals) { set_thread_mask(SIG_BLOCK, &fault_signals, nullptr); }

} // namespace

int main(int argc, char **argv)
{
    vlm::sys::reserve_standard_descriptors();
    struct config_parser {
        using configuration = vlm::sh::shell_config;
        static configuration parse(int count, char **arguments)
        {
            return vlm::sh::parse_command_line(count, arguments);
        }
    };
    using shell_application = vlm::application::application<config_parser, vlm::application::no_logger>;

    shell_application shell("velmora shell", argc, argv,
                            [](const shell_application *self) { return vlm::sh::run_shell(self->configuration); });

    vlm::configure_assert();
    vlm::configure_system_handlers();

    boost::system::error_code error;
    const boost::filesystem::path temporary = boost::filesystem::temp_directory_path(error);
    if (error) {
        std::cerr << "cannot get temporary directory: " << error.message() << '\n';
        return 1;
    }
    const boost::filesystem::path dump_name =
        boost::filesystem::unique_path(program_name(argc > 0 ? argv[0] : nullptr) + "_%%%%%%%%_dump.txt", error);
    if (error) {
        std::cerr << "cannot generate temporary file name: " << error.message() << '\n';
        return 1;
    }
    // Where the critical-signal handler writes its emergency dump.
    const boost::filesystem::path dump_path = temporary / dump_name;

    sigset_t fault_signals;
    sigemptyset(&fault_signals);
    for (const int signal_number : {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT})
        sigaddset(&fault_signals, signal_number);
    int status = 1;
    try {
        if (const auto failure = vlm::sys::install_signal_handler(dump_path)) {
            shell_application::panic(boost::format("cannot initialize error handling: %s") % failure.message());
            return failure.value();
        }
        std::setlocale(LC_ALL, "en_US.UTF-8");
        shell.parse_configuration();
        status = shell.run_application();
        hold_fault_signals(fault_signals);
    } catch (const std::exception &failure) {
        // While a fault's exception lives, a fault signal sent meanwhile is
        // dropped: held from here on, none comes between.
        hold_fault_signals(fault_signals);
        shell_application::panic(boost::format("exception caught: %s") % failure.what());
        status = 1;
    } catch (const boost::system::error_code &failure) {
        shell_application::panic(boost::format("exception caught: %s") % failure.message());
        status = 1;
    }
    vlm::sys::uninstall_signal_handler();
    return status;
}
