/*
 * Wraps Linux process, clock, memory and symbol facilities in small functions that report failures
 * as boost error codes rather than exceptions: the generic category carries errno from POSIX
 * calls, and the system category is used on the statm and sysinfo paths. Parsing of kernel text
 * (/proc/stat, statm, backtrace_symbols lines) and the lookup of user and platform names sit in
 * detail functions that take plain input, so the public readers gather text and delegate.
 * Timestamps combine one wall-clock reading with the monotonic clock; both are read lazily on
 * first use and shared by all later calls. configure_system_handlers installs terminate and
 * unexpected handlers that log at panic level through the logger before aborting or throwing.
 */
#include <vlm/os_tools.hpp>

#include <vlm/logger.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vlm {

namespace {

// Logs once at panic level, pushes out what the logger holds with last_flush, then aborts, so the
// process ends with SIGABRT.
[[noreturn]] void terminate_handler()
{
    // Its flush may reach the sink that called std::terminate again, and
    // with it this handler: the second time it only aborts.
    thread_local bool entered = false;
    if (!entered) {
        entered = true;
        log::emit(log::log_level::panic, boost::format("terminate handler called"));
        log::last_flush();
    }
    std::abort();
}

// Logs at panic level and flushes, then throws std::bad_exception in place of the exception that
// broke a dynamic exception specification.
[[noreturn]] void unexpected_handler()
{
    log::emit(log::log_level::panic, boost::format("unexpected exception thrown"));
    log::flush();
    throw std::bad_exception();
}

boost::system::error_code generic_error(int value) { return {value, boost::system::generic_category()}; }

boost::system::error_code system_error(int value) { return {value, boost::system::system_category()}; }

std::uint64_t clock_nanoseconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    // Seconds times 10^9 plus the nanosecond part, in 64 bits; for example, 2 s and 500 ns give
    // 2000000500.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The wall clock (in 100 ns units) and the monotonic clock (in ns) read
// together once, so that later stamps follow the monotonic clock only.
struct clock_state {
    // Wall-clock time since the epoch in 100 ns units; for example, 1.5 s after the epoch is
    // 15000000.
    std::uint64_t realtime_base;
    // Monotonic reading in ns, taken in the same initialisation; timestamp() subtracts it to get
    // the time elapsed since realtime_base was read.
    std::uint64_t monotonic_base;
};

// Set on first use rather than by a static initialiser, which another
// translation unit's static initialiser calling timestamp() could precede.
const clock_state &clock_bases()
{
    // A function-local static is initialised once, even with concurrent first callers, and the two
    // clocks are read back to back so that their bases match to within that gap.
    static const clock_state __clock_state{clock_nanoseconds(CLOCK_REALTIME) / 100, clock_nanoseconds(CLOCK_MONOTONIC)};
    return __clock_state;
}

// First line of a (usually /proc) file, without its line feed; empty when it
// cannot be read.
std::string read_proc_fs(const char *path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

void skip_blanks(std::string_view &text)
{
    // Drops leading whitespace; an all-blank or empty view becomes empty, since npos maps to the
    // whole size.
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
}

// An unsigned decimal number at the start of `text` (no sign), consumed.
bool take_number(std::string_view &text, std::uint64_t &number)
{
    // from_chars accepts no leading sign or blank, so "-5" and " 5" fail, and a value above 2^64-1
    // fails as out of range; on failure, neither the view nor number changes.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{})
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

} // namespace

void configure_assert() {}

void configure_system_handlers()
{
    std::set_terminate(terminate_handler);
    // Still installed for code built as older C++ that keeps dynamic exception
    // specifications; the call itself is deprecated in C++17.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::set_unexpected(unexpected_handler);
#pragma GCC diagnostic pop
}

// Multiplies in 128 bits so that a*b cannot overflow before the division; only the quotient is cut
// back to 64 bits, keeping its low bits when it is larger. For example, 2^63*4/8 gives 2^62 even
// though 2^63*4 is 2^65.
std::uint64_t muldiv64(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    __extension__ using wide = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<wide>(a) * b / c);
}

std::string getenv(const char *name)
{
    // A null name is answered like an unset variable, and an unset variable like an empty one: all
    // three give empty text.
    const char *const value = name ? ::getenv(name) : nullptr;
    return value ? value : std::string();
}

std::string get_user_name()
{
    // sysconf returns -1 when the system offers no suggestion, and 1024 bytes is the starting
    // buffer then; user_name_of grows it as needed.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return detail::user_name_of(::geteuid(), suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
}

std::int64_t mktime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    // Fields at the low end of the int range have no year or month to give.
    if (__builtin_sub_overflow(year, 1900, &fields.tm_year) || __builtin_sub_overflow(month, 1, &fields.tm_mon))
        return mktime_failure;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A flag of 0 would read summer times as standard time, an hour off.
    fields.tm_isdst = -1;
    // ::mktime normalises out-of-range fields, so 2001-09-08 25:46:40 becomes the 9th at 01:46:40,
    // and it returns -1 when the result does not fit time_t.
    const std::time_t seconds = ::mktime(&fields);
    std::int64_t nanoseconds;
    // Seconds are scaled to nanoseconds with an overflow check: 9223372036 s (2262-04-11 23:47:16
    // UTC) gives 9223372036000000000, and one second more exceeds INT64_MAX.
    if (seconds == -1 || __builtin_mul_overflow(static_cast<std::int64_t>(seconds), 1000000000, &nanoseconds))
        return mktime_failure;
    return nanoseconds;
}

