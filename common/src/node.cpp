#include <vlm/node.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

namespace vlm::sys {

namespace {

constexpr mode_t owner_read_write = S_IRUSR | S_IWUSR;

boost::system::error_code generic_error(boost::system::errc::errc_t code)
{
    return boost::system::errc::make_error_code(code);
}

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

// A random name for the probe file, at least `length` characters long, so
// that the probe meets the limits on name and path lengths the real name
// will meet.
boost::filesystem::path probe_file_name(std::size_t length)
{
    static const std::string model = "%%%%%%%%.%%%";
    boost::system::error_code error;
    auto name =
        boost::filesystem::unique_path(std::string(length - std::min(length, model.size()), '%') + model, error);
    if (!error)
        return name;
    const auto number = std::to_string(std::rand());
    const std::size_t fixed = std::string("vlm_test_file_.txt").size() + number.size();
    return "vlm_test_file_" + std::string(length - std::min(length, fixed), '0') + number + ".txt";
}

// Gives an open file mode 0600 and empties it when asked, after checking that
// it is a regular file. Working on the descriptor, not the name, changes the
// very file that was opened even if the name is swapped meanwhile.
bool make_private_regular_file(int fd, bool truncate)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if ((status.st_mode & 07777) != owner_read_write && ::fchmod(fd, owner_read_write) != 0)
        return false;
    return !truncate || ::ftruncate(fd, 0) == 0;
}

// Opens an existing file whose mode denies its owner reading or writing: the
// mode is changed through a descriptor that grants no access but names the
// file, and the file is reopened through that same descriptor. `follow` is
// 0 to follow a link there, O_NOFOLLOW to refuse it.
int open_after_granting_owner_access(const boost::filesystem::path &path, int open_flags, int follow)
{
    const int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC | follow);
    if (handle == -1) {
        errno = EACCES;
        return -1;
    }
    const auto name = "/proc/self/fd/" + std::to_string(handle);
    struct stat status {};
    int fd = -1;
    if (::fstat(handle, &status) == 0) {
        if (!S_ISREG(status.st_mode))
            errno = EINVAL;
        else if (::chmod(name.c_str(), owner_read_write) == 0)
            fd = ::open(name.c_str(), open_flags);
    }
    const int error = errno;
    ::close(handle);
    errno = error;
    return fd;
}

enum class link_kind { none, followed, refused };

// What the name `path` is, as a link: none, or one to follow or refuse by
// the kernel's protected-links rule, applied whatever the system's setting.
// A link in a sticky directory that anyone may write is followed only when
// it belongs to the caller or to the directory's owner, since anyone else
// there may have planted it to point at a file of the caller's.
link_kind named_link(const boost::filesystem::path &path)
{
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return link_kind::none;
    const auto parent = path.parent_path();
    struct stat directory {};
    if (link.st_uid == ::geteuid() || ::stat(parent.empty() ? "." : parent.c_str(), &directory) != 0)
        return link_kind::followed;
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    const bool planted = (directory.st_mode & shared) == shared && link.st_uid != directory.st_uid;
    return planted ? link_kind::refused : link_kind::followed;
}

} // namespace

