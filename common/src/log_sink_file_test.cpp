/*
 * Tests the file sink's line format and how it behaves on disk. format_file_line is checked
 * against exact lines and against the cut that keeps a line within 1023 characters. The other
 * tests run a real logger with file sinks under a temporary directory and read the file back. They
 * cover creation on the first batch with missing parents, appending with mode 0600, recreation
 * after removal, duplicate sinks and unopenable paths. They also cover FIFOs and devices, symbolic
 * links in a sticky shared directory, and a full tmpfs in a forked child. Tests that need root are
 * skipped without it.
 */
#include <vlm/log_sink_file.hpp>

#include "log_test_support.hpp"

#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <vlm_test/process.hpp>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_level;
using vlm::log::test::captured_stdout;
using vlm::log::test::make_record;
using vlm::log::test::namespace_refused;
using vlm::log::test::output_of_child;
using vlm::log::test::sample_time;
using vlm::log::test::scoped_logger;

std::string line_of(const vlm::log::log_packet &record)
{
    char line[vlm::log::log_sink_file::max_line_length];
    return std::string(line, vlm::log::format_file_line(record, line));
}

TEST(format_file_line, writes_tab_separated_columns_and_a_line_break)
{
    struct line_case {
        int level;
        std::uint32_t process_id;
        std::uint32_t thread_id;
        std::string text;
        std::string line;
    };
    const std::string stamp = "2001.09.09-01.46.40.123\t";
    for (const auto &row : {
             // The level column is 10 wide. "info" gets 10 - (4 + 10) / 2 = 3 spaces on each side,
             // "debug" gets 10 - 15 / 2 = 3 before and 2 after, and "detailed" gets one on each
             // side.
             line_case{2, 1234, 4242, "the text", stamp + "1234\t4242\t   info   \tthe text\n"},
             line_case{0, 1234, 4242, "t", stamp + "1234\t4242\t detailed \tt\n"},
             line_case{1, 1234, 4242, "t", stamp + "1234\t4242\t   debug  \tt\n"},
             line_case{3, 1234, 4242, "t", stamp + "1234\t4242\t  warning \tt\n"},
             line_case{4, 1234, 4242, "t", stamp + "1234\t4242\t   error  \tt\n"},
             line_case{5, 1234, 4242, "t", stamp + "1234\t4242\t   panic  \tt\n"},
             line_case{7, 1234, 4242, "t", stamp + "1234\t4242\t  unknown \tt\n"},
             line_case{-1, 1234, 4242, "t", stamp + "1234\t4242\t  unknown \tt\n"},
             line_case{2, 1, 12345, "", stamp + "1\t12345\t   info   \t\n"},
             // Ids are cut to their first nine digits.
             line_case{2, 4294967295u, 4294967295u, "t", stamp + "429496729\t429496729\t   info   \tt\n"},
             line_case{2, 1234, 4242, std::string("inner\0NUL", 9), stamp + "1234\t4242\t   info   \tinner\n"},
         })
        EXPECT_EQ(line_of(make_record(sample_time, row.level, row.thread_id, row.text, row.process_id)), row.line)
            << row.level << " " << row.thread_id;
}

// A long text is cut so that the line keeps its break within 1023 characters.
TEST(format_file_line, cuts_the_text_to_keep_the_line_break_within_1023_characters)
{
    // A 23-character stamp, two 4-digit ids, the 10-column level and four tabs make 45 characters.
    // That leaves room = 1023 - 45 - 1 = 977 characters of text.
    const std::string header = "2001.09.09-01.46.40.123\t1234\t4242\t   info   \t";
    const std::size_t room = 1023 - header.size() - 1;
    struct cut_case {
        std::size_t text_length;
        std::size_t kept;
    };
    // Texts of 976 and 977 characters fit whole, while 978, 1000 and 1023 keep their first 977. A
    // cut line is therefore exactly 1023 characters, its break included.
    for (const auto &row : {cut_case{room - 1, room - 1}, cut_case{room, room}, cut_case{room + 1, room},
                            cut_case{1000, room}, cut_case{1023, room}}) {
        const auto line = line_of(make_record(sample_time, 2, 4242, std::string(row.text_length, 'x')));
        EXPECT_EQ(line, header + std::string(row.kept, 'x') + "\n") << row.text_length;
        EXPECT_LE(line.size(), 1023u);
    }
}

