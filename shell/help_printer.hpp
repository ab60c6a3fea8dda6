// Formats the entries of the help command's text: the usage of one command
// and its description, wrapped to a narrow column under a margin.
#pragma once

#include <string>

namespace vlm::sh::command {

struct help_printer {
    std::string margin = "      "; // six blanks
    std::string *out = nullptr;    // receives the text; shared by copies

    // Appends the entry of the command type of the (unread) value: " - ",
    // its usage and ":", its description, then an empty line. Defined for the
    // documented command types beside the help text.
    template <typename Command>
    void operator()(const Command &command);

    // Appends the margin, the text and a line end.
    void margin_output(const std::string &text);

    // Appends a description as margin lines: a text longer than 63
    // characters is cut at its last blank at an index of at most 64 (the
    // blank is dropped) and the rest is wrapped again; a long text without
    // such a blank stays on one line.
    void wrap_string(const std::string &text);
};

} // namespace vlm::sh::command
