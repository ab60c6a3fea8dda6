#include "comparison/test_suite.hpp"

#include <boost/property_tree/info_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace detail {

namespace {

// The property tree's own conversion, except that a minus sign is refused:
// the stream would turn "-1" into the largest count instead of failing.
struct unsigned_translator {
    using internal_type = std::string;
    using external_type = unsigned long;

    boost::optional<unsigned long> get_value(const std::string &text) const
    {
        if (text.find('-') != std::string::npos)
            return boost::none;
        return boost::property_tree::translator_between<std::string, unsigned long>::type().get_value(text);
    }
};

template <typename Kind>
test make(const boost::property_tree::ptree &settings)
{
    Kind kind;
    kind.count = settings.get<unsigned long>("count", unsigned_translator());
    kind.size = settings.get<unsigned long>("size", unsigned_translator());
    return kind;
}

// Deeper than any suite needs; the tree's teardown recurses once per level,
// so a file of a few megabytes nested to the end would overflow the stack.
constexpr int max_nesting = 100;
// The INFO reader's own bound on nested #include directives.
constexpr int max_include_depth = 100;

// White space as the INFO reader sees it: ASCII only.
bool is_blank(char c) { return static_cast<unsigned char>(c) < 128 && std::isspace(static_cast<unsigned char>(c)); }

const char *after_blanks(const char *text)
{
    while (is_blank(*text))
        ++text;
    return text;
}

// The file named by an #include directive, or an empty text for another
// directive. directive points at its "#".
std::string included_file(const char *directive)
{
    static constexpr char include[] = "include";
    const char *word = after_blanks(directive + 1);
    if (std::strncmp(word, include, sizeof include - 1) != 0)
        return {};
    const char *name = std::strchr(word + sizeof include - 1, '"');
    const char *end = name != nullptr ? std::strchr(name + 1, '"') : nullptr;
    return end != nullptr ? std::string(name + 1, end) : std::string();
}

// Follows the braces of an INFO text as its reader does, into the files it
// includes, and throws before any tree is built when they nest deeper than
// max_nesting. A brace opens or closes a level only where a key or a value
// could start; quoted strings, other words and comments are skipped. What the
// reader would refuse for other reasons is left to it. name is the text's
// file, for the message.
void check_nesting(std::istream &text_lines, const std::string &name, int &depth, int include_depth)
{
    std::string line;
    for (unsigned long line_number = 1; std::getline(text_lines, line); ++line_number) {
        const char *text = after_blanks(line.c_str());
        if (*text == '#') {
            const std::string included = included_file(text);
            if (!included.empty() && include_depth < max_include_depth) {
                std::ifstream file(included);
                check_nesting(file, included, depth, include_depth + 1);
            }
            continue;
        }
        for (; *text != '\0' && *text != ';'; text = after_blanks(text)) {
            if (*text == '{' || *text == '}') {
                depth += *text == '{' ? 1 : -1;
                if (depth > max_nesting)
                    throw std::runtime_error(name + "(" + std::to_string(line_number) + "): nested deeper than " +
                                             std::to_string(max_nesting) + " levels");
                ++text;
            } else if (*text == '"') {
                for (bool escaped = false; *++text != '\0' && (escaped || *text != '"');)
                    escaped = !escaped && *text == '\\';
                if (*text == '"')
                    ++text;
            } else {
                while (*text != '\0' && *text != ';' && !is_blank(*text))
                    ++text;
            }
        }
    }
}

// The whole file, read once: a pipe or a FIFO can be read only once. Fails as
// the INFO reader does when the file cannot be opened.
std::string read_whole(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw boost::property_tree::info_parser_error("cannot open file for reading", path, 0);
    std::string text;
    char block[65536];
    while (file.read(block, sizeof block) || file.gcount() > 0)
        text.append(block, static_cast<std::size_t>(file.gcount()));
    // A directory opens, then fails its first read.
    if (file.bad())
        throw boost::property_tree::info_parser_error("cannot read file", path, 0);
    return text;
}

} // namespace

test test_config_parser::operator()(const boost::property_tree::ptree::value_type &entry) const
{
    const std::string &kind = entry.first;
    if (kind == "single_put_multiple_get")
        return make<single_put_multiple_get>(entry.second);
    if (kind == "multiple_put")
        return make<multiple_put>(entry.second);
    if (kind == "multiple_put_remain")
        return make<multiple_put_remain>(entry.second);
    if (kind == "multiple_put_get_delete")
        return make<multiple_put_get_delete>(entry.second);
    if (kind == "multiple_put_get_update_delete")
        return make<multiple_put_get_update_delete>(entry.second);
    throw std::runtime_error("unknown test type");
}

} // namespace detail

std::vector<test> load_test_suites(std::string path)
{
    const std::string text = detail::read_whole(path);
    int depth = 0;
    std::istringstream lines(text);
    detail::check_nesting(lines, path, depth, 0);
    boost::property_tree::ptree file;
    try {
        std::istringstream info(text);
        boost::property_tree::read_info(info, file);
    } catch (const boost::property_tree::info_parser_error &error) {
        // Read from memory, the suite's own lines are reported without a file name.
        if (!error.filename().empty())
            throw;
        throw boost::property_tree::info_parser_error(error.message(), path, error.line());
    }
    const auto &tests = file.get_child("tests");
    std::vector<test> suite(tests.size());
    std::transform(tests.begin(), tests.end(), suite.begin(), detail::test_config_parser());
    return suite;
}

} // namespace bench
