#include <vlm/node.hpp>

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

boost::filesystem::path probe_file_name()
{
    boost::system::error_code error;
    auto name = boost::filesystem::unique_path("%%%%%%%%.%%%", error);
    if (error)
        name = "vlm_test_file_" + std::to_string(std::rand()) + ".txt";
    return name;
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
// file, and the file is reopened through that same descriptor.
int open_after_granting_owner_access(const boost::filesystem::path &path, int open_flags)
{
    const int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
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

} // namespace

namespace detail {

int open_rw(const boost::filesystem::path &path, int flags)
{
    // Truncation waits until the file is known to be one this call may change.
    const int open_flags = (flags & ~O_TRUNC) | O_RDWR | O_CLOEXEC;
    int fd = ::open(path.c_str(), open_flags | O_CREAT, owner_read_write);
    if (fd == -1 && errno == EACCES)
        fd = open_after_granting_owner_access(path, open_flags);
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

boost::system::error_code probe_writable_path(const boost::filesystem::path &path)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    const auto status = fs::status(path, error);
    if (fs::exists(status)) {
        if (fs::is_regular_file(status))
            return {};
        return error ? error : generic_error(boost::system::errc::invalid_argument);
    }

    auto parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    const auto parent_status = fs::status(parent, error);
    if (error || !fs::exists(parent_status)) {
        fs::create_directories(parent, error);
        return error;
    }
    if (!fs::is_directory(parent_status))
        return generic_error(boost::system::errc::invalid_argument);

    const auto probe_file = parent / probe_file_name();
    {
        node probe;
        if (const auto open_error = probe.open(probe_file, node::read_write))
            return open_error;
    }
    if (fs::remove(probe_file, error))
        return {};
    return error ? error : generic_error(boost::system::errc::permission_denied);
}

} // namespace vlm::sys