// Gives the permission, set-id and sticky bits, or 0 when stat fails.
mode_t mode_of(const std::string &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Lines the sink wrote, as text after the level column.
std::vector<std::string> texts_in(const std::string &path)
{
    std::vector<std::string> texts;
    const auto content = vlm::test::read_file(path);
    std::size_t begin = 0;
    for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const auto line = content.substr(begin, end - begin);
        // The text is whatever follows the last tab on the line; none of the texts here contains a
        // tab.
        texts.push_back(line.substr(line.rfind('\t') + 1));
    }
    // begin ends just past the last break, so it equals the size only when the file is empty or
    // ends with a break.
    EXPECT_EQ(begin, content.size()) << "a line without its break";
    return texts;
}

TEST(log_sink_file, creates_missing_directories_and_the_file_with_mode_0600)
{
    const vlm::test::temp_dir directory;
    const auto path = directory.path() + "/one/two/vlm.log";
    // At info the sink's own "will log to the file" message is kept, and it comes first in the
    // file.
    const scoped_logger logger(log_level::info);
    vlm::log::add_log_sink_file(path);
    // The file and the one/two directories appear only when the first batch is flushed.
    EXPECT_FALSE(boost::filesystem::exists(path)) << "opened before the first batch";
    vlm::log::emit(log_level::info, boost::format("first"));
    vlm::log::flush();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(texts_in(path), (std::vector<std::string>{"will log to the file \"" + path + "\"", "first"}));
}

TEST(log_sink_file, appends_to_an_existing_file_and_sets_its_mode_to_0600)
{
    const vlm::test::temp_dir directory;
    const auto path = directory.path() + "/vlm.log";
    {
        std::FILE *file = std::fopen(path.c_str(), "w");
        std::fputs("kept\n", file);
        std::fclose(file);
    }
    // The file starts at 0644 so that the check below shows the sink changed it to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const scoped_logger logger(log_level::warning);
    vlm::log::add_log_sink_file(path);
    vlm::log::emit(log_level::warning, boost::format("appended"));
    vlm::log::flush();
    EXPECT_EQ(mode_of(path), 0600u);
    // At warning only "kept" and the new record are in the file; the sink's own message is not
    // there.
    EXPECT_EQ(texts_in(path), (std::vector<std::string>{"kept", "appended"}));
}

TEST(log_sink_file, recreates_a_removed_file_on_the_next_batch)
{
    const vlm::test::temp_dir directory;
    const auto path = directory.path() + "/logs/vlm.log";
    const scoped_logger logger(log_level::warning);
    vlm::log::add_log_sink_file(path);
    vlm::log::emit(log_level::warning, boost::format("before"));
    vlm::log::flush();
    // Removing the directory takes the file and "before" with it; the next batch creates both
    // again.
    boost::filesystem::remove_all(directory.path() + "/logs");
    vlm::log::emit(log_level::warning, boost::format("after"));
    vlm::log::flush();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(texts_in(path), (std::vector<std::string>{"after"}));
}

// Two sinks for one path each write every line.
TEST(log_sink_file, writes_every_line_once_per_sink)
{
    const vlm::test::temp_dir directory;
    const auto path = directory.path() + "/vlm.log";
    const scoped_logger logger(log_level::warning);
    // Two sinks for one path are not merged, and each appends its own copy of the line.
    vlm::log::add_log_sink_file(path);
    vlm::log::add_log_sink_file(path);
    vlm::log::emit(log_level::warning, boost::format("twice"));
    vlm::log::flush();
    EXPECT_EQ(texts_in(path), (std::vector<std::string>{"twice", "twice"}));
}

