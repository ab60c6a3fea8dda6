// The process-wide asynchronous logger: its levels, the two calls through
// which every part of the library reports something, and its set-up.
//
// A record is kept only while a logger exists (vlm::log::__logger is not
// null), that is between init_logger and release_logger. Neither program
// creates one, so there emit and flush return at once.
//
// A child made by fork starts without a logger: the parent's, with its
// queued records, its memory and its sinks, stays the parent's and is neither
// flushed nor freed in the child, since another thread of the parent may have
// held one of its locks at the fork. The child may create its own with
// init_logger. That one waits for no lock the parent's logger held: the
// logger takes its memory from its own pool or from the C library's
// allocator, which a fork leaves whole, and a fork waits for a call into the
// system log under way (one message at most). Locks that the application's
// own threads hold at a fork, in the TBB allocator or the system log, are
// beyond the logger.
#pragma once

#include <chrono>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

namespace vlm::log {

enum class log_level : int { detailed = 0, debug = 1, info = 2, warning = 3, error = 4, panic = 5 };

// "detailed", "debug", "info", "warning", "error" or "panic"; "unknown" for
// any other value.
const char *level_name(log_level level);

class async_logger;

// The one logger of the process; null while there is none.
extern async_logger *__logger;

// Hands one message, its arguments already fed with %, to the logger. Never
// blocks, never throws, reports nothing to the caller; a message with too
// few arguments keeps its text with the missing items empty, and a text
// longer than 1023 characters keeps its first 1023. Does nothing without a
// logger or below its threshold. Example:
//   vlm::log::emit(vlm::log::log_level::info, boost::format("%s service started") % name);
// Taken by reference: copying the message cost as much as the rest of emit.
void emit(log_level level, const boost::format &message) noexcept;

// Sends every queued record to the sinks, in batches of at most 1000, from
// the calling thread. Does nothing without a logger. Called again from inside
// a sink on the flushing thread, it only asks that flush for one more pass
// after the one under way and returns, so that no record overtakes that
// pass's batch. Throws std::system_error only if the flush lock cannot be
// taken.
void flush();

// For a process about to end (the terminate handler): as flush, but called
// from inside a sink on the flushing thread it sends at once, in order, the
// batch under way to the sinks after the calling one, then everything queued
// to every sink but the calling one. Called again from inside that, it asks
// for one more pass, as flush does.
void last_flush();

// As flush, but returns at once when another thread is flushing: for code
// that must not wait, such as the signal thread serving a fault that may
// have struck inside a flush.
void try_flush();

// The function an application receives records with: level name, the seven
// UTC calendar fields of the record's time (year, month, day, hour, minute,
// second, milliseconds), process id, thread id, the NUL-terminated text and
// its length. What it throws is ignored.
using log_callback = void (*)(const char *level, const unsigned long *calendar_fields, unsigned long process_id,
                              unsigned long thread_id, const char *text, unsigned long length);

// Creates the logger with `threshold` (records below it are dropped) and
// starts the thread that flushes it every `period` (0 flushes continuously,
// with a short pause between passes). Does nothing if a logger exists.
// Throws std::bad_alloc when the record memory cannot be set up; then no
// logger exists.
void init_logger(log_level threshold, std::chrono::seconds period);

} // namespace vlm::log

namespace vlm::config {

// What init_logger(const logger&) sets up.
struct logger {
    vlm::log::log_level level = vlm::log::log_level::info;
    // Used in whole seconds, truncated toward zero.
    std::chrono::microseconds flush_period = std::chrono::seconds(1);
    // One file sink per entry, in order.
    std::vector<boost::filesystem::path> files;
    bool console = false;
    bool syslog = false;
};

} // namespace vlm::config

namespace vlm::log {

// init_logger(level, flush_period), then the file sinks, the console sink and
// the syslog sink the configuration asks for. Does nothing if a logger
// exists. Throws as init_logger and add_log_sink_file do; an empty path stops
// the set-up there, leaving the logger with the sinks added before it.
void init_logger(const config::logger &configuration);

// Stops the flush thread, sends everything still queued to the sinks and
// destroys the logger; afterwards a new init_logger may follow. Does nothing
// without a logger. Must not run while other threads emit or flush.
void release_logger();

// The add calls do nothing without a logger. They may run while other
// threads emit and flush; a batch goes to the sinks added before it is sent.

// Appends every line to `path`, opened once per batch (mode 0600, missing
// directories created); a batch that cannot be written there is skipped.
// Throws std::invalid_argument for an empty path. Several file sinks, also
// for one path, may exist.
//
// `path` names a regular file, or one still to be created (links are
// followed). Anything else - a FIFO, a device such as /dev/stderr or
// /dev/null, a directory - is never written and keeps its mode: the sink
// gives its file mode 0600 and must never wait for a reader, which a shared
// FIFO or device cannot allow, so every batch skips it. Standard output is
// the console sink's.
void add_log_sink_file(const boost::filesystem::path &path);

// Sends every record to the system log under the identity "vlm". At most one
// per logger: a second call does nothing.
void add_log_sink_syslog();

// Writes every record as a line on standard output, flushed after each
// batch. At most one per logger: a second call does nothing.
void add_log_console();

// Calls `callback` once per record. A null callback is ignored; the same one
// may be added several times.
void add_log_callback(log_callback callback);

} // namespace vlm::log
