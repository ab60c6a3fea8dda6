/*
 * Builds each log line as an array of pieces on the stack (prefix, the caller's pieces, line end)
 * and writes it with one writev to standard error; printable copies a peer's text with control
 * bytes replaced.
 */
#include "log.hpp"

#include <sys/uio.h>
#include <unistd.h>

namespace vlm::node {

void log_line(std::string_view text) { log_line({text}); }

void log_line(std::initializer_list<std::string_view> pieces)
{
    constexpr std::size_t most_pieces = 16;
    iovec vectors[most_pieces + 2];
    std::size_t count = 0;
    const auto add = [&](std::string_view piece) {
        vectors[count++] = {const_cast<char *>(piece.data()), piece.size()};
    };
    add("vlmd: ");
    // Pieces after the sixteenth are dropped; the prefix and line end take the two extra slots, so
    // the 18 entries always suffice.
    for (const std::string_view piece : pieces)
        if (count <= most_pieces)
            add(piece);
    add("\n");
    // A failed log write has nowhere to be reported.
    [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, vectors, static_cast<int>(count));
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
