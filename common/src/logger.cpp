#include <vlm/logger.hpp>

#include <vlm/async_logger.hpp>
#include <vlm/humanize_number.hpp>
#include <vlm/os_tools.hpp>
#include <vlm/service.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <pthread.h>
#include <syslog.h>

namespace vlm::log {

async_logger *__logger = nullptr;

const char *level_name(log_level level)
{
    static constexpr std::array<const char *, 6> names_map{"detailed", "debug", "info", "warning", "error", "panic"};
    const auto index = static_cast<int>(level);
    if (index < 0 || index >= static_cast<int>(names_map.size()))
        return "unknown";
    return names_map[static_cast<std::size_t>(index)];
}

namespace {

// The ids a record is stamped with are kept per thread: querying them costs
// two system calls, more than the rest of emit. A fork changes both, so the
// child counts a new generation and every thread's copy is read again.
std::atomic<unsigned> fork_generation{0};

// Set by init_logger once a forked child is sure to count its generation.
std::atomic<bool> fork_handler_registered{false};

// One pass of a flush: its batch, the sink being sent it and the first sink
// not to send it to.
struct flush_pass {
    log_packet *const *begin;
    log_packet *const *end;
    std::size_t sink;
    std::size_t sink_end;
};

constexpr std::size_t no_sink = ~std::size_t{0};

// The flush this thread runs, for a flush called again from one of its
// sinks: that one must neither wait for the lock this very thread holds nor
// send records ahead of the batch under way.
struct running_flush {
    // The innermost pass under way; null between passes.
    flush_pass *pass = nullptr;
    // A sink asked for one more pass after the current one.
    bool again = false;
    // The sink that asked for a last flush, which that flush leaves out.
    std::size_t skipped = no_sink;
};

thread_local running_flush *flushing_here = nullptr;

// Inside a sink on the flushing thread: asks that flush for one more pass and
// returns true. Elsewhere false.
bool asked_for_another_pass() noexcept
{
    if (flushing_here == nullptr)
        return false;
    flushing_here->again = true;
    return true;
}

// Held around each call into the C library's system log, and by a fork: a
// child then never finds that library's lock taken by a thread it lacks.
std::mutex syslog_calls;

// Sets `slot` to `value` for the scope, then back.
template <typename T>
class scoped_value {
public:
    scoped_value(T &slot, T value) noexcept : slot_(slot), saved_(slot) { slot_ = value; }
    ~scoped_value() { slot_ = saved_; }
    scoped_value(const scoped_value &) = delete;
    scoped_value &operator=(const scoped_value &) = delete;

private:
    T &slot_;
    T saved_;
};

// Sends `pass`'s batch to its sinks in order, the skipped one left out.
void send_pass(async_logger &logger, flush_pass &pass)
{
    running_flush *const flush = flushing_here;
    flush_pass *unused = nullptr;
    const scoped_value<flush_pass *> current(flush != nullptr ? flush->pass : unused, &pass);
    const send_to_sink<log_packet *const *> visitor(pass.begin, pass.end);
    for (; pass.sink < pass.sink_end; ++pass.sink) {
        if (flush != nullptr && pass.sink == flush->skipped)
            continue;
        try {
            boost::apply_visitor(visitor, logger.sinks[pass.sink]);
        } catch (const std::exception &) {
            // A sink that fails (out of memory) loses this batch alone.
        }
    }
}

// Passes until one takes fewer than a batch and no sink asked for another;
// under the flush lock.
void drain(async_logger &logger)
{
    running_flush flush;
    const scoped_value<running_flush *> here(flushing_here, &flush);
    for (;;) {
        flush.again = false;
        if (logger.partial_flush() && !flush.again)
            return;
    }
}

// Serial numbers of the loggers created so far.
std::atomic<std::uint64_t> logger_serials{0};

// One record of a slab: the record the queue and the sinks see, then the
// slab it belongs to, for the flush that passes it.
struct record_slab;
struct record_slot {
    log_packet packet;
    record_slab *slab;
};

// Records carved in order by one emitting thread. `unpassed` counts those
// that no flush has passed yet, nor the carving thread given up; the slab
// goes back to the pool when it reaches 0.
struct record_slab {
    std::atomic<std::uint32_t> unpassed{async_logger::slab_records};
    record_slot slots[async_logger::slab_records];
};

// A queue page as the TBB queue lays it out, for the spare pages.
constexpr std::size_t queue_page_bytes =
    sizeof(tbb::detail::d2::concurrent_queue_rep<log_packet *, detail::queue_allocator<log_packet *>>::padded_page);
constexpr std::size_t cache_line = 64;

// From the C library's allocator, which a fork leaves whole in the child.
void *heap_queue_memory(std::size_t bytes) noexcept
{
    return std::aligned_alloc(cache_line, (bytes + cache_line - 1) / cache_line * cache_line);
}

void give_back(async_logger &logger, record_slab *slab, std::uint32_t records) noexcept;

// What an emitting thread keeps between its records.
struct emitter_state {
    unsigned generation = ~0u;
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
    // The slab being carved and the logger it belongs to.
    const async_logger *owner = nullptr;
    std::uint64_t serial = 0;
    record_slab *slab = nullptr;
    std::uint32_t carved = 0;
    // A queue page for the next push that needs one.
    void *spare_page = nullptr;

