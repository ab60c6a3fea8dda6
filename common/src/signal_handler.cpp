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
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/lockfree/queue.hpp>

namespace vlm::sys {

namespace {

// How far the signal thread has got with one fault. The state lives here
// rather than on the faulting thread's stack, so that a thread that stops
// waiting leaves nothing behind that the signal thread would still touch.
// After `served`, a fault that is to be thrown stays in its slot until its
// exception is constructed (`thrown`): the signal thread watches for that.
enum service_state : int { slot_free, queued, copying, serving, served, abandoned, thrown };

struct service_slot {
    std::atomic<int> state{slot_free};
    std::atomic<pid_t> thread{0};
};

// Per thread, and read in the handler: initial-exec storage is reached
// without a call that could allocate.
// Set from the handler's entry until the exception it threw is destroyed:
// a signal that comes meanwhile belongs to the fault being handled.
[[gnu::tls_model("initial-exec")]] thread_local bool __handling_fault = false;
// The slot of the fault whose exception this thread is about to throw.
[[gnu::tls_model("initial-exec")]] thread_local service_slot *__awaited_throw = nullptr;
// The exception this thread's handler threw, while it lives.
[[gnu::tls_model("initial-exec")]] thread_local const system_signal_exception *__thrown_exception = nullptr;

} // namespace

// Runs once the exception's allocation has returned: the throw is under way.
system_signal_exception::system_signal_exception(int caught_signal) noexcept : signal_number(caught_signal)
{
    if (!__handling_fault || __thrown_exception != nullptr)
        return;
    __thrown_exception = this;
    if (auto *const slot = std::exchange(__awaited_throw, nullptr))
        slot->state.store(thrown);
}

system_signal_exception::~system_signal_exception()
{
    if (__thrown_exception == this) {
        __thrown_exception = nullptr;
        __handling_fault = false;
    }
}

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
// A thread released from its fault constructs its exception within moments,
// unless the throw's allocation waits on a lock that the fault left held
// (a fault inside malloc).
constexpr std::uint64_t throw_limit_ms = 3000;
// Told to stop, the signal thread ends within moments, unless it is stuck in
// a dump (a sync on a hung file system): uninstall waits no longer for it.
constexpr std::uint64_t stop_limit_ms = 2000;

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto signal_number : handled_signals)
        sigaddset(&set, signal_number);
    return set;
}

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

struct message {
    service_slot *done;
    // The installation that was in force when the fault was handed over.
    std::uint64_t installation;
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
std::array<service_slot, 32> __service_slots{};
// Advanced by the signal thread whenever it takes up or finishes a fault.
std::atomic<std::uint64_t> __service_progress{0};
// Handlers between their entry and the hand-back of their fault.
std::atomic<int> __handlers_in_flight{0};
std::atomic<pid_t> __signal_thread_id{0};
// Set once an abort is handed over: the process then ends with 3.
std::atomic<bool> __abort_under_way{false};
// Numbers the installations. A signal thread serves its own only, so that
// one that an uninstall left behind stops once it wakes.
std::atomic<std::uint64_t> __installation{0};
// One dump at a time: a thread left behind in the middle of its dump
// finishes it before a later installation's thread starts one in the same file.
std::mutex __dump_lock;
// The progress count at which a faulting thread found the signal thread
// stalled: until it moves again, the next waiter need not wait as long.
std::atomic<std::uint64_t> __stalled_at{~std::uint64_t{0}};
// The installation whose signal thread ended last.
std::atomic<std::uint64_t> __thread_ended{0};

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
        // Found stalled already by an earlier fault and not moved since: an
        // abort that follows a fault on a hung dump ends in its 3 seconds.
        if (progress == __stalled_at)
            return true;
        if (now - since_ <= stall_limit_ms)
            return false;
        __stalled_at = progress;
        return true;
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
        // None of the five nests inside the handler: one sent meanwhile waits
        // until the handler is done with this one, and a real fault there
        // ends the process by its default action.
        new_action.sa_mask = handled_set();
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

// One line on standard error, then the signal's default action for `thread`:
// the process ends as an unhandled fault ends it, with a core where enabled.
// On the handler's own thread the signal is blocked until the handler
// returns, so the end comes then.
template <std::size_t Length>
void end_by_default_action(const char (&line)[Length], pid_t thread, int signal_number)
{
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, Length - 1);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    tgkill(getpid(), thread, signal_number);
}

// Out of service (on the signal thread itself, once the thread stopped, or a
// real fault while the thread handles one): no dump, the default action.
void end_unserved(int signal_number)
{
    end_by_default_action("critical signal that the signal thread cannot serve: no emergency dump\n", gettid(),
                          signal_number);
}

