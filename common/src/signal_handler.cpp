#include <vlm/signal_handler.hpp>

#include <vlm/detail/fault_description.hpp>
#include <vlm/error_context.hpp>
#include <vlm/logger.hpp>
#include <vlm/node.hpp>
#include <vlm/os_tools.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/lockfree/queue.hpp>

namespace vlm::sys {

system_signal_exception::~system_signal_exception() = default;

const char *system_signal_exception::what() const noexcept { return "a system signal has been caught"; }

namespace {

using handler_function = void (*)(int, siginfo_t *, void *);

// In this order they are installed and removed.
constexpr std::array<int, 5> handled_signals = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT};
constexpr std::uint64_t frame_capacity = 100;
// A faulting thread stops waiting for its dump when the signal thread has
// made no progress for this long: it is then stuck, for instance on a lock
// that the fault left held.
constexpr std::uint64_t stall_limit_ms = 10000;

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

boost::system::error_code generic_error(boost::system::errc::errc_t code)
{
    return boost::system::errc::make_error_code(code);
}

std::uint64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Waiting without a lock: the processor's pause instruction 1, 2, 4, 8 and
// 16 times, then a yield on every further turn. Safe in a signal handler.
class backoff {
public:
    void operator()()
    {
        if (pauses_ > 16) {
            sched_yield();
            return;
        }
        for (unsigned i = 0; i < pauses_; ++i)
            __builtin_ia32_pause();
        pauses_ *= 2;
    }

private:
    unsigned pauses_ = 1;
};

// One byte taken by compare-and-swap; the signal handler never takes it.
class spin_lock {
public:
    bool try_lock()
    {
        unsigned char expected = 0;
        return held_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void lock()
    {
        backoff wait;
        while (!try_lock())
            wait();
    }
    void unlock() { held_.store(0, std::memory_order_release); }

private:
    std::atomic<unsigned char> held_{0};
};

// How far the signal thread has got with one fault. The state lives here
// rather than on the faulting thread's stack, so that a thread that stops
// waiting leaves nothing behind that the signal thread would still touch.
enum service_state : int { slot_free, queued, copying, serving, served, abandoned };

struct message {
    std::atomic<int> *done;
    siginfo_t *info;
    void *context;
    void *frames[frame_capacity];
    std::int32_t frame_count;
};

class signal_handler;

// Guarded by __handler_lock: __signal_handler, __signal_thread and the handler's dump path.
spin_lock __handler_lock;
signal_handler *__signal_handler = nullptr;
std::thread *__signal_thread = nullptr;
bool __uninstall_registered = false;

std::atomic<bool> __thread_running{false};
sem_t __signal_semaphore;
// Fixed capacity: its nodes are part of the object, so a push never allocates.
boost::lockfree::queue<message, boost::lockfree::capacity<10>> __signal_queue;
// One slot per fault handed over; more than the queue holds, since faults
// beyond the tenth wait for room with their slot taken.
std::array<std::atomic<int>, 32> __service_slots{};
// Advanced by the signal thread whenever it takes up or finishes a fault.
std::atomic<std::uint64_t> __service_progress{0};
// Handlers between their entry and the hand-back of their fault.
std::atomic<int> __handlers_in_flight{0};
std::atomic<pid_t> __signal_thread_id{0};

// Tells a faulting thread that the signal thread has stalled.
class service_watch {
public:
    bool stalled()
    {
        const auto progress = __service_progress.load();
        const auto now = monotonic_ms();
        if (progress != seen_) {
            seen_ = progress;
            since_ = now;
            return false;
        }
        return now - since_ > stall_limit_ms;
    }

private:
    std::uint64_t seen_ = __service_progress.load();
    std::uint64_t since_ = monotonic_ms();
};

// The alternate signal stack, with a guard page below it so that a handler
// that overflows it faults instead of writing over other memory. Sized for
// the handler's frame with its message, the backtrace and the unwinder that
// carries the exception out: on this platform's signal frames the classic
// 8 KiB is too small for that.
class signal_stack {
public:
    signal_stack() = default;
    signal_stack(const signal_stack &) = delete;
    signal_stack &operator=(const signal_stack &) = delete;
    ~signal_stack()
    {
        if (mapping_ != MAP_FAILED)
            munmap(mapping_, guard_size() + usable_size());
    }