// Midnight, local time, of the given date.
std::int64_t mktime(int year, int month, int day) { return mktime(year, month, day, 0, 0, 0); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// The kernel thread id, read through the raw syscall; for the main thread it equals the process
// id.
std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::uint64_t timestamp()
{
    const auto &state = clock_bases();
    // Elapsed monotonic ns are turned into 100 ns units, added to the wall-clock base and divided
    // by 10, giving microseconds since the epoch that do not step back when the wall clock is
    // changed. For example, base 16000000000000000 and 2500 ns elapsed give (25 +
    // 16000000000000000) / 10 = 1600000000000002 µs.
    return ((clock_nanoseconds(CLOCK_MONOTONIC) - state.monotonic_base) / 100 + state.realtime_base) / 10;
}

boost::system::error_code ajust_stack_size(std::uint64_t minimum_bytes)
{
    rlimit limit{};
    // Only the soft limit is changed and the hard limit stays, so a request above the hard limit
    // makes setrlimit fail with EINVAL and leaves the soft limit as it was.
    if (::getrlimit(RLIMIT_STACK, &limit) != 0)
        return generic_error(errno);
    // A soft limit already at or above the minimum, including RLIM_INFINITY, is left as it is.
    if (limit.rlim_cur >= minimum_bytes)
        return {};
    limit.rlim_cur = minimum_bytes;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0)
        return generic_error(errno);
    return {};
}

boost::system::error_code current_disk_usage(const boost::filesystem::path &path, disk_usage &usage)
{
    struct statfs figures {};
    if (::statfs(path.c_str(), &figures) != 0)
        return generic_error(errno);
    // Sizes are block counts times f_bsize; available counts only the blocks open to unprivileged
    // users (f_bavail). usage is written only after statfs succeeds.
    const auto block_size = static_cast<std::uint64_t>(figures.f_bsize);
    usage.available = block_size * figures.f_bavail;
    usage.total = block_size * figures.f_blocks;
    return {};
}

std::string current_platform()
{
    // Each /proc file gives one line, such as "Linux" and a release string; if either reads empty,
    // the fixed fallback name is used.
    return detail::platform_name(read_proc_fs("/proc/sys/kernel/ostype"), read_proc_fs("/proc/sys/kernel/osrelease"));
}

std::uint64_t capture_backtrace(void **frames, std::uint64_t capacity)
{
    // A null array or zero capacity stores nothing; backtrace takes an int count, so the capacity
    // is clamped to INT_MAX.
    if (!frames || capacity == 0)
        return 0;
    const int stored = ::backtrace(frames, static_cast<int>(std::min<std::uint64_t>(capacity, INT_MAX)));
    return stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
}

std::string demangle(const char *symbol)
{
    if (!symbol)
        return {};
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the result is released with free; a
    // status other than 0 (not a mangled name, invalid, or out of memory) returns the input
    // unchanged, as for "main".
    const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                                &std::free);
    if (status != 0 || !demangled)
        return symbol;
    return demangled.get();
}

