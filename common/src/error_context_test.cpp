/*
 * Tests the emergency dump against real files in a temporary directory. Whole dumps are matched
 * with a regex that takes the fixed text literally and the time, library versions and machine
 * figures by their shape. It covers appending to an existing file and making it private, refusing
 * a directory, symbolic links, a second name and a FIFO, and the log lines that report the
 * outcome. A dump cut short by a file size limit is run in a child process.
 */
#include <vlm/error_context.hpp>

#include <vlm/logger.hpp>
#include <vlm/version.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <vlm_test/process.hpp>

#include "log_test_support.hpp"

namespace {

namespace fs = boost::filesystem;
using vlm::log::test::logged;
using vlm::log::test::record_line;

// Puts a backslash before each regex special character ($& is the whole match), so the text
// matches only itself. For example, "a.b(c)" becomes "a\.b\(c\)".
std::string literal(const std::string &text)
{
    static const std::regex special(R"([\\^$.|?*+()\[\]{}])");
    return std::regex_replace(text, special, R"(\$&)");
}

// One dump as a pattern: the fixed blocks as they are, the time, the
// library versions and the machine's figures by their shape.
std::string dump_pattern(const std::string &description, const std::string &backtrace)
{
    // The process id is this test's own, since dump runs in the test process. The platform line
    // expects a Linux system.
    return literal("\n-- BEGIN VELMORA ERROR DUMP --\n") +
           R"(The error occurred on \d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d\.\d{3} in the process id )" +
           std::to_string(::getpid()) + "\n" +
           literal(std::string("velmora version ") + vlm::version::version_tag + " build " + vlm::version::build_date +
                   "\n") +
           R"(Boost libraries version \d+\.\d+\.\d+\n)"
           R"(Intel tbb \d+\.\d+ - interface \d+\.\d+ - \d+\.0 compatible - runtime interface \d+\.\d+\n)"
           R"(Virtual memory: \d+/\d+\n)"
           R"(Physical memory: \d+/\d+\n)"
           R"(Operating system: Linux [^\n]+\n)" +
           literal("\nError context:\n" + description + "\n" + backtrace + "\n-- END VELMORA ERROR DUMP --\n");
}

// lstat reads a link's own mode, not its target's. The mask keeps the permission bits and drops
// the file type.
mode_t mode_of(const fs::path &path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

class error_context_test : public testing::Test {
private:
    // The temporary directory is created for each test, so every test starts with an empty root.
    vlm::test::temp_dir directory;

protected:
    const fs::path root{directory.path()};
    const fs::path dump_file = root / "vlmsh_0123abcd_dump.txt";
    // A small address, a high one and all ones check that hex16 fills in zeros and uses the full
    // 16-digit width: ~0 prints as ffffffffffffffff.
    std::vector<void *> frames = {reinterpret_cast<void *>(0x4006d0), reinterpret_cast<void *>(0x7f0000001234),
                                  reinterpret_cast<void *>(~std::uintptr_t{0})};

    // The description is copied without a terminating null, and description_length gives its size.
    vlm::sys::error_context fault(const std::string &description, std::vector<std::string> symbols)
    {
        vlm::sys::error_context context;
        std::memcpy(context.description, description.data(), description.size());
        context.description_length = description.size();
        context.frames = frames.data();
        context.frame_count = static_cast<std::int32_t>(frames.size());
        // symbols may be shorter than frames, which leaves the later frames without a symbol.
        context.symbols = std::move(symbols);
        return context;
    }

    // What the dump wrote on standard error.
    std::string dump_to(const vlm::sys::error_context &context, const fs::path &path)
    {
        // CaptureStderr redirects descriptor 2, so report_failure's direct write to standard error
        // is caught.
        testing::internal::CaptureStderr();
        context.dump(path);
        return testing::internal::GetCapturedStderr();
    }

    std::string dump_text() const { return vlm::test::read_file(dump_file.string()); }
};

// The first symbol's trailing space is kept as written. The empty second entry and the absent
// third both print as "(symbol missing)".
const std::string three_frames = "\nBacktrace:\n"
                                 " + from address - 0x00000000004006d0 - ./vlmsh(main+0x1a) \n"
                                 " + from address - 0x00007f0000001234 - (symbol missing)\n"
                                 " + from address - 0xffffffffffffffff - (symbol missing)\n";

TEST_F(error_context_test, appends_every_block_in_order)
{
    struct row {
        const char *label;
        std::string description;
        int frame_count;
        std::vector<std::string> symbols;
        std::string backtrace;
    };
    const std::vector<row> table = {
        {"3 frames, an empty symbol and a missing one",
         "application abort requested",
         3,
         {"./vlmsh(main+0x1a) ", ""},
         three_frames},
        {"no frames", "application abort requested", 0, {}, "\nNo backtrace available.\n"},
        {"no description", "", 0, {}, "\nNo backtrace available.\n"},
        {"a description ending without a line end",
         "segmentation fault at address 0x0 - context dump:\n - r15 = 0x0",
         0,
         {},
         "\nNo backtrace available.\n"},
    };
    for (const auto &row : table) {
        // The file is removed first; otherwise each row would append to the dumps of the rows
        // before it.
        fs::remove(dump_file);
        auto context = fault(row.description, row.symbols);
        // A frame_count of 0 gives "No backtrace available." even though frames still points at
        // three addresses.
        context.frame_count = row.frame_count;
        // A successful dump writes nothing to standard error.
        EXPECT_EQ(dump_to(context, dump_file), "") << row.label;
        EXPECT_TRUE(std::regex_match(dump_text(), std::regex(dump_pattern(row.description, row.backtrace))))
            << row.label << ":\n"
            << dump_text();
        EXPECT_EQ(mode_of(dump_file), 0600u) << row.label;
    }
}

TEST_F(error_context_test, two_dumps_follow_one_another_in_the_same_file)
{
    const auto context = fault("application abort requested", {"./vlmsh(main+0x1a) "});
    dump_to(context, dump_file);
    dump_to(context, dump_file);
    const auto one = dump_pattern("application abort requested", three_frames);
    // The second dump follows the first whole, with nothing between the two.
    EXPECT_TRUE(std::regex_match(dump_text(), std::regex(one + one))) << dump_text();
    EXPECT_NE(dump_text().find("\n-- END VELMORA ERROR DUMP --\n\n-- BEGIN VELMORA ERROR DUMP --\n"),
              std::string::npos);
}

TEST_F(error_context_test, an_existing_file_is_kept_and_made_private)
{
    // The file starts with earlier content and mode 0644. The dump must append after that content
    // and narrow the mode to 0600.
    fs::ofstream(dump_file) << "earlier\n";
    ASSERT_EQ(::chmod(dump_file.c_str(), 0644), 0);
    dump_to(fault("application abort requested", {}), dump_file);
    EXPECT_EQ(mode_of(dump_file), 0600u);
    // rfind with position 0 only matches at the start, so this checks that the file begins with
    // the old text followed directly by the dump.
    EXPECT_EQ(dump_text().rfind("earlier\n\n-- BEGIN VELMORA ERROR DUMP --\n", 0), 0u) << dump_text();
}

TEST_F(error_context_test, an_empty_path_writes_and_says_nothing)
{
    EXPECT_EQ(dump_to(fault("application abort requested", {}), fs::path()), "");
    // Nothing at all is created for an empty path.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(error_context_test, refuses_what_is_not_a_private_plain_file)
{
    const auto target = root / "target.txt";
    struct row {
        const char *label;
        void (*make)(const fs::path &path, const fs::path &target);
        const char *reason;
    };
    // Each reason is the standard error text. A symbolic link fails with ELOOP from O_NOFOLLOW,
    // even when it points nowhere. The hard link has a link count of 2. A FIFO opened non-blocking
    // for writing with no reader fails with ENXIO.
    const std::vector<row> table = {
        {"a directory", [](const fs::path &path, const fs::path &) { fs::create_directory(path); }, "Is a directory"},
        {"a symbolic link", [](const fs::path &path, const fs::path &to) { fs::create_symlink(to, path); },
         "Too many levels of symbolic links"},
        {"a symbolic link to nothing",
         [](const fs::path &path, const fs::path &) { fs::create_symlink("/nonexistent/vlm_dump", path); },
         "Too many levels of symbolic links"},
        {"a second name of a file", [](const fs::path &path, const fs::path &to) { fs::create_hard_link(to, path); },
         "Operation not permitted"},
        {"a FIFO with no reader",
         [](const fs::path &path, const fs::path &) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "No such device or address"},
    };
    for (const auto &row : table) {
        // remove_all is needed because the directory row leaves a directory behind.
        fs::remove_all(dump_file);
        fs::ofstream(target) << "keep\n";
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        row.make(dump_file, target);

        const auto said = dump_to(fault("application abort requested", {}), dump_file);
        EXPECT_EQ(said,
                  "cannot dump context to emergency dump file \"" + dump_file.string() + "\": " + row.reason + "\n")
            << row.label;
        // The refused dump must leave the target's content and mode as they were.
        EXPECT_EQ(vlm::test::read_file(target.string()), "keep\n") << row.label;
        EXPECT_EQ(mode_of(target), 0644u) << row.label;
    }
    // The dangling link must not be followed to create its target.
    EXPECT_FALSE(fs::exists("/nonexistent/vlm_dump"));
}

TEST_F(error_context_test, logs_where_it_dumped_or_why_it_could_not)
{
    fs::create_directory(root / "a directory");
    struct row {
        fs::path path;
        std::vector<std::string> lines;
    };
    const std::vector<row> table = {
        {dump_file, {"info: dumped error context to file \"" + dump_file.string() + "\""}},
        {root / "a directory",
         {"error: cannot dump context to emergency dump file \"" + (root / "a directory").string() +
          "\": Is a directory"}},
        {fs::path(), {}},
    };
    for (const auto &row : table) {
        // Each row gets a fresh logger, so lines from one row cannot show up in another.
        vlm::log::init_logger(vlm::log::log_level::detailed, std::chrono::hours(1));
        vlm::log::add_log_callback(record_line);
        vlm::log::flush(); // the logger's own set-up records
        logged().clear();
        dump_to(fault("application abort requested", {}), row.path);
        // Flushed before reading, so the dump's record is in logged().
        vlm::log::flush();
        const auto lines = logged();
        // The logger is released before the expectations, so a failing row still leaves none
        // behind.
        vlm::log::release_logger();
        EXPECT_EQ(lines, row.lines) << row.path;
    }
}

TEST_F(error_context_test, a_dump_cut_short_is_reported_with_the_path_and_the_reason)
{
    const auto context = fault("application abort requested", {"./vlmsh(main+0x1a) "});
    // A file size limit makes the writes past 100 bytes fail, as a full disk would.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 100;
            setrlimit(RLIMIT_FSIZE, &limit);
            context.dump(dump_file);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "cannot write emergency dump file \"" + literal(dump_file.string()) + "\": File too large\n");
    // The part of the write that fitted is kept, which leaves exactly the 100 bytes the limit
    // allows.
    EXPECT_EQ(dump_text().size(), 100u);
}

} // namespace
