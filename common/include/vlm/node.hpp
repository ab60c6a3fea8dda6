// File access for files only their owner may read and write (mode 0600), and
// the check that a path can later be written.
#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vlm::sys {

// Owns one file descriptor, opened by access type; closed by its destructor.
// Not thread-safe; movable, not copyable.
class node {
public:
    enum access_type : std::uint32_t {
        read_only = 1,  // never creates the file
        read_write = 2, // created if missing; mode set to 0600
        truncate = 3,   // as read_write, emptied
        append = 4      // as read_write, every write at the end
    };

    node() = default;
    // Takes ownership of `fd`, a descriptor opened for `access`.
    node(int fd, access_type access) noexcept : access_(access), fd_(fd) {}
    node(node &&other) noexcept;
    node &operator=(node &&other) noexcept;
    node(const node &) = delete;
    node &operator=(const node &) = delete;
    ~node();

    // Closes any descriptor held, then opens `path`. Returns EINVAL (generic
    // category) for an access type not listed above, errno (system category)
    // when the file cannot be opened or given mode 0600 (EINVAL for one that is
    // not a regular file, ELOOP for a planted link, see open_rw); in all cases
    // the node stays closed.
    boost::system::error_code open(const boost::filesystem::path &path, access_type access);

    // Closes the descriptor, if any.
    void close();

    // The access the node was opened with; 0 while closed.
    access_type access() const { return access_; }

    // The descriptor; -1 while closed.
    int fd() const { return fd_; }

private:
    access_type access_ = access_type{};
    int fd_ = -1;
};

// Success when a file can be created or written at `path`:
// - an empty path gives EINVAL (generic category);
// - a link that open_rw refuses (planted in a shared directory, see there)
//   gives ELOOP (system category), as that open would;
// - an existing regular file (links followed) succeeds untouched; anything
//   else existing gives its status error, or EINVAL (generic category);
// - a status that cannot be read for another reason than "does not exist"
//   gives that error (EACCES, ELOOP, ENAMETOOLONG, ...);
// - a missing path that ends in a separator, ".", or ".." gives EISDIR
//   (generic category);
// - a dangling link is probed at its target, whose directory must exist
//   (else ENOENT); more than 40 such links give ELOOP (generic category);
// - a missing parent ("." when there is none) is created with its ancestors
//   (that call's error is returned);
// - then a file of a random name as long as the path's own name (at least
//   12 characters) is created in the parent with mode 0600 and removed again;
//   its open or remove error is returned (EACCES, generic category, if it
//   vanished before removal), so a name or path too long fails here;
// - a parent that is neither missing nor a directory gives EINVAL.
// The path itself is never created. Never throws.
boost::system::error_code probe_writable_path(const boost::filesystem::path &path);

namespace detail {

// Opens `path` for reading and writing with the extra open `flags` (0,
// O_TRUNC or O_APPEND), creating it with mode 0600 if missing; an existing
// file is given mode 0600 (through the opened descriptor, so a name swapped
// meanwhile changes nothing else) and is not kept open, nor emptied, if that
// fails. Anything but a regular file (links followed) gives EINVAL. A link
// in a sticky directory that anyone may write, owned by neither the caller
// nor the directory's owner, is not followed: ELOOP. Returns the descriptor
// (close-on-exec), or -1 with errno set.
int open_rw(const boost::filesystem::path &path, int flags);

} // namespace detail
} // namespace vlm::sys