void sleep_microseconds(std::uint64_t microseconds)
{
    timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// After its dump, a fault other than an abort is to reach its thread as an
// exception. When that does not get under way in time, the thread is stuck,
// typically in the exception's allocation behind the lock of a malloc that
// the fault interrupted: the process then ends by the signal itself.
void await_throw(service_slot &slot, int signal_number)
{
    const auto deadline = monotonic_ms() + throw_limit_ms;
    while (slot.state.load() == served) {
        if (monotonic_ms() > deadline) {
            end_by_default_action("critical signal: its exception could not be thrown, the process ends by the "
                                  "signal\n",
                                  slot.thread.load(), signal_number);
            return;
        }
        // Short: an uninstall that follows the exception joins this thread.
        sleep_microseconds(50);
    }
    int state = thrown;
    slot.state.compare_exchange_strong(state, slot_free);
}

// Writes the dump of one fault, logs, flushes and syncs, then releases the
// faulting thread. A thread left behind by its installation writes no dump.
void serve(const message &fault, const boost::filesystem::path &dump_path, std::uint64_t installation)
{
    auto &slot = *fault.done;
    int state = queued;
    if (!slot.state.compare_exchange_strong(state, copying)) {
        slot.state.store(slot_free); // its thread stopped waiting
        return;
    }
    // Once these are copied, the faulting thread may stop waiting.
    const auto info = *fault.info;
    ucontext_t machine_context{};
    if (fault.context != nullptr)
        machine_context = *static_cast<const ucontext_t *>(fault.context);
    slot.state.store(serving);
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
        {
            const std::lock_guard<std::mutex> one_dump_at_a_time(__dump_lock);
            if (__installation == installation)
                context.dump(dump_path);
        }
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
    const bool released = slot.state.compare_exchange_strong(state, served);
    if (!released)
        slot.state.store(slot_free);
    ++__service_progress;
    if (released && info.si_signo != SIGABRT)
        await_throw(slot, info.si_signo);
}

// Puts a fault taken by a thread left behind back for the thread of its installation.
void hand_back(const message &fault)
{
    backoff wait;
    while (!__signal_queue.push(fault))
        wait();
    sem_post(&__signal_semaphore);
}

void signal_handler_thread()
{
    const auto installation = __installation.load();
    const auto serving = [installation] { return __thread_running && __installation == installation; };
    // Raised only: a thread left behind that ends late must not hide the end
    // of a later installation's thread.
    struct end_mark {
        std::uint64_t installation;
        ~end_mark()
        {
            auto seen = __thread_ended.load();
            while (seen < installation && !__thread_ended.compare_exchange_weak(seen, installation)) {
            }
        }
    } const ended{installation};
    __signal_thread_id = gettid();
    // A dump past the file-size limit fails with EFBIG and is reported,
    // instead of SIGXFSZ ending the process in the middle of it.
    sigset_t file_size;
    sigemptyset(&file_size);
    sigaddset(&file_size, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &file_size, nullptr);
    boost::filesystem::path dump_path;
    // An empty path is a path too: faults are then served without a dump.
    bool have_path = false;
    while (serving() && !have_path) {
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
    if (!serving())
        return;
    log::emit(log::log_level::detailed,
              boost::format("signal handler thread started - will dump to %s - siginfo size %d context size %d") %
                  dump_path % sizeof(siginfo_t) % sizeof(ucontext_t));
    while (serving()) {
        message fault;
        if (__signal_queue.pop(fault)) {
            if (fault.installation > installation) {
                // A later installation's: this thread was left behind.
                hand_back(fault);
                break;
            }
            serve(fault, dump_path, installation);
        }
        // Back from a dump that outlasted its uninstall, the semaphore may be
        // a later installation's.
        if (!serving())
            break;
        while (sem_wait(&__signal_semaphore) != 0 && errno == EINTR) {
        }
    }
    log::emit(log::log_level::detailed, boost::format("signal handler thread exited"));
}

// Clears __signal_handler after a failed install; the lock is held.
void discard_handler()
{
    __signal_handler->uninstall();
    delete __signal_handler;
    __signal_handler = nullptr;
}

service_slot *claim_slot()
{
    for (auto &slot : __service_slots) {
        int expected = slot_free;
        if (slot.state.compare_exchange_strong(expected, queued)) {
            slot.thread = gettid();
            return &slot;
        }
    }
    return nullptr;
}

// Hands the fault to the signal thread and waits until its dump is written,
// or until the signal thread has stalled. Takes no lock and allocates
// nothing. Returns the slot of the served fault, still `served`, or null
// when the fault was not served.
service_slot *wait_for_service(siginfo_t *info, void *context)
{
    message fault{};
    fault.installation = __installation;
    fault.info = info;
    fault.context = context;
    fault.frame_count = static_cast<std::int32_t>(capture_backtrace(fault.frames, frame_capacity));

    service_watch watch;
    backoff wait;
    while ((fault.done = claim_slot()) == nullptr) {
        if (watch.stalled())
            return nullptr;
        wait();
    }
    auto &state = fault.done->state;
    while (!__signal_queue.push(fault)) {
        if (watch.stalled() || !__thread_running) {
            state.store(slot_free);
            return nullptr;
        }
        wait();
    }
    sem_post(&__signal_semaphore);
    for (;;) {
        int seen = state.load();
        if (seen == served)
            return fault.done;
        // While its fault is being copied, the signal thread still reads this thread's memory.
        if (seen != copying && watch.stalled() && state.compare_exchange_strong(seen, abandoned))
            return nullptr;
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

// True once the signal thread told to stop has ended; false when it is still
// busy after stop_limit_ms.
bool signal_thread_ended()
{
    const auto deadline = monotonic_ms() + stop_limit_ms;
    while (__thread_ended != __installation) {
        if (monotonic_ms() > deadline)
            return false;
        sleep_microseconds(100);
    }
    return true;
}

// Once an abort is being served, the process ends with 3 when its 3 seconds
// are up. Another fault meanwhile waits for that end; the bound covers an
// abort whose own service stalls.
[[noreturn]] void end_with_the_abort()
{
    sleep_microseconds((stall_limit_ms + 4000) * 1000);
    _exit(3);
}

// Sets the mask of the interrupted code, as a return from the handler would,
// with this signal unblocked so that the next fault is caught again.
void restore_interrupted_mask(int signal_number, const void *context)
{
    sigset_t mask;
    if (context != nullptr)
        mask = static_cast<const ucontext_t *>(context)->uc_sigmask;
    else
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, signal_number);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// pthread_sigmask is declared non-throwing: through a plain pointer, a
// signal that its unmask delivers reaches the caller as its exception.
int (*const volatile set_thread_mask)(int, const sigset_t *, sigset_t *) = ::pthread_sigmask;

// Steps 3 to 9 of the install, under the lock; the five are blocked.
boost::system::error_code install_locked(boost::filesystem::path path)
{
    std::unique_lock<spin_lock> guard(__handler_lock);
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
    // Numbered first: a thread left behind that wakes in between must not
    // find itself serving again.
    ++__installation;
    // The new thread has not stalled, whatever one left behind did.
    __stalled_at = ~std::uint64_t{0};
    __thread_running = true;
    const auto thread = new (std::nothrow) std::thread;
    if (thread == nullptr) {
        undo_install();
        return generic_error(boost::system::errc::not_enough_memory);
    }
    try {
        // Started while the five are blocked, the signal thread keeps them
        // blocked: a kill sent to the process reaches a thread that can be served.
        *thread = std::thread(signal_handler_thread);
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

} // namespace

boost::system::error_code install_signal_handler(const boost::filesystem::path &dump_path)
{
    std::unique_lock<spin_lock> guard(__handler_lock);
    if (__signal_handler != nullptr)
        return {};
    guard.unlock();
    // An empty path asks for faults to be served without a dump.
    if (const auto error = dump_path.empty() ? boost::system::error_code() : probe_writable_path(dump_path))
        return error;
    // The first backtrace loads the unwinder, which allocates: never let that happen in a handler.
    void *frame = nullptr;
    capture_backtrace(&frame, 1);

    // A signal that comes while the lock is held waits until it is free
    // again, and is then served like any other.
    const auto handled = handled_set();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    boost::system::error_code error;
    try {
        error = install_locked(dump_path);
    } catch (...) {
        set_thread_mask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    set_thread_mask(SIG_SETMASK, &previous, nullptr);
    return error;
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
    const bool ended = signal_thread_ended();

    guard.lock();
    if (__signal_thread != nullptr) {
        if (ended) {
            __signal_thread->join();
            sem_destroy(&__signal_semaphore);
        } else {
            // Stuck: it is left to itself, with the semaphore and the queue
            // that it may still touch; it serves no later installation.
            __signal_thread->detach();
        }
        delete __signal_thread;
        __signal_thread = nullptr;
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
    if (gettid() == __signal_thread_id) {
        end_unserved(signal_number);
        return;
    }
    if (__abort_under_way)
        end_with_the_abort();
    if (__handling_fault) {
        // From the handler's entry until its exception is destroyed, a
        // signal sent to this thread belongs to the fault being handled and
        // is dropped; a real fault there cannot be served. An abort is
        // served all the same, and the thread then throws nothing.
        if (signal_number != SIGABRT) {
            const bool sent = info == nullptr || info->si_code <= 0;
            if (!sent)
                end_unserved(signal_number);
            return;
        }
        if (auto *const slot = std::exchange(__awaited_throw, nullptr))
            slot->state.store(slot_free);
    }
    ++__handlers_in_flight;
    if (!__thread_running) {
        --__handlers_in_flight;
        end_unserved(signal_number);
        return;
    }
    __handling_fault = true;
    if (signal_number == SIGABRT) {
        __abort_under_way = true;
        if (auto *const slot = wait_for_service(info, context))
            slot->state.store(slot_free);
        __thread_running = false;
        sem_post(&__signal_semaphore);
        sleep_microseconds(3000000);
        _exit(3);
    }
    __awaited_throw = wait_for_service(info, context);
    --__handlers_in_flight;
    restore_interrupted_mask(signal_number, context);
    throw system_signal_exception(signal_number);
}
