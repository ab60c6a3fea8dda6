#include <vlm/log_sink_file.hpp>

#include "log_line_text.hpp"

#include <vlm/time_stamp_grammar.hpp>

#include <cstring>
#include <utility>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

namespace vlm::log {

namespace {

// Takes back the `written` bytes a short write left at the end of the file,
// so that it holds whole lines only. False when it cannot.
bool take_back(int fd, std::size_t written)
{
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return end >= static_cast<off_t>(written) && ::ftruncate(fd, end - static_cast<off_t>(written)) == 0;
}

// The first `limit` decimal digits of `value`.
char *write_cut_decimal(char *out, unsigned long value, std::size_t limit)
{
    char digits[20];
    return std::copy_n(digits, std::min(detail::decimal_digits(value, digits), limit), out);
}

} // namespace

std::size_t format_file_line(const log_packet &record, char (&line)[log_sink_file::max_line_length])
{
    constexpr std::size_t id_digits = 9;
    char *out = line;
    boost::spirit::karma::generate(out, tools::time_stamp_grammar<char *>(),
                                   tools::breakdown_timestamp(record.time_stamp));
    *out++ = log_sink_file::log_col_separator;
    out = write_cut_decimal(out, record.process_id, id_digits);
    *out++ = log_sink_file::log_col_separator;
    out = write_cut_decimal(out, record.thread_id, id_digits);
    *out++ = log_sink_file::log_col_separator;
    out = detail::write_centred(out, level_name(record.level), 10);
    *out++ = log_sink_file::log_col_separator;
    // The header takes at most 55 characters, so there is room for the "\n".
    const std::size_t room = static_cast<std::size_t>(line + log_sink_file::max_line_length - 1 - out);
    out = std::copy_n(record.text, std::min(::strnlen(record.text, record.length), room), out);
    *out++ = '\n';
    return static_cast<std::size_t>(out - line);
}

log_sink_file::log_sink_file(boost::filesystem::path path) : path_(std::move(path)) {}

log_sink_file::log_sink_file(const log_sink_file &other) : path_(other.path_) {}

log_sink_file &log_sink_file::operator=(const log_sink_file &other)
{
    if (this != &other) {
        file_.close();
        path_ = other.path_;
        line_cut_ = false;
    }
    return *this;
}

bool log_sink_file::open()
{
    namespace fs = boost::filesystem;
    const auto parent = path_.parent_path();
    if (!parent.empty()) {
        boost::system::error_code error;
        const auto status = fs::status(parent, error);
        if (error || !fs::exists(status))
            fs::create_directories(parent, error);
    }
    return !file_.open(path_, sys::node::append);
}

void log_sink_file::send(const log_packet *record)
{
    char line[max_line_length];
    const std::size_t length = format_file_line(*record, line);
    // A full file system may cut a line short: what it kept is taken back,
    // or else ended before the next line, which must not be glued to it.
    if (line_cut_ && ::write(file_.fd(), "\n", 1) != 1)
        return;
    line_cut_ = false;
    const auto written = ::write(file_.fd(), line, length);
    if (written > 0 && static_cast<std::size_t>(written) < length)
        line_cut_ = !take_back(file_.fd(), static_cast<std::size_t>(written));
}

} // namespace vlm::log