namespace detail {

int open_rw(const boost::filesystem::path &path, int flags)
{
    // Truncation waits until the file is known to be one this call may change.
    const int open_flags = (flags & ~O_TRUNC) | O_RDWR | O_CLOEXEC;
    // A link is followed once it is known not to be a planted one; in such a
    // directory nobody else can swap a link the rule lets through. The kernel
    // stops at a link with ELOOP, or with EACCES in a sticky directory.
    int follow = O_NOFOLLOW;
    int fd = ::open(path.c_str(), open_flags | O_CREAT | follow, owner_read_write);
    if (fd == -1 && (errno == ELOOP || errno == EACCES)) {
        const int error = errno;
        switch (named_link(path)) {
        case link_kind::refused:
            errno = ELOOP;
            return -1;
        case link_kind::followed:
            follow = 0;
            fd = ::open(path.c_str(), open_flags | O_CREAT, owner_read_write);
            break;
        case link_kind::none:
            errno = error;
            break;
        }
    }
    if (fd == -1 && errno == EACCES)
        fd = open_after_granting_owner_access(path, open_flags, follow);
    if (fd == -1)
        return -1;
    if (make_private_regular_file(fd, (flags & O_TRUNC) != 0))
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace detail

node::node(node &&other) noexcept : access_(other.access_), fd_(other.fd_)
{
    other.access_ = access_type{};
    other.fd_ = -1;
}

node &node::operator=(node &&other) noexcept
{
    if (this != &other) {
        close();
        access_ = other.access_;
        fd_ = other.fd_;
        other.access_ = access_type{};
        other.fd_ = -1;
    }
    return *this;
}

node::~node() { close(); }

boost::system::error_code node::open(const boost::filesystem::path &path, access_type access)
{
    close();
    int fd;
    switch (access) {
    case read_only:
        fd = ::open(path.c_str(), O_RDONLY);
        break;
    case read_write:
        fd = detail::open_rw(path, 0);
        break;
    case truncate:
        fd = detail::open_rw(path, O_TRUNC);
        break;
    case append:
        fd = detail::open_rw(path, O_APPEND);
        break;
    default:
        return generic_error(boost::system::errc::invalid_argument);
    }
    if (fd == -1)
        return last_system_error();
    fd_ = fd;
    access_ = access;
    return {};
}

void node::close()
{
    if (fd_ == -1)
        return;
    ::close(fd_);
    fd_ = -1;
    access_ = access_type{};
}

namespace {

// Links a probe follows at most, as the kernel does.
constexpr int link_limit = 40;

bool is_missing(const boost::filesystem::file_status &status)
{
    return status.type() == boost::filesystem::file_not_found;
}

// The steps of probe_writable_path. A dangling link is probed at its
// target, since that is where a file would be created, and the target's
// missing directories are not created (create_parents false).
boost::system::error_code probe(const boost::filesystem::path &path, bool create_parents, int links_left)
{
    namespace fs = boost::filesystem;
    if (path.empty())
        return generic_error(boost::system::errc::invalid_argument);
    boost::system::error_code error;
    const auto status = fs::status(path, error);
    if (fs::exists(status)) {
        if (fs::is_regular_file(status))
            return {};
        return error ? error : generic_error(boost::system::errc::invalid_argument);
    }
    if (!is_missing(status))
        return error;
    // "dir/new/" names a directory, as do "." and "..": no file can be made there.
    if (path.filename_is_dot() || path.filename_is_dot_dot())
        return generic_error(boost::system::errc::is_a_directory);
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        if (links_left == 0)
            return generic_error(boost::system::errc::too_many_symbolic_link_levels);
        const auto target = fs::read_symlink(path, error);
        if (error)
            return error;
        return probe(target.is_absolute() ? target : path.parent_path() / target, false, links_left - 1);
    }

    auto parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    const auto parent_status = fs::status(parent, error);
    if (is_missing(parent_status)) {
        if (!create_parents)
            return {ENOENT, boost::system::system_category()};
        if (fs::create_directories(parent, error); error)
            return error;
    } else if (error) {
        return error;
    } else if (!fs::is_directory(parent_status)) {
        return generic_error(boost::system::errc::invalid_argument);
    }

    const auto probe_file = parent / probe_file_name(path.filename().native().size());
    {
        node probe_node;
        if (const auto open_error = probe_node.open(probe_file, node::read_write))
            return open_error;
    }
    if (fs::remove(probe_file, error))
        return {};
    return error ? error : generic_error(boost::system::errc::permission_denied);
}

} // namespace

boost::system::error_code probe_writable_path(const boost::filesystem::path &path)
{
    // The later open would refuse it, whatever it leads to.
    if (named_link(path) == link_kind::refused)
        return {ELOOP, boost::system::system_category()};
    return probe(path, true, link_limit);
}

} // namespace vlm::sys
