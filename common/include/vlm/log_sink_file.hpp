// The file sink: tab-separated lines appended to a file that is opened once
// per batch and closed again, so that it may be moved or removed between
// batches and is then recreated.
#pragma once

#include <cstddef>

#include <boost/filesystem/path.hpp>

#include <vlm/log_packet.hpp>
#include <vlm/node.hpp>

namespace vlm::log {

class log_sink_file {
public:
    static constexpr char log_col_separator = '\t';
    // The longest line written, its "\n" included.
    static constexpr std::size_t max_line_length = 1023;

    explicit log_sink_file(boost::filesystem::path path);
    // A copy writes to the same path; its file starts closed.
    log_sink_file(const log_sink_file &other);
    log_sink_file &operator=(const log_sink_file &other);

    // Creates the file's missing directories (a failure there is left to the
    // open), closes any open descriptor and opens the file for appending with
    // mode 0600. False when it cannot be opened, or is not a regular file (a
    // FIFO, a device): the batch is then skipped.
    bool open();

    // Writes one line (format_file_line) with one write. A short write (a
    // full file system) loses the record: its part is cut off the file again,
    // or, when that fails, the next line written starts with a "\n" of its
    // own, so that no line ever holds parts of two records. Only between open
    // and close.
    void send(const log_packet *record);

    void close() { file_.close(); }

    const boost::filesystem::path &path() const { return path_; }

private:
    sys::node file_;
    boost::filesystem::path path_;
    // The last line written was cut short and is still in the file.
    bool line_cut_ = false;
};

// Writes one file line into `line` and returns its length: the time stamp
// YYYY.MM.DD-HH.MM.SS.mmm (UTC), the process id and the thread id each cut
// to their first 9 digits, the level name centred in 10 columns, the text up
// to its first NUL, each separated by a tab, then "\n". The text is cut so
// that the whole line, "\n" included, keeps to max_line_length characters.
// Example, for 2001-09-09 01:46:40.123 UTC, process 1234, thread 4242, info:
//   "2001.09.09-01.46.40.123\t1234\t4242\t   info   \tthe text\n"
std::size_t format_file_line(const log_packet &record, char (&line)[log_sink_file::max_line_length]);

} // namespace vlm::log
