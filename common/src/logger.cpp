#include <vlm/logger.hpp>

#include <vlm/async_logger.hpp>
#include <vlm/humanize_number.hpp>
#include <vlm/os_tools.hpp>
#include <vlm/service.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>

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

// The ids a record is stamped with, kept per thread: querying them costs two
// system calls, more than the rest of emit. A fork changes both, so the child
// counts a new generation and every thread's copy is read again.
std::atomic<unsigned> fork_generation{0};

struct record_ids {
    unsigned generation = ~0u;
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
};

const record_ids &current_record_ids() noexcept
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }) == 0;
    thread_local record_ids ids;
    const auto generation = fork_generation.load(std::memory_order_relaxed);
    if (ids.generation != generation || !registered) {
        ids.process_id = current_process_id();
        ids.thread_id = current_thread_id();
        ids.generation = generation;
    }
    return ids;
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
// queue, and back to the next emitter through the pool; ThreadSanitizer sees
// neither hand-over inside the TBB libraries, so it is told about both.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
void hand_over(log_packet *record)
{
    if (record != nullptr)
        __tsan_release(record);
}
void take_over(log_packet *record)
{
    if (record != nullptr)
        __tsan_acquire(record);
}
#else
void hand_over(log_packet *) {}
void take_over(log_packet *) {}
#endif

} // namespace

async_logger::async_logger(log_level level) : threshold(level) {}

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
    const auto &ids = current_record_ids();
    log_packet *record = nullptr;
    try {
        // Null when the pool's memory source is exhausted; the null entry is
        // queued all the same and counts toward a batch.
        record = static_cast<log_packet *>(pool.malloc(sizeof(log_packet)));
        take_over(record);
        if (record != nullptr) {
            const std::string text = complete_text(message);
            record->time_stamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
            record->level = level;
            record->thread_id = ids.thread_id;
            record->process_id = ids.process_id;
            record->length = std::min(text.size(), log_packet::max_text_length);
            std::memcpy(record->text, text.data(), record->length);
            record->text[record->length] = '\0';
        }
        hand_over(record);
        queue.push(record);
    } catch (...) {
        // Out of memory while formatting or queueing: the message is lost,
        // its record is not.
        if (record != nullptr)
            pool.free(record);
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

    const send_to_sink<log_packet *const *> visitor(batch.data(), batch.data() + taken);
    const std::size_t sink_count = built_sinks.load(std::memory_order_acquire);
    for (std::size_t index = 0; index < sink_count; ++index) {
        try {
            boost::apply_visitor(visitor, sinks[index]);
        } catch (const std::exception &) {
            // A sink that fails (out of memory) loses this batch alone.
        }
    }

    std::for_each(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(taken), [this](log_packet *record) {
        if (record != nullptr) {
            hand_over(record);
            pool.free(record);
        }
    });
    return taken < batch_size;
}

void async_logger::flush()
{
    const std::unique_lock<std::mutex> lock(mutex);
    while (!partial_flush()) {
    }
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

syslog_batch::syslog_batch() { ::openlog("vlm", LOG_PID, LOG_USER); }

syslog_batch::~syslog_batch() { ::closelog(); }

void syslog_batch::send(const log_packet *record) const
{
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

namespace {

struct flush_log_task {
    void operator()() const { flush(); }
};

using flush_service = on_schedule<flush_log_task>;

flush_service *__log_service = nullptr;
// At most one syslog and one console sink per logger.
std::atomic<bool> __syslog_added{false};
std::atomic<bool> __console_added{false};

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
    const std::unique_lock<std::mutex> lock(logger->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    while (!logger->partial_flush()) {
    }
}

} // namespace vlm::log