    static std::size_t usable_size()
    {
        const auto page = guard_size();
        const auto platform = static_cast<std::size_t>(std::max<long>(sysconf(_SC_SIGSTKSZ), MINSIGSTKSZ));
        const auto wanted = std::max<std::size_t>(64 * 1024, platform + 32 * 1024);
        return (wanted + page - 1) / page * page;
    }

    boost::system::error_code map()
    {
        mapping_ = mmap(nullptr, guard_size() + usable_size(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping_ == MAP_FAILED)
            return last_system_error();
        if (mprotect(mapping_, guard_size(), PROT_NONE) != 0)
            return last_system_error();
        return {};
    }

    stack_t area() const
    {
        stack_t stack{};
        stack.ss_sp = static_cast<char *>(mapping_) + guard_size();
        stack.ss_size = usable_size();
        return stack;
    }

private:
    static std::size_t guard_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

    void *mapping_ = MAP_FAILED;
};

// One signal's installation; its destructor removes it.
class signal_action {
public:
    signal_action(int signal, handler_function function) : signal_number(signal), handler(function) {}
    signal_action(const signal_action &) = delete;
    signal_action &operator=(const signal_action &) = delete;
    ~signal_action() { uninstall(); }

    boost::system::error_code install()
    {
        if (installed)
            return {};
        new_action = {};
        if (sigaction(signal_number, nullptr, &new_action) != 0)
            return last_system_error();
        if ((new_action.sa_flags & SA_SIGINFO) != 0 && new_action.sa_sigaction == handler)
            return {};
        // Exactly these flags: an inherited SA_RESETHAND or SA_NODEFER would
        // make the handler one-shot or re-entrant.
        new_action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        new_action.sa_sigaction = handler;
        if (sigemptyset(&new_action.sa_mask) != 0)
            return last_system_error();
        if (sigaction(signal_number, &new_action, &old_action) != 0)
            return last_system_error();
        installed = true;
        log::emit(log::log_level::debug, boost::format("handler for signal %d installed") % signal_number);
        return {};
    }

    void uninstall()
    {
        if (!installed)
            return;
        sigaction(signal_number, &old_action, nullptr);
        installed = false;
        log::emit(log::log_level::debug, boost::format("handler for signal %d uninstalled") % signal_number);
    }

private:
    int signal_number;
    bool installed = false;
    handler_function handler;
    struct sigaction old_action {};
    struct sigaction new_action {};
};

// The one handler object: the five actions and the installing thread's alternate stack.
class signal_handler {
public:
    explicit signal_handler(boost::filesystem::path path) noexcept : dump_path_(std::move(path)) {}
    signal_handler(const signal_handler &) = delete;
    signal_handler &operator=(const signal_handler &) = delete;
    ~signal_handler() { uninstall(); }

    const boost::filesystem::path &dump_path() const { return dump_path_; }

    boost::system::error_code install()
    {
        for (auto &action : actions) {
            if (const auto error = action.install()) {
                for (auto &installed : actions)
                    installed.uninstall();
                return error;
            }
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0)
            return last_system_error();
        // A stack already in force stays, unless it is too small to throw
        // from (a sanitizer's, for instance).
        if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= signal_stack::usable_size())
            return {};
        if (const auto error = alt_stack.map())
            return error;
        const auto ours = alt_stack.area();
        if (sigaltstack(&ours, nullptr) != 0)
            return last_system_error();
        previous_stack = current;
        stack_replaced = true;
        return {};
    }

