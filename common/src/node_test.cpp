#include <vlm/node.hpp>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <vlm_test/process.hpp>

namespace {

namespace fs = boost::filesystem;
using vlm::sys::node;

void write_file(const fs::path &path, const std::string &content, mode_t mode)
{
    fs::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path &path) { return vlm::test::read_file(path.string()); }

mode_t mode_of(const fs::path &path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

void write_through(const node &file, const std::string &text)
{
    ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class file_test : public testing::Test {
private:
    vlm::test::temp_dir directory;

protected:
    const fs::path root{directory.path()};

    // Every path below the root, relative to it, so that a test sees what was left behind.
    std::set<std::string> tree() const
    {
        std::set<std::string> entries;
        for (const auto &entry : fs::recursive_directory_iterator(root))
            entries.insert(entry.path().lexically_relative(root).string());
        return entries;
    }
};

using node_open = file_test;

TEST_F(node_open, append_sets_mode_0600_and_writes_at_the_end)
{
    const auto path = root / "log.txt";
    write_file(path, "old\n", 0644);
    node file;
    ASSERT_FALSE(file.open(path, node::append));
    EXPECT_EQ(file.access(), node::append);
    write_through(file, "new\n");
    file.close();
    EXPECT_EQ(file.fd(), -1);
    EXPECT_EQ(read_file(path), "old\nnew\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(node_open, creates_missing_files_with_mode_0600)
{
    for (const auto access : {node::read_write, node::truncate, node::append}) {
        const auto path = root / ("new_" + std::to_string(access));
        node file;
        ASSERT_FALSE(file.open(path, access)) << access;
        EXPECT_EQ(mode_of(path), 0600u) << access;
    }
}

TEST_F(node_open, truncate_empties_and_read_write_keeps_the_content)
{
    const auto kept = root / "kept";
    const auto emptied = root / "emptied";
    write_file(kept, "content", 0600);
    write_file(emptied, "content", 0600);
    node file;
    ASSERT_FALSE(file.open(kept, node::read_write));
    ASSERT_FALSE(file.open(emptied, node::truncate));
    file.close();
    EXPECT_EQ(read_file(kept), "content");
    EXPECT_EQ(read_file(emptied), "");
}

TEST_F(node_open, read_only_of_a_missing_file_fails_with_enoent_and_creates_nothing)
{
    node file;
    const auto error = file.open(root / "missing", node::read_only);
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(error.category(), boost::system::system_category());
    EXPECT_EQ(file.fd(), -1);
    EXPECT_EQ(file.access(), node::access_type{});
    EXPECT_TRUE(tree().empty());
}

TEST_F(node_open, unknown_access_type_is_einval_and_closes_the_held_descriptor)
{
    const auto path = root / "file";
    write_file(path, "", 0600);
    node file;
    ASSERT_FALSE(file.open(path, node::read_only));
    const int held = file.fd();
    const auto error = file.open(path, static_cast<node::access_type>(5));
    EXPECT_EQ(error, boost::system::errc::invalid_argument);
    EXPECT_EQ(error.category(), boost::system::generic_category());
    EXPECT_EQ(file.fd(), -1);
    EXPECT_EQ(::fcntl(held, F_GETFD), -1);
}

TEST_F(node_open, moving_hands_over_the_descriptor)
{
    node first;
    ASSERT_FALSE(first.open(root / "file", node::read_write));
    const int fd = first.fd();
    node second(std::move(first));
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(second.fd(), fd);
    node third;
    ASSERT_FALSE(third.open(root / "other", node::read_write));
    const int replaced = third.fd();
    third = std::move(second);
    EXPECT_EQ(third.fd(), fd);
    EXPECT_EQ(third.access(), node::read_write);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);
}

struct probe_case {
    const char *name;
    std::function<void(const fs::path &root)> prepare;
    std::string path; // relative to the root
    int error;        // 0 for success, else an errno value
    std::set<std::string> left;
    // The error's category: the probe's own codes are generic, those of a
    // failed system call are the system's.
    bool system_error = false;
};

std::ostream &operator<<(std::ostream &out, const probe_case &c) { return out << c.name; }

class probe : public file_test, public testing::WithParamInterface<probe_case> {};

TEST_P(probe, outcome_and_what_is_left)
{
    GetParam().prepare(root);
    const auto mode_before = fs::exists(root / "file") ? mode_of(root / "file") : 0;
    const auto error = vlm::sys::probe_writable_path(root / GetParam().path);
    if (GetParam().error == 0) {
        EXPECT_FALSE(error) << error.message();
    } else {
        EXPECT_EQ(error.value(), GetParam().error) << error.message();
        EXPECT_EQ(error.category(),
                  GetParam().system_error ? boost::system::system_category() : boost::system::generic_category());
    }
    EXPECT_EQ(tree(), GetParam().left);
    if (mode_before != 0) {
        EXPECT_EQ(read_file(root / "file"), "content");
        EXPECT_EQ(mode_of(root / "file"), mode_before);
    }
}

void nothing(const fs::path &) {}

void regular_file(const fs::path &root) { write_file(root / "file", "content", 0644); }

void make_directory(const fs::path &root) { fs::create_directory(root / "dir"); }

// The directory "dir" and a link "link" to `target`, which does not exist,
// relative to the link's directory.
std::function<void(const fs::path &)> dangling_link(const std::string &target)
{
    return [target](const fs::path &root) {
        make_directory(root);
        fs::create_symlink(target, root / "link");
    };
}

// The longest file name these file systems take.
constexpr std::size_t name_max = 255;

INSTANTIATE_TEST_SUITE_P(
    paths, probe,
    testing::Values(
        probe_case{"existing_file_is_untouched", regular_file, "file", 0, {"file"}},
        probe_case{"link_to_a_file",
                   [](const fs::path &root) {
                       regular_file(root);
                       fs::create_symlink(root / "file", root / "link");
                   },
                   "link",
                   0,
                   {"file", "link"}},
        probe_case{"missing_file_in_a_directory", nothing, "missing", 0, {}},
        probe_case{"existing_directory",
                   [](const fs::path &root) { fs::create_directory(root / "dir"); },
                   "dir",
                   EINVAL,
                   {"dir"}},
        probe_case{"missing_parents_are_created_without_a_file", nothing, "a/b/c/report.csv", 0, {"a", "a/b", "a/b/c"}},
        probe_case{"parent_is_a_file", regular_file, "file/report.csv", EINVAL, {"file"}},
        probe_case{"existing_directory_with_a_separator", make_directory, "dir/", EINVAL, {"dir"}},
        // A new directory's name: nothing can be opened there, nothing is made.
        probe_case{"new_name_with_a_separator", make_directory, "dir/new/", EISDIR, {"dir"}},
        probe_case{"new_names_with_a_separator_in_missing_parents", nothing, "a/b/", EISDIR, {}},
        probe_case{"file_with_a_separator", regular_file, "file/", EISDIR, {"file"}},
        probe_case{"dot_in_a_missing_directory", nothing, "new/.", EISDIR, {}},
        probe_case{"longest_name", nothing, std::string(name_max, 'n'), 0, {}},
        probe_case{"name_too_long", nothing, std::string(name_max + 1, 'n'), ENAMETOOLONG, {}, true},
        probe_case{
            "name_too_long_in_missing_parents", nothing, "new/" + std::string(300, 'n'), ENAMETOOLONG, {"new"}, true},
        probe_case{"dangling_link_into_a_directory", dangling_link("dir/file"), "link", 0, {"dir", "link"}},
        // Its target's directory is not created: the link would still lead nowhere.
        probe_case{"dangling_link_into_a_missing_directory",
                   dangling_link("missing/file"),
                   "link",
                   ENOENT,
                   {"dir", "link"},
                   true},
        probe_case{"dangling_link_to_a_name_too_long",
                   dangling_link("dir/" + std::string(300, 'n')),
                   "link",
                   ENAMETOOLONG,
                   {"dir", "link"},
                   true},
        probe_case{"link_loop", dangling_link("link"), "link/report.csv", ELOOP, {"dir", "link"}, true}),
    [](const testing::TestParamInfo<probe_case> &row) { return std::string(row.param.name); });

TEST_F(file_test, probe_of_a_bare_name_uses_the_current_directory)
{
    const auto previous = fs::current_path();
    fs::current_path(root);
    const auto error = vlm::sys::probe_writable_path("report.csv");
    fs::current_path(previous);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(tree().empty());
}

TEST_F(file_test, probe_of_an_empty_path_is_einval_and_creates_nothing)
{
    const auto previous = fs::current_path();
    fs::current_path(root);
    const auto error = vlm::sys::probe_writable_path("");
    fs::current_path(previous);
    EXPECT_EQ(error, boost::system::errc::invalid_argument);
    EXPECT_EQ(error.category(), boost::system::generic_category());
    EXPECT_TRUE(tree().empty());
}

// A name as long as the shell's dump name ("vlmsh_" 8 hex digits "_dump.txt")
// in a directory so deep that only a shorter name would still fit.
TEST_F(file_test, probe_meets_the_path_length_limit_of_the_name_it_is_given)
{
    const std::string name = "vlmsh_0123abcd_dump.txt";
    constexpr std::size_t longest_path = 4095; // PATH_MAX, its NUL included
    for (const std::size_t length : {longest_path - 1, longest_path, longest_path + 1, longest_path + 11}) {
        const fs::path deep = vlm::test::deep_directory(root.string(), length - 1 - name.size());
        const auto error = vlm::sys::probe_writable_path(deep / name);
        if (length <= longest_path) {
            EXPECT_FALSE(error) << length << ": " << error.message();
        } else {
            EXPECT_EQ(error.value(), ENAMETOOLONG) << length << ": " << error.message();
            EXPECT_EQ(error.category(), boost::system::system_category());
        }
        EXPECT_TRUE(fs::is_empty(deep)) << length;
        fs::remove_all(root / std::string(200, 'd'));
    }
}

// Run in a child that gives up root, for whom no directory is write-protected.
TEST_F(file_test, probe_in_a_directory_without_write_permission_fails_with_eacces)
{
    fs::create_directory(root / "locked");
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root / "locked").c_str(), 0555), 0);
    const auto path = root / "locked" / "report.csv";
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::setuid(65534) != 0)
                _exit(100);
            const auto error = vlm::sys::probe_writable_path(path);
            _exit(error.value() == EACCES && error.category() == boost::system::system_category() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(tree(), std::set<std::string>{"locked"});
}

TEST_F(file_test, open_rw_opens_for_reading_and_writing)
{
    const auto path = root / "file";
    write_file(path, "abc", 0640);
    const int fd = vlm::sys::detail::open_rw(path, 0);
    ASSERT_NE(fd, -1);
    char first = 0;
    EXPECT_EQ(::read(fd, &first, 1), 1);
    EXPECT_EQ(first, 'a');
    EXPECT_EQ(::write(fd, "X", 1), 1);
    ::close(fd);
    EXPECT_EQ(read_file(path), "aXc");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(file_test, open_rw_refuses_what_is_not_a_regular_file_and_leaves_its_mode)
{
    const auto fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    errno = 0;
    EXPECT_EQ(vlm::sys::detail::open_rw(fifo, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mode_of(fifo), 0644u);
}

TEST_F(file_test, open_rw_follows_a_link_to_the_file)
{
    const auto path = root / "file";
    write_file(path, "abc", 0644);
    fs::create_symlink(path, root / "link");
    const int fd = vlm::sys::detail::open_rw(root / "link", O_APPEND);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(::write(fd, "d", 1), 1);
    ::close(fd);
    EXPECT_EQ(read_file(path), "abcd");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Run in a child that gives up root, for whom every file may be changed.
TEST_F(file_test, open_rw_as_an_ordinary_user)
{
    constexpr uid_t nobody = 65534;
    struct row {
        const char *name;
        uid_t owner;
        mode_t mode;
        int flags;
        int error; // 0 when the file is opened
        mode_t mode_after;
        const char *content_after;
    } const rows[] = {
        // Another user's file that anyone may write is not made private, so
        // it is neither kept open nor emptied.
        {"others_file", 0, 0666, O_TRUNC, EPERM, 0666, "content"},
        // Its owner's own file that its mode keeps even from the owner.
        {"own_read_only_file", nobody, 0400, O_TRUNC, 0, 0600, ""},
        {"own_inaccessible_file", nobody, 0000, 0, 0, 0600, "content"},
    };
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    for (const auto &r : rows) {
        const auto path = root / r.name;
        write_file(path, "content", r.mode);
        ASSERT_EQ(::chown(path.c_str(), r.owner, r.owner), 0);
        EXPECT_EXIT(
            {
                if (::geteuid() == 0 && ::setuid(nobody) != 0)
                    _exit(100);
                const int fd = vlm::sys::detail::open_rw(path, r.flags);
                const int error = fd == -1 ? errno : 0;
                _exit(error == r.error ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << r.name;
        EXPECT_EQ(mode_of(path), r.mode_after) << r.name;
        EXPECT_EQ(read_file(path), r.content_after) << r.name;
    }
}

// A link named like the file, in a directory others may share. The kernel's
// protected-links rule (off on many systems) is applied all the same, and the
// probe says no where the open will refuse, so that a path it passed (a dump
// path, a report path) does not fail when the file is at last written.
TEST_F(file_test, open_rw_and_the_probe_refuse_a_link_planted_in_a_sticky_world_writable_directory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    constexpr uid_t caller = 0;
    constexpr uid_t other = 65534;
    enum class leads_to { file, missing_file, missing_directory, existing_directory };
    struct row {
        const char *name;
        mode_t directory_mode;
        uid_t directory_owner;
        uid_t link_owner;
        leads_to kind;
        bool refused;
    } const rows[] = {
        {"others_link_in_a_shared_directory", 01777, caller, other, leads_to::file, true},
        {"others_dangling_link_in_a_shared_directory", 01777, caller, other, leads_to::missing_file, true},
        {"others_link_into_a_missing_directory", 01777, caller, other, leads_to::missing_directory, true},
        // Refused before what it leads to is looked at.
        {"others_link_to_a_directory", 01777, caller, other, leads_to::existing_directory, true},
        {"others_link_in_a_shared_directory_of_another_owner", 01777, 1, other, leads_to::file, true},
        {"own_link_in_a_shared_directory", 01777, caller, caller, leads_to::file, false},
        {"own_dangling_link_in_a_shared_directory", 01777, caller, caller, leads_to::missing_file, false},
        {"link_of_the_directory_owner", 01777, other, other, leads_to::file, false},
        {"others_link_in_a_directory_without_the_sticky_bit", 0777, caller, other, leads_to::file, false},
        {"others_dangling_link_in_a_directory_without_the_sticky_bit", 0777, caller, other, leads_to::missing_file,
         false},
        {"others_link_in_a_sticky_directory_others_cannot_write", 01755, caller, other, leads_to::file, false},
        {"others_dangling_link_in_a_sticky_directory_others_cannot_write", 01755, caller, other, leads_to::missing_file,
         false},
    };
    for (const auto &r : rows) {
        const auto shared = root / r.name;
        ASSERT_TRUE(fs::create_directory(shared));
        ASSERT_EQ(::chmod(shared.c_str(), r.directory_mode), 0);
        ASSERT_EQ(::chown(shared.c_str(), r.directory_owner, r.directory_owner), 0);
        auto target = root / (std::string(r.name) + ".target");
        if (r.kind == leads_to::file)
            write_file(target, "content", 0644);
        else if (r.kind == leads_to::existing_directory)
            ASSERT_TRUE(fs::create_directory(target));
        else if (r.kind == leads_to::missing_directory)
            target /= "file";
        const auto link = shared / "log.txt";
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), r.link_owner, r.link_owner), 0);
        // What the probe, and an open that refuses, leave as it was.
        const auto check_target_untouched = [&](const char *after) {
            EXPECT_EQ(fs::exists(target), r.kind == leads_to::file || r.kind == leads_to::existing_directory)
                << r.name << after;
            if (r.kind == leads_to::file) {
                EXPECT_EQ(read_file(target), "content") << r.name << after;
                EXPECT_EQ(mode_of(target), 0644u) << r.name << after;
            }
        };
        const auto expect_refused = [&](const boost::system::error_code &error, const char *by) {
            EXPECT_EQ(error.value(), ELOOP) << r.name << by << error.message();
            EXPECT_EQ(error.category(), boost::system::system_category()) << r.name << by;
            check_target_untouched(by);
        };

        const auto probed = vlm::sys::probe_writable_path(link);
        if (r.refused) {
            expect_refused(probed, ", probe: ");
        } else {
            EXPECT_FALSE(probed) << r.name << ", probe: " << probed.message();
            check_target_untouched(", probe");
        }
        node file;
        const auto opened = file.open(link, node::truncate);
        if (r.refused) {
            expect_refused(opened, ", open: ");
        } else {
            EXPECT_FALSE(opened) << r.name << ", open: " << opened.message();
            EXPECT_EQ(read_file(target), "") << r.name;
            EXPECT_EQ(mode_of(target), 0600u) << r.name;
        }
    }
}

} // namespace
