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
#include <cstdio>
#include <cstdlib>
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
void hold_fault_signals()
{
    sigset_t fault_signals;
    sigemptyset(&fault_signals);
    for (const int signal_number : {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT})
        sigaddset(&fault_signals, signal_number);
    set_thread_mask(SIG_BLOCK, &fault_signals, nullptr);
}

using shell_logger = vlm::application::no_logger;

// The end of a run that an exception ended, a fault's included: status 1.
int reported(const char *failure)
{
    // While a fault's exception lives, a fault signal sent meanwhile is
    // dropped: held from here on, none comes between.
    hold_fault_signals();
    shell_logger::panic(boost::format("exception caught: %s") % failure);
    return 1;
}

std::terminate_handler next_terminate_handler = nullptr;

// A fault's exception that meets code which cannot pass it (a destructor
// that frees a large result, and munmap with it) reaches std::terminate
// after its dump: the shell ends as that fault ends it in main, not as an
// abort, which would write a second dump. It ends here, still on the signal
// handler's stack where the exception was thrown: no uninstall, which would
// unmap that stack, and no exit handlers, which would uninstall. Anything
// else goes on to the handler in place before.
[[noreturn]] void end_at_terminate()
{
    try {
        if (std::current_exception())
            throw;
    } catch (const vlm::sys::system_signal_exception &fault) {
        const int status = reported(fault.what());
        std::fflush(nullptr);
        std::_Exit(status);
    } catch (...) {
    }
    next_terminate_handler();
    std::abort();
}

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
    using shell_application = vlm::application::application<config_parser, shell_logger>;

    shell_application shell("velmora shell", argc, argv,
                            [](const shell_application *self) { return vlm::sh::run_shell(self->configuration); });

    vlm::configure_assert();
    vlm::configure_system_handlers();
    next_terminate_handler = std::set_terminate(end_at_terminate);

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

    int status = 1;
    try {
        if (const auto failure = vlm::sys::install_signal_handler(dump_path)) {
            shell_application::panic(boost::format("cannot initialize error handling: %s") % failure.message());
            return failure.value();
        }
        std::setlocale(LC_ALL, "en_US.UTF-8");
        shell.parse_configuration();
        // The command line alone may end the run: help, version, an option error.
        const auto &end_status = shell.configuration.end_status;
        status = end_status ? *end_status : shell.run_application();
        hold_fault_signals();
    } catch (const std::exception &failure) {
        status = reported(failure.what());
    } catch (const boost::system::error_code &failure) {
        status = reported(failure.message().c_str());
    }
    vlm::sys::uninstall_signal_handler();
    return status;
}
