// The help command's text: the documented commands with their usage and a
// short description, and two notes on argument formats. The hop command is
// left out on purpose.
#include "commands.hpp"
#include "help_printer.hpp"

namespace vlm::sh::command {
namespace {

// Returned by each texts_of overload. usage is printed after " - " and followed by ":", and
// description is wrapped under the margin. Both point to string literals.
struct help_texts {
    const char *usage;
    const char *description;
};

// The usage texts name the arguments, not the exact syntax (that is the
// grammar's).
help_texts texts_of(const compare_and_swap &)
{
    return {"cas alias new comparand", "atomically compares and swaps the entry."};
}
help_texts texts_of(const exit &) { return {"exit", "exists the shell."}; }
help_texts texts_of(const expires_at &)
{
    return {"expires_at alias expiry", "sets the absolute expiry time of the entry"};
}
help_texts texts_of(const expires_from_now &)
{
    return {"expires_from_now alias delta", "sets the entry expiry time to seconds relative to now."};
}
help_texts texts_of(const get &) { return {"get alias", "returns the entry content"}; }
help_texts texts_of(const get_expiry &) { return {"get_expiry alias", "returns the entry's absolute expiry time."}; }
help_texts texts_of(const get_update &) { return {"get_update alias data", "atomically gets and updates the entry"}; }
help_texts texts_of(const node_config &)
{
    return {"node_config host", "returns the node configuration as a JSON string."};
}
help_texts texts_of(const node_status &) { return {"node_status host", "returns the node status as a JSON string"}; }
help_texts texts_of(const node_topology &)
{
    return {"node_topology host", "returns the node topology as a JSON string."};
}
help_texts texts_of(const prefix_get &)
{
    return {"prefix_get prefix", "returns the list of aliases matching the given prefix."};
}
help_texts texts_of(const put &)
{
    return {"put alias data", "creates a new entry. If the entry already exists, an error will be returned."};
}
help_texts texts_of(const remove &) { return {"remove alias", "removes the entry."}; }
help_texts texts_of(const remove_all &)
{
    return {"remove_all", "removes ALL entries on the WHOLE cluster (Dangerous!)."};
}
help_texts texts_of(const remove_if &) { return {"remove_if alias data", "removes the entry in case of match."}; }
help_texts texts_of(const stop_node &) { return {"stop_node host reason", "stops the node."}; }
help_texts texts_of(const update &)
{
    return {"update alias data", "updates the entry. The entry will be created if it doesn't exist."};
}
help_texts texts_of(const version &) { return {"version", "displays the shell version."}; }

// Each entry gets a fresh copy of the printer.
template <typename... Commands>
void print_entries(const help_printer &printer)
{
    (help_printer(printer)(Commands{}), ...);
}

// Descriptions of at most 63 characters are printed on one line with no search for a blank.
constexpr std::string::size_type longest_line = 63;
// This is the start position for rfind, so a blank at index 64 still counts. A first line can
// therefore reach 64 characters: 64 'y' plus " z" is cut into the 64 y's and "z".
constexpr std::string::size_type last_cut = 64;

} // namespace

template <typename Command>
void help_printer::operator()(const Command &command)
{
    // Overload resolution on the command's type picks the texts and the value is never read, so
    // print_entries can pass a default-constructed command.
    const help_texts texts = texts_of(command);
    out->append(" - ").append(texts.usage).append(":\n");
    // Because print_entries hands each entry a copy of the printer, this uses the copy's margin,
    // and every copy appends to the same out string.
    wrap_string(texts.description);
    out->append("\n");
}

void help_printer::margin_output(const std::string &text) { out->append(margin).append(text).append("\n"); }

void help_printer::wrap_string(const std::string &text)
{
    // An empty description also takes this path and prints as the margin alone.
    if (text.size() <= longest_line) {
        margin_output(text);
        return;
    }
    // rfind searches backward from index 64 and finds the last blank in text[0..64]. For "a "
    // followed by 64 'y' (66 characters), that blank is index 1, so "a" goes on its own line.
    const auto blank = text.rfind(' ', last_cut);
    // With no blank at or before index 64, the whole remainder stays on one line. For example, 65
    // 'y' plus " z" is printed unbroken.
    if (blank == std::string::npos) {
        margin_output(text);
        return;
    }
    // The blank at the cut belongs to neither line.
    margin_output(text.substr(0, blank));
    // Each pass removes at least the blank, so the recursion ends. The remainder is checked again
    // against the same limits.
    wrap_string(text.substr(blank + 1));
}

// Help needs no connection, and it sets only result.error.
std::string help::operator()(vlm::handle & /*handle*/, status &result) const
{
    result.error = vlm_error_success;
    std::string text = "Available commands:\n\n";
    // In the alphabetical order of the command types' names.
    print_entries<compare_and_swap, exit, expires_at, expires_from_now, get, get_expiry, get_update, node_config,
                  node_status, node_topology, prefix_get, put, remove, remove_all, remove_if, stop_node, update,
                  version>(help_printer{"      ", &text});
    // The last entry already ends with an empty line, so the leading line end leaves two empty
    // lines before "Notes:".
    text += "\nNotes:\n";
    text += "  expiry: absolute time in seconds from epoch\n";
    text += "    host: may be an IP address or a host name\n";
    text += "\n";
    return text;
}

} // namespace vlm::sh::command
