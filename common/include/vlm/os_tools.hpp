// Small queries of the process, the machine and Linux (ids, environment,
// clocks, limits, disk and memory figures, CPU times, the platform name,
// backtraces), and the process set-up that both programs run first thing in
// main.
//
// Every operation may be called from any thread. Operations that can fail
// and do not return text return a boost::system::error_code holding an errno
// value (compare values only: the category differs between operations); none
// throws for an operating-system failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vlm {

// Hook for assertion handling; nothing needs configuring on this platform.
void configure_assert();

// Installs the process's terminate handler (logs "terminate handler called"
// at panic level, flushes the logger, then aborts) and its unexpected-exception
// handler (logs "unexpected exception thrown", flushes, throws
// std::bad_exception). Replaces any handlers set before; safe to call again.
void configure_system_handlers();

// Space of one file system, in bytes.
struct disk_usage {
    std::uint64_t available = 0; // free to unprivileged users
    std::uint64_t total = 0;
};

// CPU time summed over all processors since boot, in microseconds.
struct cpu_times {
    std::uint64_t idle = 0;
    std::uint64_t kernel = 0; // system + iowait + irq + softirq
    std::uint64_t user = 0;   // user + nice
};

// Memory figures, in bytes.
struct memory_status {
    std::uint64_t virtual_used = 0;   // the process's virtual size
    std::uint64_t virtual_total = 0;  // its address-space limit
    std::uint64_t physical_used = 0;  // machine memory in use
    std::uint64_t physical_total = 0; // machine memory
};

// (a * b) / c over a 128-bit product; the low 64 bits of a quotient that
// does not fit. c must not be 0. Example: muldiv64(1ull << 63, 4, 8) == 1ull << 62.
std::uint64_t muldiv64(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// The variable's value; empty when it is not set.
std::string getenv(const char *name);

// Account name of the effective user; empty when the password database has
// no entry for it.
std::string get_user_name();

// Nanoseconds since the epoch of the given local time (month 1-12; fields out
// of range are normalised, daylight saving time is found by the C library).
// A time the C library cannot convert, one outside the 64-bit nanosecond
// range (about 1677 to 2262), or a year or month so low that its field of the
// C library's calendar (year - 1900, month - 1) is no int, gives
// mktime_failure.
constexpr std::int64_t mktime_failure = -1000000000;
std::int64_t mktime(int year, int month, int day, int hour, int minute, int second);
std::int64_t mktime(int year, int month, int day);

// getpid() and the kernel thread id (gettid).
std::uint32_t current_process_id();
std::uint32_t current_thread_id();

// Microseconds since the epoch: the wall clock at the first call plus the
// monotonic time elapsed since, so it never goes backwards when the wall
// clock is set back.
std::uint64_t timestamp();

// Raises the soft stack limit to at least `minimum_bytes` (the hard limit
// stays); a limit already large enough is left alone. errno on failure.
boost::system::error_code ajust_stack_size(std::uint64_t minimum_bytes);

// Space of the file system holding `path`; errno of statfs on failure, with
// `usage` unchanged.
boost::system::error_code current_disk_usage(const boost::filesystem::path &path, disk_usage &usage);

// The kernel's type and release, e.g. "Linux 6.1.0-18-amd64"; "Linux x64"
// when either cannot be read.
std::string current_platform();

// Stores up to `capacity` return addresses of the calling thread in `frames`
// and returns how many. Allocates nothing itself, so a signal handler may call
// it once the first call (which loads the unwinder) has been made.
std::uint64_t capture_backtrace(void **frames, std::uint64_t capacity);

// The demangled form of a C++ symbol; the input unchanged when it is not a
// mangled name, and empty for null.
std::string demangle(const char *symbol);

// One line per frame, "file(symbol+offset)" with the symbol demangled, e.g.
// "./prog(foo(int)+0x1a)". `lines` gets exactly `count` entries. EINVAL for
// null frames (lines unchanged) or a count beyond the C library's range,
// ENOMEM when the C library cannot give the symbol texts (lines left empty).
boost::system::error_code backtrace_symbols(void *const *frames, std::uint64_t count, std::vector<std::string> &lines);

// Idle, kernel and user time from the aggregate line of /proc/stat. EACCES
// when it cannot be read, EINVAL when it does not parse (times unchanged).
boost::system::error_code current_cpu_times(cpu_times &times);

// The process's virtual size in pages, from its statm file: errno of open,
// EIO when the read fails or gives nothing or too much, ENOSYS when it does
// not parse or gives 0.
boost::system::error_code getprocvmsize(std::uint64_t &pages);

// The process's virtual size and address-space limit (the hard RLIMIT_AS,
// capped at the x86-64 user address space of 0x800000000000 minus a page,
// which an unlimited limit also gives) and the machine's used and total
// memory. Fields not reached because of a failure stay 0; a used figure above
// its total zeroes both.
boost::system::error_code memory_status_snapshot(memory_status &status);

namespace detail {

// The parsing and formatting steps of the queries above, apart from their
// file reads so that they can be checked on given text.

// "ostype osrelease", or "Linux x64" when either is empty.
std::string platform_name(const std::string &ostype, const std::string &osrelease);

// The aggregate /proc/stat line ("cpu" and at least seven tick counts) in
// microseconds: EINVAL when it does not parse or ticks_per_second is 0.
boost::system::error_code parse_cpu_times(std::string_view stat_line, std::uint64_t ticks_per_second, cpu_times &times);

// The first number of a statm text, which must be followed by a blank: ENOSYS
// when it does not parse or is 0.
boost::system::error_code parse_statm_pages(std::string_view statm, std::uint64_t &pages);

// One text of the C library's backtrace_symbols, "file(symbol+offset) [address]",
// as backtrace_symbols above writes it.
std::string rewrite_backtrace_line(std::string_view symbol_text);

// Account name of `uid` found with a lookup buffer of `initial_buffer_size`
// bytes at first, grown while the entry does not fit.
std::string user_name_of(uid_t uid, std::size_t initial_buffer_size);

} // namespace detail
} // namespace vlm
