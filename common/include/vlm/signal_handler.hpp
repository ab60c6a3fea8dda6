// The critical-signal handler: turns SIGILL, SIGFPE, SIGSEGV, SIGBUS and
// SIGABRT into an emergency dump file (see error_context.hpp) and a
// controlled outcome. The faulting thread hands its fault to a dedicated
// signal thread, which writes the dump, logs, flushes and syncs, and then
// releases it. After SIGABRT the process ends with status 3, 3 seconds after
// the dump; after any other of the five the interrupted code receives a
// system_signal_exception. While a thread handles a fault (until that
// exception is destroyed), a fault signal sent to it is dropped and a real
// fault ends the process by its default action; once an abort is being
// served, the process ends with 3. A thread that cannot get its exception
// under way within 3 seconds of the dump (its fault struck inside malloc)
// is ended by the signal's default action.
//
// An exception can only leave a signal handler into code that has unwind
// information for the faulting instruction: build such code with
// -fnon-call-exceptions. raise, kill and abort are declared non-throwing, so
// a throw arriving at their call site ends in std::terminate.
//
// One handler per process. The thread that installs it gets an alternate
// signal stack (so a stack overflow is caught there) and must be the one
// that uninstalls it.
#pragma once

#include <csignal>
#include <exception>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vlm::sys {

// Thrown into the code interrupted by SIGILL, SIGFPE, SIGSEGV or SIGBUS once its dump is written.
class system_signal_exception : public std::exception {
public:
    explicit system_signal_exception(int caught_signal) noexcept;
    ~system_signal_exception() override;
    // "a system signal has been caught"
    const char *what() const noexcept override;

    int signal_number;
};

// Probes `dump_path` (see probe_writable_path; an empty path is not probed,
// and faults are then served without a dump), installs the five actions
// and the calling thread's alternate stack and starts the signal thread.
// Installed already: succeeds and changes nothing, whatever the path.
// Errors (nothing stays installed): the probe's error (EINVAL for a
// directory, EACCES, ...), ENOMEM (generic category) when the handler or its
// thread cannot be allocated, errno (system category) of a failed sigaction,
// sigaltstack, mmap or sem_init. The uninstall is also registered to run at
// exit, so that a program ending through exit() stops the signal thread
// before its statics are destroyed.
boost::system::error_code install_signal_handler(const boost::filesystem::path &dump_path);

// Restores the five previous actions and the alternate stack, then stops and
// joins the signal thread. A signal thread still busy 2 seconds after it was
// told to stop (stuck in a dump: a sync on a hung file system) is detached
// instead; it serves no later installation and, should it wake, writes into
// none of its dumps, even on the same path. Does nothing when no handler is
// installed.
void uninstall_signal_handler();

} // namespace vlm::sys

// The function the five actions install (with SA_SIGINFO | SA_ONSTACK).
extern "C" void execution_monitor_jumping_signal_handler(int signal_number, siginfo_t *info, void *context);