boost::system::error_code backtrace_symbols(void *const *frames, std::uint64_t count, std::vector<std::string> &lines)
{
    // These checks come before lines is touched, so on EINVAL the caller's vector keeps its
    // contents; count must fit the int that backtrace_symbols takes.
    if (!frames || count > INT_MAX)
        return generic_error(EINVAL);
    // From here on, lines has exactly count entries, left empty if the symbol lookup then fails
    // with ENOMEM.
    lines.assign(count, std::string());
    if (count == 0)
        return {};
    // backtrace_symbols returns one malloc block holding both the pointer array and the strings,
    // so a single free releases it all; a null entry is rewritten as empty text.
    const std::unique_ptr<char *, decltype(&std::free)> texts(::backtrace_symbols(frames, static_cast<int>(count)),
                                                              &std::free);
    if (!texts)
        return generic_error(ENOMEM);
    for (std::uint64_t i = 0; i < count; ++i)
        lines[i] = detail::rewrite_backtrace_line(texts.get()[i] ? texts.get()[i] : "");
    return {};
}

boost::system::error_code current_cpu_times(cpu_times &times)
{
    // Only the first line is read: the aggregate "cpu" line summing every processor. An unreadable
    // file gives empty text, which is reported as EACCES.
    const auto line = read_proc_fs("/proc/stat");
    if (line.empty())
        return generic_error(EACCES);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // A failed sysconf passes 0, which parse_cpu_times rejects with EINVAL after it has checked
    // the fields.
    return detail::parse_cpu_times(line, ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0, times);
}

boost::system::error_code getprocvmsize(std::uint64_t &pages)
{
    // A fixed buffer and no stream: the emergency dump asks for this after a fault.
    char path[64];
    // Formatted into the stack buffer without allocating; "/proc/", ten digits at most and
    // "/statm" stay well within 64 bytes.
    std::snprintf(path, sizeof path, "/proc/%u/statm", current_process_id());
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return system_error(errno);
    char text[2047];
    // A single read: a read that fills all 2047 bytes is taken as possibly cut short and reported
    // as EIO, as is an empty or failed read.
    const ssize_t size = ::read(fd, text, sizeof text);
    ::close(fd);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof text)
        return system_error(EIO);
    return detail::parse_statm_pages(std::string_view(text, static_cast<std::size_t>(size)), pages);
}

boost::system::error_code memory_status_snapshot(memory_status &status)
{
    // Reset first, so on any error the fields not reached before it are zero.
    status = memory_status{};
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0)
        return generic_error(errno);
    // The hard limit on address space bounds virtual_total; no limit is marked 0 here and replaced
    // by maxvspace below.
    status.virtual_total = limit.rlim_max == RLIM_INFINITY ? 0 : limit.rlim_max;

    // The page size is asked for once per process; a failed sysconf leaves 0, which makes every
    // call fail with ENOSYS.
    static const std::uint64_t page_size = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uint64_t>(size) : 0;
    }();
    // The largest user address space of x86-64 Linux, less its guard page.
    static const std::uint64_t maxvspace = page_size == 0 ? 0 : 0x800000000000u - page_size;
    if (maxvspace == 0)
        return system_error(ENOSYS);
    // A limit above what user space can address is clamped to it; for example, maxvspace plus one
    // page becomes maxvspace.
    if (status.virtual_total == 0 || status.virtual_total > maxvspace)
        status.virtual_total = maxvspace;

    std::uint64_t pages = 0;
    if (const auto error = getprocvmsize(pages))
        return error;
    // The first field of statm counts the pages of the whole virtual size.
    status.virtual_used = pages * page_size;

    struct sysinfo machine {};
    if (::sysinfo(&machine) != 0)
        return system_error(errno);
    const std::uint64_t unit = machine.mem_unit;
    // sysinfo counts memory in units of mem_unit bytes; used is total less free.
    status.physical_total = machine.totalram * unit;
    status.physical_used = status.physical_total - machine.freeram * unit;
    // Figures that do not fit are reported as zeros rather than as a used size above its total;
    // for virtual memory this happens when the hard limit is below the size already mapped.
    if (status.physical_total < status.physical_used)
        status.physical_total = status.physical_used = 0;
    if (status.virtual_total < status.virtual_used)
        status.virtual_total = status.virtual_used = 0;
    return {};
}

