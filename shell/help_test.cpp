/*
 * Tests the help command in two ways. One test compares its whole text byte for byte with a
 * literal. The other runs a table of descriptions through wrap_string with a two-blank margin to
 * pin down where lines are cut and where they are not.
 */
#include "commands.hpp"
#include "handle.hpp"
#include "help_printer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlm::sh::command {
namespace {

TEST(help, text_lists_the_documented_commands_byte_for_byte)
{
    // Only the put and update descriptions are longer than 63 characters. The put description's
    // blank at index 63 ends its first line after "error will". The update description is 65
    // characters long, and its last blank within index 64 sits after "doesn't", so "exist." moves
    // down.
    const std::string expected = "Available commands:\n"
                                 "\n"
                                 " - cas alias new comparand:\n"
                                 "      atomically compares and swaps the entry.\n"
                                 "\n"
                                 " - exit:\n"
                                 "      exists the shell.\n"
                                 "\n"
                                 " - expires_at alias expiry:\n"
                                 "      sets the absolute expiry time of the entry\n"
                                 "\n"
                                 " - expires_from_now alias delta:\n"
                                 "      sets the entry expiry time to seconds relative to now.\n"
                                 "\n"
                                 " - get alias:\n"
                                 "      returns the entry content\n"
                                 "\n"
                                 " - get_expiry alias:\n"
                                 "      returns the entry's absolute expiry time.\n"
                                 "\n"
                                 " - get_update alias data:\n"
                                 "      atomically gets and updates the entry\n"
                                 "\n"
                                 " - node_config host:\n"
                                 "      returns the node configuration as a JSON string.\n"
                                 "\n"
                                 " - node_status host:\n"
                                 "      returns the node status as a JSON string\n"
                                 "\n"
                                 " - node_topology host:\n"
                                 "      returns the node topology as a JSON string.\n"
                                 "\n"
                                 " - prefix_get prefix:\n"
                                 "      returns the list of aliases matching the given prefix.\n"
                                 "\n"
                                 " - put alias data:\n"
                                 "      creates a new entry. If the entry already exists, an error will\n"
                                 "      be returned.\n"
                                 "\n"
                                 " - remove alias:\n"
                                 "      removes the entry.\n"
                                 "\n"
                                 " - remove_all:\n"
                                 "      removes ALL entries on the WHOLE cluster (Dangerous!).\n"
                                 "\n"
                                 " - remove_if alias data:\n"
                                 "      removes the entry in case of match.\n"
                                 "\n"
                                 " - stop_node host reason:\n"
                                 "      stops the node.\n"
                                 "\n"
                                 " - update alias data:\n"
                                 "      updates the entry. The entry will be created if it doesn't\n"
                                 "      exist.\n"
                                 "\n"
                                 " - version:\n"
                                 "      displays the shell version.\n"
                                 "\n"
                                 "\n"
                                 "Notes:\n"
                                 "  expiry: absolute time in seconds from epoch\n"
                                 "    host: may be an IP address or a host name\n"
                                 "\n";
    // The status starts with a failure code, so the check below shows that help itself sets
    // success.
    status result{vlm_error_not_found, false};
    // A default handle holds no connection, which help never touches.
    vlm::handle unconnected;
    EXPECT_EQ(help{}(unconnected, result), expected);
    EXPECT_EQ(result.error, vlm_error_success);
    EXPECT_FALSE(result.exit_requested);
}

// One row of the wrapping table: a description and the exact margin lines it must produce.
struct wrapped_description {
    std::string description;
    std::string lines;
};

// Each row traces a boundary of the 63-character limit or of the search for a blank that starts at
// index 64.
TEST(help, descriptions_wrap_at_the_last_blank_within_sixty_five_characters)
{
    const std::string sixty_three(63, 'x');
    const std::string sixty_four(64, 'y');
    // Here "" prints as the margin alone, and 63 'x' fits on one line. 64 'y' plus " z" has its
    // blank at index 64 and is cut there. 65 'y' plus " z" has its blank at 65 and is not cut. The
    // three 63-character blocks are cut at index 63 and then again at 63 of the 127-character
    // remainder.
    const wrapped_description table[] = {
        {"", "  \n"},
        {sixty_three, "  " + sixty_three + "\n"},
        {sixty_four + " z", "  " + sixty_four + "\n  z\n"},
        {sixty_four + "y z", "  " + sixty_four + "y z\n"},
        {sixty_three + " " + sixty_three + " " + sixty_three,
         "  " + sixty_three + "\n  " + sixty_three + "\n  " + sixty_three + "\n"},
        {"a " + sixty_four, "  a\n  " + sixty_four + "\n"},
    };
    for (const auto &row : table) {
        std::string text;
        // Uses a two-blank margin instead of six and writes into the local text through out.
        help_printer{"  ", &text}.wrap_string(row.description);
        // Streaming the description names the row when lines differ.
        EXPECT_EQ(text, row.lines) << row.description;
    }
}

} // namespace
} // namespace vlm::sh::command
