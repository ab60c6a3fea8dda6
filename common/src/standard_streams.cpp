#include <vlm/standard_streams.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace vlm::sys {

void reserve_standard_descriptors() noexcept
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are all open by now, so open takes this one.
        const int placeholder = ::open("/dev/null", descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (placeholder >= 0 && placeholder != descriptor)
            ::close(placeholder);
    }
}

std::error_code flush_standard_output()
{
    if (!std::cout)
        return {EIO, std::generic_category()};
    errno = 0;
    if (std::cout.flush())
        return {};
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

void exit_after_output(int status)
{
    if (const std::error_code error = flush_standard_output()) {
        std::cerr << "cannot write to standard output: " << error.message() << std::endl;
        std::exit(1);
    }
    std::exit(status);
}

} // namespace vlm::sys