// A file under a regular file cannot be created: that sink skips the batch,
// the console beside it prints every record.
TEST(log_sink_file, an_unopenable_path_is_skipped_while_other_sinks_get_everything)
{
    const vlm::test::temp_dir directory;
    const auto blocker = directory.path() + "/regular";
    // A regular file stands where a directory is needed, so the parent cannot be created and the
    // sink cannot open.
    std::fclose(std::fopen(blocker.c_str(), "w"));
    captured_stdout console;
    const scoped_logger logger(log_level::warning);
    vlm::log::add_log_sink_file(blocker + "/sub/vlm.log");
    vlm::log::add_log_console();
    for (int record = 0; record < 3; ++record)
        vlm::log::emit(log_level::warning, boost::format("record %d") % record);
    vlm::log::flush();
    // This record is emitted after the last flush and reaches the console only through
    // release_logger.
    vlm::log::emit(log_level::warning, boost::format("next batch"));
    vlm::log::release_logger();
    const auto text = console.text();
    for (const auto *expected : {"record 0\n", "record 1\n", "record 2\n", "next batch\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    // The blocker is left an empty regular file.
    EXPECT_EQ(vlm::test::read_file(blocker), "");
}

// The file sink writes regular files only: a FIFO or a device is opened,
// found to be neither, and closed again without a write or a change of mode.
TEST(log_sink_file, a_fifo_or_a_device_is_not_written_and_keeps_its_mode)
{
    const vlm::test::temp_dir directory;
    const auto fifo = directory.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The read end is opened first, without blocking, so that the sink's open for writing finds a
    // reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    const auto fifo_mode = mode_of(fifo);
    const auto null_mode = mode_of("/dev/null");
    {
        const scoped_logger logger(log_level::warning);
        vlm::log::add_log_sink_file(fifo);
        vlm::log::add_log_sink_file("/dev/null");
        vlm::log::emit(log_level::warning, boost::format("not for a fifo"));
        vlm::log::flush();
    }
    char byte = 0;
    // 0 means end of file and -1 means no data waiting; either way nothing was written into the
    // FIFO.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(mode_of(fifo), fifo_mode);
    EXPECT_EQ(mode_of("/dev/null"), null_mode);
}

// Root plants a link in a shared directory of its own making, as another user.
TEST(log_sink_file, a_link_planted_in_a_shared_directory_is_refused_and_an_own_link_followed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    const vlm::test::temp_dir directory;
    const auto shared = directory.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // chmod sets 01777 exactly, since mkdir's mode is masked by the umask. The sticky bit makes
    // the directory shared the way a temporary directory is.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto victim = directory.path() + "/victim";
    const auto own = directory.path() + "/own";
    for (const auto &target : {victim, own}) {
        std::FILE *file = std::fopen(target.c_str(), "w");
        std::fputs("kept\n", file);
        std::fclose(file);
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    ASSERT_EQ(::symlink(victim.c_str(), (shared + "/planted.log").c_str()), 0);
    // lchown changes the link itself, not its target, so this link belongs to uid and gid 65534
    // rather than root.
    ASSERT_EQ(::lchown((shared + "/planted.log").c_str(), 65534, 65534), 0);
    // This link stays root's, the same user the logger runs as.
    ASSERT_EQ(::symlink(own.c_str(), (shared + "/own.log").c_str()), 0);
    {
        const scoped_logger logger(log_level::warning);
        vlm::log::add_log_sink_file(shared + "/planted.log");
        vlm::log::add_log_sink_file(shared + "/own.log");
        vlm::log::emit(log_level::warning, boost::format("line"));
        vlm::log::flush();
    }
    // The planted link's target keeps its content and mode 0644, while the own link's target gets
    // the line appended and mode 0600.
    EXPECT_EQ(vlm::test::read_file(victim), "kept\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(texts_in(own), (std::vector<std::string>{"kept", "line"}));
    EXPECT_EQ(mode_of(own), 0600u);
}

// In a child with a private mount namespace, a tmpfs of 16 pages at
// `mount_point` holds the log. A few records are written, a filler file then
// takes all the room left, more records come (a line that crosses into the
// next page is cut short there), the filler is removed and the last records
// come. With `append_only` the log may not be cut back (chattr +a). The log
// then goes to `out`.
[[noreturn]] void log_on_a_full_file_system(const std::string &mount_point, bool append_only, int out)
{
    // Making / private recursively keeps the tmpfs out of the parent's namespace, and 64k is 16
    // pages of 4096 bytes. A refusal exits with namespace_refused so that the test is skipped
    // rather than failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        ::_exit(namespace_refused);
    const auto log = mount_point + "/vlm.log";
    if (append_only) {
        // With FS_APPEND_FL set the file can only grow, so the sink's ftruncate fails and a cut
        // line cannot be taken back. Any failure here exits 2, which the test reports as a
        // failure.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0600);
        int flags = 0;
        if (fd == -1 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            ::_exit(2);
        flags |= FS_APPEND_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            ::_exit(2);
        ::close(fd);
    }
    vlm::log::init_logger(log_level::info, std::chrono::hours(1));
    vlm::log::add_log_sink_file(log);
    // Each phase sends 200 records in ten batches of 20, so the full file system is met by many
    // separate batches.
    const auto emit_records = [](const char *phase) {
        for (int record = 0; record < 200; ++record) {
            vlm::log::emit(log_level::info, boost::format("%s %d") % phase % record);
            if (record % 20 == 19)
                vlm::log::flush();
        }
    };
    for (int record = 0; record < 10; ++record)
        vlm::log::emit(log_level::info, boost::format("before %d") % record);
    vlm::log::flush();

    const auto filler = mount_point + "/filler";
    // Writes 4096-byte blocks until a write fails or writes nothing, which leaves the tmpfs with
    // no free page.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::vector<char> block(4096, 'f');
    while (fd != -1 && ::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    emit_records("full");
    ::unlink(filler.c_str());
    // With the filler removed there is room again, and every one of these records must arrive
    // whole.
    emit_records("after");
    vlm::log::release_logger();

    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent. The status is 0 only if all of the content reached `out`.
    const auto content = vlm::test::read_file(log);
    ::_exit(::write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size()) ? 0 : 1);
}

TEST(log_sink_file, a_line_cut_short_by_a_full_file_system_is_never_glued_to_the_next)
{
    struct full_case {
        const char *name;
        bool append_only;
        std::size_t cut_lines; // lines that hold part of a record
    };
    // A whole record line: a stamp with a four-digit year, two ids, the info column and any text.
    const std::regex whole(R"(\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d\.\d{3}\t\d+\t\d+\t   info   \t.*)");
    const std::regex stamp(R"(\d{4}\.\d\d\.\d\d-)");
    // Captures the text of this test's own records; the service's messages match `whole` but not
    // this pattern.
    const std::regex record_text(R"(.*\t((before|full|after) \d+))");
    // Where the file can be cut back, no partial line remains. Append-only leaves the one line
    // that could not be taken back and was ended with a break.
    for (const auto &row : {full_case{"cut_back", false, 0}, full_case{"append_only", true, 1}}) {
        const vlm::test::temp_dir directory;
        const auto [child, status, content] =
            output_of_child([&](int out) { log_on_a_full_file_system(directory.path(), row.append_only, out); });
        ASSERT_NE(child, -1);
        // namespace_refused means the child could not set up its private mount namespace or tmpfs.
        if (WIFEXITED(status) && WEXITSTATUS(status) == namespace_refused)
            GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root (unshare -m); refused here";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.name << ": " << status;

        ASSERT_FALSE(content.empty()) << row.name;
        EXPECT_EQ(content.back(), '\n') << row.name;
        // The records' texts, the service's own messages left out.
        std::vector<std::string> texts;
        std::size_t cut_lines = 0;
        std::size_t begin = 0;
        for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const auto line = content.substr(begin, end - begin);
            std::smatch found;
            // A second time stamp would be the start of another record.
            ASSERT_FALSE(std::regex_search(line.cbegin() + 1, line.cend(), found, stamp)) << row.name << ": " << line;
            // A line that is not whole holds part of a record. A whole line with other text is one
            // of the service's messages and is left out.
            if (!std::regex_match(line, whole))
                ++cut_lines;
            else if (std::regex_match(line, found, record_text))
                texts.push_back(found[1]);
        }
        EXPECT_EQ(cut_lines, row.cut_lines) << row.name;
        // Records are lost while the file system is full, never before or after.
        std::vector<std::string> before, after;
        for (int record = 0; record < 10; ++record)
            before.push_back("before " + std::to_string(record));
        for (int record = 0; record < 200; ++record)
            after.push_back("after " + std::to_string(record));
        ASSERT_GE(texts.size(), before.size() + after.size()) << row.name << ":\n" << content;
        // The first ten texts must be the before records and the last 200 the after records, both
        // in order.
        EXPECT_TRUE(std::equal(before.begin(), before.end(), texts.begin())) << row.name << ":\n" << content;
        EXPECT_TRUE(std::equal(after.begin(), after.end(), texts.end() - 200)) << row.name << ":\n" << content;
        const auto kept_while_full = texts.size() - before.size() - after.size();
        // Some full records still fit in what was left of the log's last page, but not all 200 do.
        EXPECT_GT(kept_while_full, 0u) << row.name;
        EXPECT_LT(kept_while_full, 200u) << row.name;
    }
}

} // namespace
