/*
 * Tests the os_tools functions under gtest. The public readers are checked against the kernel's
 * own answers (getpid, uname, getpwuid, gettimeofday), and the detail parsers against fixed rows
 * of input, error value and output. Rows with sentinel outputs, such as 7 or {9, 9, 9}, check that
 * a failed parse leaves the caller's object untouched. Tests that change process-wide limits,
 * mounts or handlers run in a forked child through in_child, or in a death-test child through
 * EXPECT_EXIT, so this process keeps its state. time_zone sets TZ around the mktime cases so that
 * results do not depend on the machine's zone.
 */
#include <vlm/os_tools.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vlm_test/process.hpp>

namespace {

using boost::system::generic_category;
using boost::system::system_category;

// Read before main: the stamp must already follow the wall clock, whatever
// the order in which the static initialisers of the program run.
const std::uint64_t stamp_during_static_initialisation = vlm::timestamp();

// Wall clock in microseconds since the epoch, the unit that timestamp() returns.
std::uint64_t wall_clock_microseconds()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_usec);
}

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// Mirrors maxvspace in memory_status_snapshot: the x86-64 user address space less one page.
std::uint64_t largest_address_space() { return 0x800000000000u - page_size(); }

// Runs `body` in a forked child and hands back what it returned; for tests
// that change process-wide state (limits, mounts) or must not touch this
// process. Empty when the child did not report.
template <class Body>
auto in_child(Body body) -> std::optional<decltype(body())>
{
    using result = decltype(body());
    // The result crosses the pipe as raw bytes, which only carries a whole value for trivially
    // copyable types.
    static_assert(std::is_trivially_copyable_v<result>);
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    // In the child: run the body, send its bytes and leave with _exit, which skips the atexit
    // handlers and stream flushing that belong to the test process.
    if (child == 0) {
        ::close(channel[0]);
        const result value = body();
        const bool written = ::write(channel[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
        _exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    result value{};
    // A failed fork (-1) skips the read, so the result is empty; a child that ends before writing
    // gives a short read and also an empty result.
    const bool read = child > 0 && ::read(channel[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::close(channel[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return read ? std::optional<result>(value) : std::nullopt;
}

// Sets TZ for the duration of a test and restores it.
class time_zone {
public:
    explicit time_zone(const char *zone)
    {
        // Kept only when TZ was set, so the destructor can tell a TZ that was empty from one that
        // was absent.
        if (const char *const old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~time_zone()
    {
        // Restores or removes TZ, then tzset runs again so that later local-time conversions stop
        // using the test zone.
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    time_zone(const time_zone &) = delete;
    time_zone &operator=(const time_zone &) = delete;

private:
    std::optional<std::string> previous_;
};

// Without a logger the installed handler aborts without a word, where the
// standard library's own handler would describe the exception on standard
// error; so an empty standard error shows that ours ran.
TEST(terminate_handler, aborts_silently_without_a_logger)
{
    // configure_assert is called first, as a program would; the handler's abort shows as SIGABRT.
    EXPECT_EXIT(
        {
            vlm::configure_assert();
            vlm::configure_system_handlers();
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(terminate_handler, ends_an_exception_that_leaves_a_thread_the_same_way)
{
    // Installing twice must work; an exception escaping a std::thread body calls std::terminate,
    // which reaches the same handler and ends with the same silent SIGABRT.
    EXPECT_EXIT(
        {
            vlm::configure_system_handlers();
            vlm::configure_system_handlers();
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

TEST(unexpected_handler, throws_bad_exception)
{
    vlm::configure_system_handlers();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The handler is called directly, since no dynamic exception specification in C++17 code would
    // call it.
    const auto handler = std::get_unexpected();
#pragma GCC diagnostic pop
    EXPECT_THROW(handler(), std::bad_exception);
}

TEST(muldiv64, uses_a_wide_product)
{
    // 2^63*4 and UINT64_MAX*UINT64_MAX overflow 64 bits yet have quotients that fit; the last
    // row's quotient exceeds 64 bits and is compared with the wrapped product UINT64_MAX*10000.
    struct row {
        std::uint64_t a, b, c, quotient;
    } const rows[] = {
        {1ull << 63, 4, 8, 1ull << 62},
        {10, 10, 3, 33},
        {0, 12345, 7, 0},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, 1000000, 100, UINT64_MAX * 10000}, // quotient beyond 64 bits: its low bits
    };
    for (const auto &r : rows)
        EXPECT_EQ(vlm::muldiv64(r.a, r.b, r.c), r.quotient) << r.a << " * " << r.b << " / " << r.c;
}

TEST(getenv, gives_the_value_or_empty_text)
{
    ::setenv("VLM_OS_TOOLS_TEST_SET", "value", 1);
    ::setenv("VLM_OS_TOOLS_TEST_EMPTY", "", 1);
    ::unsetenv("VLM_OS_TOOLS_TEST_UNSET");
    EXPECT_EQ(vlm::getenv("VLM_OS_TOOLS_TEST_SET"), "value");
    EXPECT_EQ(vlm::getenv("VLM_OS_TOOLS_TEST_EMPTY"), "");
    EXPECT_EQ(vlm::getenv("VLM_OS_TOOLS_TEST_UNSET"), "");
    // A null name is accepted and gives empty text, like an unset variable.
    EXPECT_EQ(vlm::getenv(nullptr), "");
}

TEST(get_user_name, names_the_effective_user)
{
    // getpwuid from the C library is the reference for the name that get_user_name obtains with
    // getpwuid_r.
    const passwd *const entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(vlm::get_user_name(), entry->pw_name);
}

TEST(get_user_name, grows_a_buffer_too_small_for_the_entry)
{
    // Starting sizes of 1 and 0 force the ERANGE doubling loop; root is uid 0.
    EXPECT_EQ(vlm::detail::user_name_of(0, 1), "root");
    EXPECT_EQ(vlm::detail::user_name_of(0, 0), "root");
}

// A uid with no passwd entry gives empty text rather than an error.
TEST(get_user_name, is_empty_for_a_user_without_an_entry) { EXPECT_EQ(vlm::detail::user_name_of(3999999999u, 16), ""); }

TEST(mktime, converts_local_time_to_nanoseconds)
{
    // Each row sets its own TZ through time_zone, which is restored at the end of the iteration.
    // 2262-04-11 23:47:16 is the last second whose nanoseconds fit int64, and INT_MAX seconds from
    // the epoch normalise to 2147483647 s. In the CET zone, 12:00 in July is CEST (10:00 UTC) and
    // 12:00 in January is CET (11:00 UTC).
    struct row {
        const char *zone;
        int year, month, day, hour, minute, second;
        std::int64_t nanoseconds;
    } const rows[] = {
        {"UTC", 1970, 1, 1, 0, 0, 0, 0},
        {"UTC", 2001, 9, 9, 1, 46, 40, 1000000000000000000},
        {"UTC", 2001, 9, 8, 25, 46, 40, 1000000000000000000}, // normalised
        {"UTC", 1969, 12, 31, 23, 59, 58, -2000000000},
        {"UTC", 2262, 4, 11, 23, 47, 16, 9223372036000000000}, // the last second that fits
        {"UTC", 2262, 4, 11, 23, 47, 17, vlm::mktime_failure},
        {"UTC", 2300, 1, 1, 0, 0, 0, vlm::mktime_failure},
        {"UTC", 1600, 1, 1, 0, 0, 0, vlm::mktime_failure},
        // Fields at the ends of the int range.
        {"UTC", INT_MIN, 1, 1, 0, 0, 0, vlm::mktime_failure},
        {"UTC", 2001, INT_MIN, 1, 0, 0, 0, vlm::mktime_failure},
        {"UTC", INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, vlm::mktime_failure},
        {"UTC", INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, vlm::mktime_failure},
        {"UTC", 1970, 1, 1, 0, 0, INT_MAX, 2147483647000000000},
        // Summer and winter are both read as the local time they show (a zone
        // given by its rule, so no time-zone files are needed).
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2020, 7, 1, 12, 0, 0, 1593597600000000000},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2020, 1, 1, 12, 0, 0, 1577876400000000000},
    };
    for (const auto &r : rows) {
        const time_zone zone(r.zone);
        EXPECT_EQ(vlm::mktime(r.year, r.month, r.day, r.hour, r.minute, r.second), r.nanoseconds)
            << r.zone << " " << r.year << "-" << r.month << "-" << r.day << " " << r.hour << ":" << r.minute << ":"
            << r.second;
    }
}

TEST(mktime, date_form_is_midnight)
{
    const time_zone zone("UTC");
    // With TZ=UTC the date form of the epoch gives 0, and any date equals the six-field form at
    // 00:00:00.
    EXPECT_EQ(vlm::mktime(1970, 1, 1), 0);
    EXPECT_EQ(vlm::mktime(2001, 9, 9), vlm::mktime(2001, 9, 9, 0, 0, 0));
}

TEST(process_ids, are_those_of_the_caller)
{
    EXPECT_EQ(vlm::current_process_id(), static_cast<std::uint32_t>(::getpid()));
    // The main thread's id equals the process id, and another thread has a different one.
    EXPECT_EQ(vlm::current_thread_id(), vlm::current_process_id()); // the main thread
    std::uint32_t other = 0;
    std::thread([&other] { other = vlm::current_thread_id(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, vlm::current_thread_id());
}

TEST(timestamp, follows_the_wall_clock_and_never_goes_back)
{
    const auto wall = wall_clock_microseconds();
    auto previous = vlm::timestamp();
    // The first reading must be within one second of gettimeofday, which shows it is in
    // microseconds since the epoch; the loop then checks that 10000 readings never decrease.
    EXPECT_LT(previous > wall ? previous - wall : wall - previous, 1000000u);
    for (int i = 0; i < 10000; ++i) {
        const auto now = vlm::timestamp();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(timestamp, is_right_when_read_by_a_static_initialiser)
{
    const auto wall = wall_clock_microseconds();
    // The stamp taken before main must lie no more than a second after now and less than 600 s
    // before it.
    ASSERT_LE(stamp_during_static_initialisation, wall + 1000000);
    EXPECT_LT(wall - stamp_during_static_initialisation, 600000000u) << "the stamp is not anchored to the wall clock";
}

TEST(ajust_stack_size, raises_the_soft_limit_only_when_needed)
{
    constexpr std::uint64_t mib = 1 << 20;
    struct outcome {
        int small_error, raise_error, beyond_hard_error;
        rlim_t after_small, after_raise, after_beyond_hard;
        bool generic;
    };
    // The limits are set in a child, with soft 8 MiB and hard 16 MiB. A request of 4 MiB leaves 8,
    // 12 raises the soft limit to 12, and 32 exceeds the hard limit, so setrlimit fails with
    // EINVAL in the generic category and 12 stays.
    const auto result = in_child([] {
        const rlimit start{8 * mib, 16 * mib};
        ::setrlimit(RLIMIT_STACK, &start);
        outcome out{};
        rlimit now{};
        const auto small = vlm::ajust_stack_size(4 * mib);
        ::getrlimit(RLIMIT_STACK, &now);
        out.small_error = small.value();
        out.after_small = now.rlim_cur;
        const auto raise = vlm::ajust_stack_size(12 * mib);
        ::getrlimit(RLIMIT_STACK, &now);
        out.raise_error = raise.value();
        out.after_raise = now.rlim_cur;
        const auto beyond_hard = vlm::ajust_stack_size(32 * mib);
        ::getrlimit(RLIMIT_STACK, &now);
        out.beyond_hard_error = beyond_hard.value();
        out.after_beyond_hard = now.rlim_cur;
        out.generic = beyond_hard.category() == generic_category();
        return out;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->small_error, 0);
    EXPECT_EQ(result->after_small, 8 * mib);
    EXPECT_EQ(result->raise_error, 0);
    EXPECT_EQ(result->after_raise, 12 * mib);
    EXPECT_EQ(result->beyond_hard_error, EINVAL);
    EXPECT_TRUE(result->generic);
    EXPECT_EQ(result->after_beyond_hard, 12 * mib);
}

TEST(current_disk_usage, reports_the_file_system_or_the_statfs_error)
{
    vlm::disk_usage usage;
    // The root file system must report a nonzero size, with available not above total.
    ASSERT_FALSE(vlm::current_disk_usage("/", usage));
    EXPECT_GT(usage.total, 0u);
    EXPECT_LE(usage.available, usage.total);

    // The values 1 and 2 show that a failed statfs leaves the output untouched and reports ENOENT
    // from errno.
    vlm::disk_usage untouched{1, 2};
    const auto error = vlm::current_disk_usage("/no/such/directory", untouched);
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(error.category(), generic_category());
    EXPECT_EQ(untouched.available, 1u);
    EXPECT_EQ(untouched.total, 2u);
}

TEST(current_platform, names_the_kernel_and_its_release)
{
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // uname gives the same kernel name and release as the two /proc files.
    EXPECT_EQ(vlm::current_platform(), std::string(names.sysname) + " " + names.release);
}

TEST(current_platform, joins_type_and_release_or_falls_back)
{
    // An empty part on either side falls back to "Linux x64".
    struct row {
        const char *ostype, *osrelease, *platform;
    } const rows[] = {
        {"Linux", "3.13.0-32-generic", "Linux 3.13.0-32-generic"},
        {"", "3.13.0-32-generic", "Linux x64"},
        {"Linux", "", "Linux x64"},
        {"", "", "Linux x64"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vlm::detail::platform_name(r.ostype, r.osrelease), r.platform) << r.ostype << "|" << r.osrelease;
}

// An empty file bound over one of the two /proc files, in a private mount
// namespace of a child process, leaves this machine as it was.
TEST(current_platform, falls_back_when_a_proc_file_reads_empty)
{
    // The empty file in a temporary directory is the source of the bind mount.
    const vlm::test::temp_dir directory;
    const auto empty_file = directory.path() + "/empty";
    std::ofstream(empty_file).close();
    enum class outcome : int { refused, mount_failed, fallback, other };
    for (const char *hidden : {"/proc/sys/kernel/ostype", "/proc/sys/kernel/osrelease"}) {
        const auto result = in_child([&] {
            // unshare gives the child its own mount namespace, and making "/" private recursively
            // keeps the bind mount from propagating back to the parent's namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return outcome::refused;
            // Binding the empty file over the /proc file makes read_proc_fs get empty text, which
            // must select the fallback name.
            if (::mount(empty_file.c_str(), hidden, nullptr, MS_BIND, nullptr) != 0)
                return outcome::mount_failed;
            return vlm::current_platform() == "Linux x64" ? outcome::fallback : outcome::other;
        });
        ASSERT_TRUE(result);
        // Without CAP_SYS_ADMIN, unshare or the private remount fails and the test is skipped
        // rather than failed.
        if (*result == outcome::refused)
            GTEST_SKIP() << "a private mount namespace is refused here (needs CAP_SYS_ADMIN)";
        EXPECT_EQ(*result, outcome::fallback) << hidden;
    }
}

TEST(capture_backtrace, stores_at_most_the_capacity)
{
    void *frames[64];
    // A test body runs several frames deep; the capacity caps the count, 1 gives exactly 1, and 0
    // or a null array give 0.
    const auto stored = vlm::capture_backtrace(frames, 64);
    EXPECT_GT(stored, 1u);
    EXPECT_LE(stored, 64u);
    EXPECT_EQ(vlm::capture_backtrace(frames, 1), 1u);
    EXPECT_EQ(vlm::capture_backtrace(frames, 0), 0u);
    EXPECT_EQ(vlm::capture_backtrace(nullptr, 64), 0u);
}

TEST(demangle, gives_the_source_name_or_the_input)
{
    // "_Z" is not a valid mangled name and the empty string names nothing, so both come back
    // unchanged, as does the plain "main".
    struct row {
        const char *symbol, *text;
    } const rows[] = {
        {"_Z3fooi", "foo(int)"}, {"_ZN3vlm9timestampEv", "vlm::timestamp()"}, {"main", "main"}, {"_Z", "_Z"}, {"", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vlm::demangle(r.symbol), r.text) << r.symbol;
    EXPECT_EQ(vlm::demangle(nullptr), "");
}

TEST(backtrace_symbols, rewrites_each_line)
{
    // The address part is dropped and mangled names are demangled. An empty name, as in "()" or
    // "(+0x1a)", keeps the text as cut with its trailing blank. A missing ")" keeps the text after
    // the "+".
    struct row {
        const char *symbol_text, *line;
    } const rows[] = {
        {"./prog(_Z3fooi+0x1a) [0xabc]", "./prog(foo(int)+0x1a)"},
        {"./prog() [0xabc]", "./prog() "},
        {"./prog(+0x1a) [0xabc]", "./prog(+0x1a) "},
        {"./prog(main+0x5) [0x1]", "./prog(main+0x5)"},
        {"./prog(_Z3barv) [0x1]", "./prog(bar())"},
        {"/lib/libc.so.6(__libc_start_main+0x80) [0x7f]", "/lib/libc.so.6(__libc_start_main+0x80)"},
        {"[0x7f]", ""},
        {"no symbol at all", "no symbol at all"},
        // A "+" or ")" in the file name is not part of the symbol.
        {"/opt/g++/prog() [0x1]", "/opt/g++/prog() "},
        {"/opt/g++/prog(_Z3fooi+0x2) [0x1]", "/opt/g++/prog(foo(int)+0x2)"},
        {"/opt/a)b/prog( [0x1]", "/opt/a)b/prog( "},
        {"./prog(_Z3fooi+0x1a [0x1]", "./prog(foo(int)+0x1a "},
        {"./prog(_Z3fooi", "./prog(_Z3fooi"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(vlm::detail::rewrite_backtrace_line(r.symbol_text), r.line) << r.symbol_text;
}

TEST(backtrace_symbols, gives_one_line_per_frame)
{
    void *frames[32];
    // Real frames give one line each, the stale entry is replaced, and no line is empty or carries
    // the "[" address part.
    const auto count = vlm::capture_backtrace(frames, 32);
    std::vector<std::string> lines{"stale"};
    const auto error = vlm::backtrace_symbols(frames, count, lines);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(lines.size(), count);
    for (const auto &line : lines) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('['), std::string::npos) << line;
    }
}

TEST(backtrace_symbols, handles_no_frames_and_null_frames)
{
    void *frames[1] = {};
    std::vector<std::string> lines{"stale"};
    // A count of zero succeeds and empties the vector; a null frame array fails with EINVAL and
    // leaves "kept" in place.
    EXPECT_FALSE(vlm::backtrace_symbols(frames, 0, lines));
    EXPECT_TRUE(lines.empty());

    lines = {"kept"};
    const auto error = vlm::backtrace_symbols(nullptr, 3, lines);
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_EQ(error.category(), generic_category());
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
}

TEST(current_cpu_times, parses_the_aggregate_stat_line)
{
    // Failing rows expect {9, 9, 9}, the value times starts with, so a failed parse writes
    // nothing. The UINT64_MAX row gives the wrapped 64-bit result of muldiv64. A line of four
    // numbers, "intr", a minus sign, a 20-digit number, an empty line and 0 ticks each fail with
    // EINVAL.
    struct row {
        const char *line;
        std::uint64_t ticks_per_second;
        int error;
        vlm::cpu_times times;
    } const rows[] = {
        {"cpu  100 20 30 400 5 6 7 0 0 0", 100, 0, {4000000, 480000, 1200000}},
        {"cpu 100 20 30 400 5 6 7", 100, 0, {4000000, 480000, 1200000}},
        {"  cpu\t1 0 0 3 0 0 0 junk", 1000, 0, {3000, 0, 1000}},
        {"cpu 18446744073709551615 0 0 0 0 0 0", 100, 0, {0, 0, 18446744073709541616u}}, // low 64 bits
        {"cpu  100 20 30 400", 100, EINVAL, {9, 9, 9}},
        {"intr 100 20 30 400 5 6 7", 100, EINVAL, {9, 9, 9}},
        {"cpu 100 -20 30 400 5 6 7", 100, EINVAL, {9, 9, 9}},
        {"cpu 100 20 30 400 5 6 99999999999999999999", 100, EINVAL, {9, 9, 9}},
        {"cpu 100 20 30 400 5 6 7", 0, EINVAL, {9, 9, 9}},
        {"", 100, EINVAL, {9, 9, 9}},
    };
    for (const auto &r : rows) {
        vlm::cpu_times times{9, 9, 9};
        const auto error = vlm::detail::parse_cpu_times(r.line, r.ticks_per_second, times);
        EXPECT_EQ(error.value(), r.error) << r.line;
        if (error) {
            EXPECT_EQ(error.category(), generic_category()) << r.line;
        }
        EXPECT_EQ(times.idle, r.times.idle) << r.line;
        EXPECT_EQ(times.kernel, r.times.kernel) << r.line;
        EXPECT_EQ(times.user, r.times.user) << r.line;
    }
}

TEST(current_cpu_times, reads_this_machine)
{
    vlm::cpu_times times;
    // Reads the real /proc/stat; a running machine has spent time in at least one of the three
    // states.
    ASSERT_FALSE(vlm::current_cpu_times(times));
    EXPECT_GT(times.idle + times.kernel + times.user, 0u);
}

TEST(getprocvmsize, parses_the_first_statm_number)
{
    // Only a nonzero first number followed by a space passes; pages keeps 7 on every failure, and
    // errors come in the system category.
    struct row {
        const char *statm;
        int error;
        std::uint64_t pages;
    } const rows[] = {
        {"2560 300 200 10 0 150 0\n", 0, 2560},
        {"1 0 0 0 0 0 0", 0, 1},
        {"0 0 0 0 0 0 0", ENOSYS, 7},
        {"2560", ENOSYS, 7},
        {"2560\n", ENOSYS, 7},
        {" 2560 1", ENOSYS, 7},
        {"-5 1", ENOSYS, 7},
        {"x 1", ENOSYS, 7},
        {"", ENOSYS, 7},
        {"99999999999999999999 1", ENOSYS, 7},
    };
    for (const auto &r : rows) {
        std::uint64_t pages = 7;
        const auto error = vlm::detail::parse_statm_pages(r.statm, pages);
        EXPECT_EQ(error.value(), r.error) << r.statm;
        if (error) {
            EXPECT_EQ(error.category(), system_category()) << r.statm;
        }
        EXPECT_EQ(pages, r.pages) << r.statm;
    }
}

TEST(getprocvmsize, reads_this_process)
{
    std::uint64_t pages = 0;
    // The running test process has a nonzero virtual size.
    ASSERT_FALSE(vlm::getprocvmsize(pages));
    EXPECT_GT(pages, 0u);
}

TEST(memory_status_snapshot, reports_this_process_and_machine)
{
    // Live figures: virtual used is a whole number of pages, and neither used figure exceeds its
    // total.
    vlm::memory_status status;
    const auto error = vlm::memory_status_snapshot(status);
    ASSERT_FALSE(error) << error.message();
    EXPECT_GT(status.virtual_used, 0u);
    EXPECT_EQ(status.virtual_used % page_size(), 0u);
    EXPECT_LE(status.virtual_used, status.virtual_total);
    EXPECT_GT(status.physical_used, 0u);
    EXPECT_LE(status.physical_used, status.physical_total);
}

// The limit is set in a child, since a low one would starve this process.
TEST(memory_status_snapshot, reports_the_address_space_limit)
{
    std::uint64_t pages = 0;
    // This process's own size sets the roomy limit: twice the current size plus 16 GiB, capped at
    // the user address space.
    ASSERT_FALSE(vlm::getprocvmsize(pages));
    // Room enough for the sanitizers' reservations, below the x86-64 user space.
    const std::uint64_t roomy =
        std::min<std::uint64_t>(pages * page_size() * 2 + (1ull << 34), largest_address_space());
    // No limit gives the x86-64 maximum, a roomy limit is reported as it is, and one page above
    // the maximum is clamped; 1 MiB lies below the size in use, so both virtual figures become 0.
    struct row {
        rlim_t hard_limit;
        std::uint64_t virtual_total;
        bool virtual_used_kept;
    } const rows[] = {
        {RLIM_INFINITY, largest_address_space(), true},
        {roomy, roomy, true},
        {largest_address_space() + page_size(), largest_address_space(), true},
        {1 << 20, 0, false}, // below the size already in use: both virtual figures 0
    };
    struct outcome {
        bool limit_set;
        int error;
        vlm::memory_status status;
    };
    for (const auto &r : rows) {
        // Each limit is set as both soft and hard in its own child; the physical figures must
        // still be reported.
        const auto result = in_child([&r] {
            const rlimit limit{r.hard_limit, r.hard_limit};
            outcome out{};
            out.limit_set = ::setrlimit(RLIMIT_AS, &limit) == 0;
            out.error = vlm::memory_status_snapshot(out.status).value();
            return out;
        });
        ASSERT_TRUE(result);
        // Where setrlimit refuses a limit, the rest of the test is skipped.
        if (!result->limit_set)
            GTEST_SKIP() << "the address-space limit cannot be set to " << r.hard_limit << " here";
        EXPECT_EQ(result->error, 0) << r.hard_limit;
        EXPECT_EQ(result->status.virtual_total, r.virtual_total) << r.hard_limit;
        EXPECT_EQ(result->status.virtual_used != 0, r.virtual_used_kept) << r.hard_limit;
        EXPECT_GT(result->status.physical_total, 0u) << r.hard_limit;
    }
}

} // namespace