    emitter_state() = default;
    emitter_state(const emitter_state &) = delete;
    emitter_state &operator=(const emitter_state &) = delete;
    // A thread that ends gives up the rest of its slab, so that the slab
    // returns to the pool once its records are passed. A slab of an earlier
    // logger went with that logger's pool.
    ~emitter_state()
    {
        auto *const logger = __logger;
        if (slab != nullptr && logger == owner && logger->serial == serial)
            give_back(*logger, slab, async_logger::slab_records - carved);
        std::free(spare_page);
    }
};

emitter_state &current_emitter() noexcept
{
    thread_local emitter_state state;
    const auto generation = fork_generation.load(std::memory_order_relaxed);
    if (state.generation != generation || !fork_handler_registered.load(std::memory_order_relaxed)) {
        state.process_id = current_process_id();
        state.thread_id = current_thread_id();
        state.generation = generation;
    }
    return state;
}

// The message's text, the missing items empty when it was fed too few
// arguments. Only that rare case pays for a copy, since the caller's message
// is not ours to change.
std::string complete_text(const boost::format &message)
{
    if (message.remaining_args() > 0 && (message.exceptions() & boost::io::too_few_args_bit) != 0) {
        boost::format complete(message);
        complete.exceptions(boost::io::no_error_bits);
        return complete.str();
    }
    return message.str();
}

// A record passes from the emitting thread to the flushing one through the
// queue, and its slab back to the next emitter through the pool;
// ThreadSanitizer sees neither hand-over inside the TBB libraries, so it is
// told about both.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
void hand_over(void *memory)
{
    if (memory != nullptr)
        __tsan_release(memory);
}
void take_over(void *memory)
{
    if (memory != nullptr)
        __tsan_acquire(memory);
}
#else
void hand_over(void *) {}
void take_over(void *) {}
#endif

// Counts `records` of `slab` as passed; the last one returns it to the pool.
void give_back(async_logger &logger, record_slab *slab, std::uint32_t records) noexcept
{
    if (records == 0 || slab->unpassed.fetch_sub(records, std::memory_order_acq_rel) != records)
        return;
    slab->~record_slab();
    hand_over(slab);
    logger.pool.free(slab);
}

record_slab *slab_of(log_packet *record) { return reinterpret_cast<record_slot *>(record)->slab; }

// The next record of the thread's slab, a new slab when it has none; null
// when the pool has no memory for one.
log_packet *carve_record(async_logger &logger, emitter_state &state) noexcept
{
    if (state.owner != &logger || state.serial != logger.serial) {
        state.owner = &logger;
        state.serial = logger.serial;
        state.slab = nullptr;
    }
    if (state.slab == nullptr) {
        void *const memory = logger.pool.malloc(sizeof(record_slab));
        if (memory == nullptr)
            return nullptr;
        take_over(memory);
        state.slab = new (memory) record_slab;
        state.carved = 0;
    }
    record_slot &slot = state.slab->slots[state.carved];
    slot.slab = state.slab;
    // The last record goes out with the slab: once it is pushed, a flush may
    // return the slab at any moment.
    if (++state.carved == async_logger::slab_records)
        state.slab = nullptr;
    return &slot.packet;
}

} // namespace

namespace detail {

void *allocate_queue_memory(std::size_t bytes)
{
    void *memory = nullptr;
    if (bytes <= queue_page_bytes)
        std::swap(memory, current_emitter().spare_page);
    if (memory == nullptr)
        memory = heap_queue_memory(bytes);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

void free_queue_memory(void *memory) noexcept { std::free(memory); }

} // namespace detail

async_logger::async_logger(log_level level) : threshold(level), serial(++logger_serials) {}

async_logger::~async_logger()
{
    try {
        flush();
    } catch (const std::exception &) {
        // The flush lock could not be taken: what is still queued is lost
        // with the pool.
    }
}

void async_logger::emit(log_level level, const boost::format &message) noexcept
{
    if (level < threshold)
        return;
    auto &state = current_emitter();
    // The page the push may need is taken now, where running out of memory
    // loses this message alone; inside the push it would break the queue.
    if (state.spare_page == nullptr && (state.spare_page = heap_queue_memory(queue_page_bytes)) == nullptr)
        return;
    // Null when the pool's memory source is exhausted; the null entry is
    // queued all the same and counts toward a batch.
    log_packet *const record = carve_record(*this, state);
    try {
        if (record != nullptr) {
            const std::string text = complete_text(message);
            record->time_stamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
            record->level = level;
            record->thread_id = state.thread_id;
            record->process_id = state.process_id;
            record->length = std::min(text.size(), log_packet::max_text_length);
            std::memcpy(record->text, text.data(), record->length);
            record->text[record->length] = '\0';
        }
        hand_over(record);
        queue.push(record);
    } catch (...) {
        // Out of memory while formatting: the message is lost, its record
        // counts as passed.
        if (record != nullptr)
            give_back(*this, slab_of(record), 1);
    }
}

void async_logger::add_sink(const log_sink &sink)
{
    const std::lock_guard<std::mutex> lock(sinks_append_mutex);
    sinks.push_back(sink);
    built_sinks.store(sinks.size(), std::memory_order_release);
}

bool async_logger::partial_flush()
{
    std::array<log_packet *, batch_size> batch;
    std::size_t taken = 0;
    while (taken < batch_size && queue.try_pop(batch[taken]))
        take_over(batch[taken++]);

    flush_pass pass{batch.data(), batch.data() + taken, 0, built_sinks.load(std::memory_order_acquire)};
    send_pass(*this, pass);

    // A thread's records lie in a row in its slab, so they are counted per
    // run of one slab.
    record_slab *run_slab = nullptr;
    std::uint32_t run_length = 0;
    std::for_each(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(taken), [&](log_packet *record) {
        if (record == nullptr)
            return;
        record_slab *const slab = slab_of(record);
        if (slab != run_slab) {
            if (run_slab != nullptr)
                give_back(*this, run_slab, run_length);
            run_slab = slab;
            run_length = 0;
        }
        ++run_length;
    });
    if (run_slab != nullptr)
        give_back(*this, run_slab, run_length);
    return taken < batch_size;
}

void async_logger::flush()
{
    if (asked_for_another_pass())
        return;
    const std::unique_lock<std::mutex> lock(mutex);
    drain(*this);
}

int syslog_priority(log_level level)
{
    switch (level) {
    case log_level::detailed:
    case log_level::debug:
        return LOG_DEBUG;
    case log_level::info:
        return LOG_INFO;
    case log_level::warning:
        return LOG_WARNING;
    case log_level::error:
        return LOG_ERR;
    case log_level::panic:
        return LOG_ALERT;
    }
    return LOG_INFO;
}

syslog_batch::syslog_batch()
{
    const std::lock_guard<std::mutex> lock(syslog_calls);
    ::openlog("vlm", LOG_PID, LOG_USER);
}

syslog_batch::~syslog_batch()
{
    const std::lock_guard<std::mutex> lock(syslog_calls);
    ::closelog();
}

void syslog_batch::send(const log_packet *record) const
{
    const std::lock_guard<std::mutex> lock(syslog_calls);
    ::syslog(syslog_priority(record->level), "%s", record->text);
}

void send_to_callback(log_callback callback, const log_packet *record) noexcept
{
    try {
        const auto fields = tools::breakdown_timestamp(record->time_stamp);
        callback(level_name(record->level), fields.data(), record->process_id, record->thread_id, record->text,
                 record->length);
    } catch (...) {
        // The application's failure is its own; the next record is still sent.
    }
}

void emit(log_level level, const boost::format &message) noexcept
{
    if (auto *const logger = __logger)
        logger->emit(level, message);
}

void flush()
{
    if (auto *const logger = __logger)
        logger->flush();
}

void last_flush()
{
    auto *const logger = __logger;
    if (logger == nullptr)
        return;
    running_flush *const flush = flushing_here;
    if (flush == nullptr || flush->pass == nullptr || flush->skipped != no_sink) {
        // Not from a sink, or from one reached by a last flush already.
        logger->flush();
        return;
    }
    // The sinks after the caller still lack the batch under way; they get it
    // now, and the pass under way ends with the caller.
    flush_pass &current = *flush->pass;
    const scoped_value<std::size_t> skipped(flush->skipped, current.sink);
    flush_pass rest{current.begin, current.end, current.sink + 1, current.sink_end};
    current.sink_end = current.sink + 1;
    send_pass(*logger, rest);
    while (!logger->partial_flush()) {
    }
}

namespace {

struct flush_log_task {
    void operator()() const { flush(); }
};

using flush_service = on_schedule<flush_log_task>;

flush_service *__log_service = nullptr;
// At most one syslog and one console sink per logger.
std::atomic<bool> __syslog_added{false};
std::atomic<bool> __console_added{false};

void before_fork() noexcept { syslog_calls.lock(); }

void after_fork_in_parent() noexcept { syslog_calls.unlock(); }

// In a forked child only the forking thread runs: any lock another thread
// held at the fork - the logger's, its pool's, the TBB allocator's behind
// the pool - would never be released there. So the child touches nothing of
// the parent's logger: it is left, unflushed and unfreed, with its flush
// service, and the child has no logger until it creates one.
void after_fork_in_child() noexcept
{
    ++fork_generation;
    __log_service = nullptr;
    __logger = nullptr;
    __syslog_added = false;
    __console_added = false;
    syslog_calls.unlock();
}

void register_fork_handlers()
{
    static const bool registered = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    fork_handler_registered = registered;
}

// Sets `flag` if it was clear; false when it was already set.
bool claim(std::atomic<bool> &flag)
{
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
}

} // namespace

void init_logger(log_level threshold, std::chrono::seconds period)
{
    if (__logger != nullptr)
        return;
    register_fork_handlers();
    __syslog_added = false;
    __console_added = false;
    std::unique_ptr<async_logger> logger;
    try {
        logger = std::make_unique<async_logger>(threshold);
    } catch (const std::runtime_error &) {
        throw std::bad_alloc();
    }
    auto service = std::make_unique<flush_service>(std::string("asynchronous logger") + " scheduled task", period);
    __logger = logger.release();
    __log_service = service.release();
    // A flush thread that does not start is reported through the logger;
    // the logger then works with explicit flushes.
    __log_service->run();
}

void init_logger(const config::logger &configuration)
{
    if (__logger != nullptr)
        return;
    init_logger(configuration.level, std::chrono::duration_cast<std::chrono::seconds>(configuration.flush_period));
    for (const auto &path : configuration.files)
        add_log_sink_file(path);
    if (configuration.console)
        add_log_console();
    if (configuration.syslog)
        add_log_sink_syslog();
}

void release_logger()
{
    if (__logger == nullptr)
        return;
    if (__log_service != nullptr) {
        __log_service->stop();
        delete __log_service;
        __log_service = nullptr;
    }
    delete __logger;
    __logger = nullptr;
    __syslog_added = false;
    __console_added = false;
}

void add_log_sink_file(const boost::filesystem::path &path)
{
    auto *const logger = __logger;
    if (logger == nullptr)
        return;
    if (path.empty())
        throw std::invalid_argument("An empty path is not a valid log output");
    logger->add_sink(log_sink_file(path));
    emit(log_level::info, boost::format("will log to the file %s") % path);
}

void add_log_sink_syslog()
{
    auto *const logger = __logger;
    if (logger == nullptr || !claim(__syslog_added))
        return;
    logger->add_sink(log_sink_syslog());
    emit(log_level::info, boost::format("will log to syslog"));
}

void add_log_console()
{
    auto *const logger = __logger;
    if (logger == nullptr || !claim(__console_added))
        return;
    // The console sink writes C standard output; the standard streams need
    // not keep in step with it.
    std::ios_base::sync_with_stdio(false);
    logger->add_sink(log_sink_console());
    emit(log_level::info, boost::format("will log to the console"));
}

void add_log_callback(log_callback callback)
{
    auto *const logger = __logger;
    if (logger == nullptr || callback == nullptr)
        return;
    logger->add_sink(log_sink_callback{callback});
    // A function pointer fed to the format as it is would print as a bool.
    emit(log_level::info, boost::format("will log to callback %p") % reinterpret_cast<const void *>(callback));
}

void try_flush()
{
    auto *const logger = __logger;
    if (logger == nullptr)
        return;
    if (asked_for_another_pass())
        return;
    const std::unique_lock<std::mutex> lock(logger->mutex, std::try_to_lock);
    if (lock.owns_lock())
        drain(*logger);
}

} // namespace vlm::log
