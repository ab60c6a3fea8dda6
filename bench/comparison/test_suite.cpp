#include "comparison/test_suite.hpp"

#include <vlm/node.hpp>

#include <boost/property_tree/info_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace info = boost::property_tree::info_parser;

// Deeper than any suite needs; the tree's teardown recurses once per level,
// so a file of a few megabytes nested to the end would overflow the stack.
constexpr int max_nesting = 100;
// The INFO reader refuses an #include in a file reached through more
// includes than this.
constexpr int max_include_depth = 100;
// Included text, counted each time it is included, each line with its line
// break: far more than any suite includes, and walked in well under a
// second. Without it, files that each include the next twice would be read
// 2^100 times.
constexpr std::size_t max_included_bytes = 4 * 1024 * 1024;
// The suite's own file: /dev/zero, or a pipe that never ends, would
// otherwise be read until memory runs out.
constexpr std::size_t max_suite_bytes = 64 * 1024 * 1024;

// What a file is on its device: two names of one file, or a pipe opened
// again through /dev/stdin, are one file.
using file_identity = std::pair<dev_t, ino_t>;

// descriptors: the process has no descriptor left, whatever the file.
enum class read_failure { none, open, descriptors, read };

// Opens path as the INFO reader does (a relative name from the working
// directory) and reads it whole into text, once: a pipe or a FIFO can be
// read only once. A directory opens, then fails its read. Stops past limit
// bytes: /dev/zero never ends.
read_failure read_whole(const std::string &path, std::size_t limit, file_identity &identity, std::string &text)
{
    vlm::sys::node input;
    // The node gives errno for a file that cannot be opened.
    if (const auto failed = input.open(path, vlm::sys::node::read_only))
        return failed.value() == EMFILE || failed.value() == ENFILE ? read_failure::descriptors : read_failure::open;
    struct stat status {};
    if (::fstat(input.fd(), &status) != 0)
        return read_failure::read;
    identity = {status.st_dev, status.st_ino};
    char block[65536];
    while (text.size() <= limit) {
        const ssize_t got = ::read(input.fd(), block, sizeof block);
        if (got == 0)
            break;
        if (got > 0)
            text.append(block, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            return read_failure::read;
    }
    return read_failure::none;
}

// A file in memory that the INFO reader opens by its name, so that it parses
// the very bytes checked here, however often it is included.
class memory_file {
public:
    explicit memory_file(const std::string &text)
        : file_(::memfd_create("vlmbench suite include", MFD_CLOEXEC), vlm::sys::node::read_write)
    {
        std::size_t written = 0;
        while (file_.fd() != -1 && written < text.size()) {
            const ssize_t done = ::write(file_.fd(), text.data() + written, text.size() - written);
            if (done < 0 && errno != EINTR)
                break;
            written += done > 0 ? static_cast<std::size_t>(done) : 0;
        }
        if (file_.fd() == -1 || written < text.size())
            throw std::system_error(errno, std::generic_category(), "cannot keep an included file in memory");
    }

    std::string name() const { return "/proc/self/fd/" + std::to_string(file_.fd()); }

private:
    vlm::sys::node file_;
};

// The suite file and the files it includes, each read once and walked line
// by line as the INFO reader will parse it, with the reader's own tokens:
// where the reader would fail, its error comes out here with the file and
// line, and the braces are counted across includes. The reader is then given
// the suite with each #include naming the memory copy of its walked file,
// and opens nothing else.
class suite_files {
public:
    // The suite's text for the reader. Throws the reader's error where it
    // would fail, and "FILE(LINE): nested deeper than 100 levels".
    std::string walk_suite(const std::string &path)
    {
        file_identity identity;
        std::string text;
        switch (read_whole(path, max_suite_bytes, identity, text)) {
        case read_failure::open:
        case read_failure::descriptors:
            throw info::info_parser_error("cannot open file for reading", path, 0);
        case read_failure::read:
            throw info::info_parser_error("cannot read file", path, 0);
        case read_failure::none:
            break;
        }
        if (text.size() > max_suite_bytes)
            throw info::info_parser_error("larger than " + std::to_string(max_suite_bytes) + " bytes", path, 0);
        const auto suite = files_.emplace(identity, file_entry{std::move(text), {}}).first;
        chain_.push_back(identity);
        return walk(suite->second.text, path, 0, 0);
    }

private:
    struct file_entry {
        std::string text;
        std::optional<memory_file> copy; // what the reader reads, once walked
    };

    // text, which the reader names name in its errors, walked from depth
    // braces and include_depth includes. Returns the text for the reader:
    // the same lines, each #include naming the memory copy of its file.
    std::string walk(const std::string &text, const std::string &name, const int depth, const int include_depth)
    {
        enum class expecting { key, data, data_continuation };
        expecting state = expecting::key;
        bool has_key = false; // a key that a "{" would open
        int open = 0;         // braces open in this file
        unsigned long line_number = 0;
        const auto error = [&](const std::string &message) {
            return info::info_parser_error(message, name, line_number);
        };
        std::string parsed;
        // Lines as the reader's getline splits them: one more than the line
        // breaks, each read up to a NUL character.
        for (std::size_t begin = 0; begin <= text.size();) {
            const std::size_t end = std::min(text.find('\n', begin), text.size());
            const std::string line = text.substr(begin, end - begin);
            begin = end + 1;
            ++line_number;
            if (include_depth > 0) {
                included_bytes_ += line.size() + 1;
                if (included_bytes_ > max_included_bytes)
                    throw error("includes expand to more than " + std::to_string(max_included_bytes) + " bytes");
            }
            if (line_number > 1)
                parsed += '\n';
            const char *at = line.c_str();
            try {
                info::skip_whitespace(at);
                if (*at == '#') {
                    ++at;
                    if (info::read_word(at) != "include")
                        throw error("unknown directive");
                    if (include_depth > max_include_depth)
                        throw error("include depth too large, probably recursive include");
                    const std::string included = info::read_string(at, nullptr);
                    parsed +=
                        "#include \"" + include(included, name, line_number, depth + open, include_depth + 1) + "\"";
                    info::skip_whitespace(at);
                    if (*at != '\0')
                        throw error("expected end of line");
                    continue;
                }
                parsed += line;
                for (info::skip_whitespace(at); *at != '\0' && *at != ';'; info::skip_whitespace(at)) {
                    if (state == expecting::data_continuation) {
                        if (*at != '"')
                            throw error("expected \" after \\ in previous line");
                        bool more_lines = false;
                        info::read_string(at, &more_lines);
                        state = more_lines ? expecting::data_continuation : expecting::key;
                    } else if (*at == '{') {
                        if (!has_key)
                            throw error("unexpected {");
                        if (depth + ++open > max_nesting)
                            throw error("nested deeper than " + std::to_string(max_nesting) + " levels");
                        has_key = false;
                        state = expecting::key;
                        ++at;
                    } else if (*at == '}') {
                        if (open == 0)
                            throw error("unmatched }");
                        --open;
                        has_key = false;
                        state = expecting::key;
                        ++at;
                    } else if (state == expecting::key) {
                        info::read_key(at);
                        has_key = true;
                        state = expecting::data;
                    } else {
                        bool more_lines = false;
                        info::read_data(at, &more_lines);
                        state = more_lines ? expecting::data_continuation : expecting::key;
                    }
                }
                if (state == expecting::data)
                    state = expecting::key;
            } catch (const info::info_parser_error &e) {
                // The reader's tokens fail without a place.
                if (e.line() != 0)
                    throw;
                throw error(e.message());
            }
        }
        if (open != 0)
            throw error("unmatched {");
        return parsed;
    }

    // The name of the memory copy of the file that includer's line includes
    // as name, walked first.
    std::string include(const std::string &name, const std::string &includer, unsigned long line, int depth,
                        int include_depth)
    {
        const auto error = [&](const std::string &message) { return info::info_parser_error(message, includer, line); };
        // A name once resolved stays with its file: a file included over and
        // over is looked up in memory, not on its file system each time.
        auto &file = names_.try_emplace(name, files_.end()).first->second;
        struct stat status {};
        if (file == files_.end() && ::stat(name.c_str(), &status) == 0)
            file = files_.find({status.st_dev, status.st_ino});
        if (file == files_.end()) {
            file_identity identity;
            std::string text;
            // Read no further than the walk will go: past the limit it fails.
            switch (read_whole(name, max_included_bytes, identity, text)) {
            case read_failure::open:
                throw error("cannot open include file " + name);
            case read_failure::descriptors:
                // Each included file holds a descriptor until the suite is read.
                throw error("cannot open include file " + name + ": Too many open files");
            case read_failure::read:
                throw error("cannot read include file " + name);
            case read_failure::none:
                break;
            }
            file = files_.emplace(identity, file_entry{std::move(text), {}}).first;
        }
        // The reader would go round until its include depth runs out.
        if (std::find(chain_.begin(), chain_.end(), file->first) != chain_.end())
            throw error("include depth too large, probably recursive include");
        chain_.push_back(file->first);
        const std::string parsed = walk(file->second.text, name, depth, include_depth);
        chain_.pop_back();
        if (!file->second.copy)
            file->second.copy.emplace(parsed);
        return file->second.copy->name();
    }

    std::map<file_identity, file_entry> files_;
    std::map<std::string, std::map<file_identity, file_entry>::iterator> names_; // include names resolved so far
    std::vector<file_identity> chain_; // the files being walked, the suite first
    std::size_t included_bytes_ = 0;   // of every include walked so far
};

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

boost::property_tree::ptree read_suite_tree(const std::string &path)
{
    suite_files files;
    std::istringstream text(files.walk_suite(path));
    boost::property_tree::ptree tree;
    boost::property_tree::read_info(text, tree);
    return tree;
}

} // namespace detail

std::vector<test> load_test_suites(std::string path)
{
    const auto file = detail::read_suite_tree(path);
    const auto &tests = file.get_child("tests");
    std::vector<test> suite(tests.size());
    std::transform(tests.begin(), tests.end(), suite.begin(), detail::test_config_parser());
    return suite;
}

} // namespace bench