namespace detail {

std::string platform_name(const std::string &ostype, const std::string &osrelease)
{
    // Either part empty yields the fixed name, so a half-read pair never gives text like "
    // 5.15.0".
    if (ostype.empty() || osrelease.empty())
        return "Linux x64";
    return ostype + " " + osrelease;
}

boost::system::error_code parse_cpu_times(std::string_view stat_line, std::uint64_t ticks_per_second, cpu_times &times)
{
    // The first seven numbers of the /proc/stat cpu line, in kernel order; any later fields and
    // trailing text are ignored.
    enum field { user_time, nice_time, system_time, idle_time, iowait_time, irq_time, softirq_time, field_count };
    std::uint64_t ticks[field_count];
    skip_blanks(stat_line);
    // The line must start with "cpu" after optional blanks; a line with fewer than seven numbers,
    // a sign, or a number beyond 64 bits fails with EINVAL, and times is left untouched.
    if (stat_line.substr(0, 3) != "cpu")
        return generic_error(EINVAL);
    stat_line.remove_prefix(3);
    for (auto &field : ticks) {
        skip_blanks(stat_line);
        if (!take_number(stat_line, field))
            return generic_error(EINVAL);
    }
    if (ticks_per_second == 0)
        return generic_error(EINVAL);
    // Ticks become microseconds through muldiv64, so ticks*10^6 is divided without first
    // overflowing.
    const auto microseconds = [ticks_per_second](std::uint64_t count) {
        return muldiv64(count, 1000000, ticks_per_second);
    };
    // For example, "cpu 100 20 30 400 5 6 7" at 100 ticks/s gives idle 400 → 4000000, kernel
    // 30+5+6+7=48 → 480000 and user 100+20=120 → 1200000; the sums are taken in 64 bits before
    // conversion.
    times.idle = microseconds(ticks[idle_time]);
    times.kernel = microseconds(ticks[system_time] + ticks[iowait_time] + ticks[irq_time] + ticks[softirq_time]);
    times.user = microseconds(ticks[user_time] + ticks[nice_time]);
    return {};
}

boost::system::error_code parse_statm_pages(std::string_view statm, std::uint64_t &pages)
{
    std::uint64_t number = 0;
    // The first number must be followed by a space, not a line feed or the end of the text, and
    // must be nonzero; "2560\n" or "0 0" give ENOSYS with pages untouched.
    if (!take_number(statm, number) || statm.empty() || statm.front() != ' ' || number == 0)
        return system_error(ENOSYS);
    pages = number;
    return {};
}

std::string rewrite_backtrace_line(std::string_view symbol_text)
{
    // Everything from the "[" of the address on is dropped; text with no "(" is returned as cut,
    // so "[0x7f]" gives empty text.
    const std::string_view text = symbol_text.substr(0, symbol_text.find('['));
    const auto open = text.find('(');
    if (open == std::string_view::npos)
        return std::string(text);
    // Only a "+" or ")" after the "(" belongs to the symbol: the file name
    // before it may hold either.
    const auto after_open = text.substr(open + 1);
    const auto plus = after_open.rfind('+');
    const auto close = after_open.rfind(')');
    // The name runs to the last "+" (an offset follows) or, failing that, to the last ")"; at
    // position 0 there is no name, as in "./prog(+0x1a) ", and the text is kept as cut.
    const auto name_end = plus != std::string_view::npos ? plus : close;
    if (name_end == std::string_view::npos || name_end == 0)
        return std::string(text);

    // Traced on "./prog(_Z3fooi+0x1a) ": this keeps "./prog(" and adds "foo(int)", then "+0x1a)"
    // from the plus through the close, dropping the trailing blank.
    std::string line(text.substr(0, open + 1));
    line += demangle(std::string(after_open.substr(0, name_end)).c_str());
    // Without an offset, the ")" is put back after the name, so "_Z3barv)" becomes "bar())"; with
    // a ")" before the "+", or none at all, the rest of the text from "+" is kept.
    if (plus == std::string_view::npos)
        line += ')';
    else if (close != std::string_view::npos && close > plus)
        line += after_open.substr(plus, close - plus + 1);
    else
        line += after_open.substr(plus);
    return line;
}

std::string user_name_of(uid_t uid, std::size_t initial_buffer_size)
{
    // Entries with many or long fields need more room than the system suggests.
    constexpr std::size_t largest_buffer = 1 << 20;
    // A zero size is raised to 1; doubling then goes 1, 2, 4 … until the entry fits or 1 MiB is
    // reached.
    std::vector<char> buffer(std::max<std::size_t>(initial_buffer_size, 1));
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Any other error, ERANGE at 1 MiB, or a uid with no entry (found left null) gives empty
        // text.
        return error == 0 && found ? found->pw_name : std::string();
    }
}

} // namespace detail
} // namespace vlm