    // Restores what install changed, and only that.
    void uninstall()
    {
        for (auto &action : actions)
            action.uninstall();
        if (stack_replaced) {
            sigaltstack(&previous_stack, nullptr);
            stack_replaced = false;
        }
    }

private:
    signal_stack alt_stack;
    boost::filesystem::path dump_path_;
    std::array<signal_action, handled_signals.size()> actions = {{
        {handled_signals[0], execution_monitor_jumping_signal_handler},
        {handled_signals[1], execution_monitor_jumping_signal_handler},
        {handled_signals[2], execution_monitor_jumping_signal_handler},
        {handled_signals[3], execution_monitor_jumping_signal_handler},
        {handled_signals[4], execution_monitor_jumping_signal_handler},
    }};
    stack_t previous_stack{};
    bool stack_replaced = false;
};

// Writes the dump of one fault, logs, flushes and syncs, then releases the faulting thread.
void serve(const message &fault, const boost::filesystem::path &dump_path)
{
    int state = queued;
    if (!fault.done->compare_exchange_strong(state, copying)) {
        fault.done->store(slot_free); // its thread stopped waiting
        return;
    }
    // Once these are copied, the faulting thread may stop waiting.
    const auto info = *fault.info;
    ucontext_t machine_context{};
    if (fault.context != nullptr)
        machine_context = *static_cast<const ucontext_t *>(fault.context);
    fault.done->store(serving);
    ++__service_progress;

    try {
        error_context context;
        context.info = &info;
        context.context = fault.context != nullptr ? &machine_context : nullptr;
        context.frames = fault.frames;
        context.frame_count = fault.frame_count;
        const auto count = static_cast<std::uint64_t>(std::max(fault.frame_count, 0));
        context.symbols.assign(count, std::string());
        if (const auto error = backtrace_symbols(fault.frames, count, context.symbols)) {
            log::emit(log::log_level::error,
                      boost::format("could not load symbols for backtrace: %s") % error.message());
            context.symbols.resize(count);
        }
        detail::describe_signal(context.description, &context.description_length, &info, context.context);
        context.dump(dump_path);
        log::emit(log::log_level::panic, boost::format("signal caught: %s") % context.description);
        // The fault may have struck inside a flush, with the logger's lock held.
        log::try_flush();
        ::sync();
        log::emit(log::log_level::info,
                  boost::format("synced to disks after receiving signal %d code %d") % info.si_signo % info.si_code);
    } catch (const std::exception &failure) {
        log::emit(log::log_level::error,
                  boost::format("could not handle signal %d: %s") % info.si_signo % failure.what());
    }

    state = serving;
    if (!fault.done->compare_exchange_strong(state, served))
        fault.done->store(slot_free);
    ++__service_progress;
}

void signal_handler_thread()
{
    __signal_thread_id = gettid();
    boost::filesystem::path dump_path;
    // An empty path is a path too: faults are then served without a dump.
    bool have_path = false;
    while (__thread_running && !have_path) {
        std::unique_lock<spin_lock> guard(__handler_lock, std::try_to_lock);
        if (!guard.owns_lock())
            continue;
        if (__signal_handler == nullptr) {
            log::emit(log::log_level::error,
                      boost::format("signal handler unavailable, cannot start signal handler thread"));
            return;
        }
        dump_path = __signal_handler->dump_path();
        have_path = true;
    }
    if (!__thread_running)
        return;
    log::emit(log::log_level::detailed,
              boost::format("signal handler thread started - will dump to %s - siginfo size %d context size %d") %
                  dump_path % sizeof(siginfo_t) % sizeof(ucontext_t));
    while (__thread_running) {
        message fault;
        if (__signal_queue.pop(fault))
            serve(fault, dump_path);
        while (sem_wait(&__signal_semaphore) != 0 && errno == EINTR) {
        }
    }
    log::emit(log::log_level::detailed, boost::format("signal handler thread exited"));
}

// The signal thread takes none of the five signals, so that a kill sent to
// the process reaches a thread that can be served.
std::thread start_signal_thread()
{
    sigset_t handled;
    sigemptyset(&handled);
    for (const auto signal_number : handled_signals)
        sigaddset(&handled, signal_number);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    struct mask_restorer {
        sigset_t mask;
        ~mask_restorer() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } const restorer{previous};
    return std::thread(signal_handler_thread);
}

// Clears __signal_handler after a failed install; the lock is held.
void discard_handler()
{
    __signal_handler->uninstall();
    delete __signal_handler;
    __signal_handler = nullptr;
}

// Out of service (on the signal thread itself, or once the thread stopped):
// one line, then the default action, which ends the process as soon as the
// handler returns.
void end_unserved(int signal_number)
{
    static constexpr char line[] = "critical signal that the signal thread cannot serve: no emergency dump\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

std::atomic<int> *claim_slot()
{
    for (auto &slot : __service_slots) {
        int expected = slot_free;
        if (slot.compare_exchange_strong(expected, queued))
            return &slot;
    }
    return nullptr;
}

// Hands the fault to the signal thread and waits until its dump is written,
// or until the signal thread has stalled. Takes no lock and allocates nothing.
void wait_for_service(siginfo_t *info, void *context)
{
    message fault{};
    fault.info = info;
    fault.context = context;
    fault.frame_count = static_cast<std::int32_t>(capture_backtrace(fault.frames, frame_capacity));

    service_watch watch;
    backoff wait;
    while ((fault.done = claim_slot()) == nullptr) {
        if (watch.stalled())
            return;
        wait();
    }
    while (!__signal_queue.push(fault)) {
        if (watch.stalled() || !__thread_running) {
            fault.done->store(slot_free);
            return;
        }
        wait();
    }
    sem_post(&__signal_semaphore);
    for (;;) {
        int state = fault.done->load();
        if (state == served) {
            fault.done->store(slot_free);
            return;
        }
        // While its fault is being copied, the signal thread still reads this thread's memory.
        if (state != copying && watch.stalled() && fault.done->compare_exchange_strong(state, abandoned))
            return;
        wait();
    }
}

// Bounded, so that a stalled signal thread cannot stop the uninstall.
void wait_for_handlers_in_flight()
{
    service_watch watch;
    backoff wait;
    while (__handlers_in_flight != 0 && !watch.stalled())
        wait();
}

void sleep_seconds(time_t seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

boost::system::error_code install_signal_handler(const boost::filesystem::path &dump_path)
{
    std::unique_lock<spin_lock> guard(__handler_lock);
    if (__signal_handler != nullptr)
        return {};
    guard.unlock();
    if (const auto error = probe_writable_path(dump_path))
        return error;
    // The first backtrace loads the unwinder, which allocates: never let that happen in a handler.
    void *frame = nullptr;
    capture_backtrace(&frame, 1);

    auto path = dump_path;
    guard.lock();
    if (__signal_handler != nullptr)
        return {};
    __signal_handler = new (std::nothrow) signal_handler(std::move(path));
    if (__signal_handler == nullptr)
        return generic_error(boost::system::errc::not_enough_memory);
    if (const auto error = __signal_handler->install()) {
        discard_handler();
        return error;
    }
    if (sem_init(&__signal_semaphore, 0, 0) != 0) {
        const auto error = last_system_error();
        discard_handler();
        return error;
    }
    // Faults abandoned by an earlier installation must not be served by this one.
    message stale;
    while (__signal_queue.pop(stale)) {
    }
    const auto undo_install = [] {
        __thread_running = false;
        sem_destroy(&__signal_semaphore);
        discard_handler();
    };
    __thread_running = true;
    const auto thread = new (std::nothrow) std::thread;
    if (thread == nullptr) {
        undo_install();
        return generic_error(boost::system::errc::not_enough_memory);
    }
    try {
        *thread = start_signal_thread();
    } catch (...) {
        delete thread;
        undo_install();
        throw;
    }
    __signal_thread = thread;
    if (!__uninstall_registered)
        __uninstall_registered = std::atexit(uninstall_signal_handler) == 0;
    guard.unlock();
    log::emit(log::log_level::debug, boost::format("signal handler for critical errors installed"));
    return {};
}

void uninstall_signal_handler()
{
    std::unique_lock<spin_lock> guard(__handler_lock);
    if (__signal_handler == nullptr)
        return;
    // First the actions: no new fault can then reach a thread that is about
    // to stop, while the faults already handed over are still served.
    __signal_handler->uninstall();
    guard.unlock();
    wait_for_handlers_in_flight();
    __thread_running = false;
    sem_post(&__signal_semaphore);

    guard.lock();
    if (__signal_thread != nullptr) {
        __signal_thread->join();
        delete __signal_thread;
        __signal_thread = nullptr;
        sem_destroy(&__signal_semaphore);
    }
    delete __signal_handler;
    __signal_handler = nullptr;
    log::emit(log::log_level::debug, boost::format("signal handler for critical errors uninstalled"));
}

} // namespace vlm::sys

extern "C" void execution_monitor_jumping_signal_handler(int signal_number, siginfo_t *info, void *context)
{
    using namespace vlm::sys;
    // A child that ended normally is no fault.
    if (info != nullptr && info->si_signo == SIGCHLD && info->si_code == CLD_EXITED && info->si_status == 0)
        return;
    ++__handlers_in_flight;
    if (!__thread_running || gettid() == __signal_thread_id) {
        --__handlers_in_flight;
        end_unserved(signal_number);
        return;
    }
    wait_for_service(info, context);
    if (signal_number == SIGABRT) {
        __thread_running = false;
        sem_post(&__signal_semaphore);
        sleep_seconds(3);
        _exit(3);
    }
    --__handlers_in_flight;
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
    throw system_signal_exception(signal_number);
}
