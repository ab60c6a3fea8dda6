#include "log.hpp"

#include <unistd.h>

namespace vlm::node {

void log_line(std::string_view text)
{
    std::string line = "vlmd: ";
    line.append(text);
    line.push_back('\n');
    // A failed log write has nowhere to be reported.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string printable(std::string_view text)
{
    std::string shown(text);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

} // namespace vlm::node
