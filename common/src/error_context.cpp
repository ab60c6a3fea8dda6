/*
 * Writes an emergency dump of an error_context to a named file. open_dump_file opens the file for
 * appending and checks it. dump then appends, in a fixed order, a begin marker, a time stamp, the
 * program and library versions, memory and platform figures, the description, a backtrace and an
 * end marker. Fixed lines are built in fixed_text blocks and written with write_block. Every
 * writer returns an error_code, and first_failure keeps the earliest one. Each write is attempted
 * even after one has failed. The outcome goes to the log, and a failure also goes to standard
 * error.
 */
#include <vlm/error_context.hpp>

#include "fixed_text.hpp"

#include <vlm/humanize_number.hpp>
#include <vlm/logger.hpp>
#include <vlm/os_tools.hpp>
#include <vlm/time_stamp_grammar.hpp>
#include <vlm/version.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/version.hpp>
#include <oneapi/tbb/version.h>

namespace vlm::sys {

namespace {

// Must be called right after the failing call, before anything else can change errno.
boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

boost::system::error_code generic_error(boost::system::errc::errc_t code)
{
    return boost::system::errc::make_error_code(code);
}

// The first failure of writes made in order (the elements of a braced list are evaluated left to right).
boost::system::error_code first_failure(std::initializer_list<boost::system::error_code> results)
{
    // A nonzero error code is true, so the earliest failure in list order is returned even when
    // later writes fail too.
    const auto failed = std::find_if(results.begin(), results.end(), [](const auto &result) { return !!result; });
    return failed == results.end() ? boost::system::error_code() : *failed;
}

// One write, normally; the rest of a short one is written again, so that a
// failure is reported with its reason (a full disk, a size limit).
boost::system::error_code write_block(node &file, const char *data, std::size_t size)
{
    // For example, with size 100 and a write that returns 60, data moves on by 60 and the
    // remaining 40 bytes are written again. EINTR retries unchanged. A zero return would otherwise
    // loop for ever, so it becomes io_error.
    while (size > 0) {
        const auto written = ::write(file.fd(), data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return last_system_error();
        if (written == 0)
            return generic_error(boost::system::errc::io_error);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Writes only the size() bytes appended so far, not the block's whole capacity.
template <std::size_t Width>
boost::system::error_code write_block(node &file, const detail::fixed_text<Width> &block)
{
    return write_block(file, block.data(), block.size());
}

template <std::size_t Width>
using block = detail::fixed_text<Width>;
using detail::hex16;
using detail::unsigned_decimal;

// The dump is created by name in a directory that anyone may write to: a
// link planted there is never followed, a FIFO never blocks the open, and
// only a plain file of this user's own, with no other name, is written.
boost::system::error_code open_dump_file(const boost::filesystem::path &path, node &file)
{
    // O_APPEND keeps earlier content and earlier dumps. O_NOFOLLOW makes a symbolic link fail with
    // ELOOP. With no reader, O_NONBLOCK makes a FIFO fail with ENXIO instead of waiting. The mode
    // argument applies only to a file created here.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd == -1)
        return last_system_error();
    node opened(fd, node::append);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_system_error();
    if (!S_ISREG(status.st_mode))
        return generic_error(boost::system::errc::invalid_argument);
    // These checks use fstat on the open descriptor, so they apply to the file actually opened and
    // not to whatever the name points to. A link count above 1 means the file also has another
    // name.
    if (status.st_uid != ::geteuid() || status.st_nlink != 1)
        return generic_error(boost::system::errc::operation_not_permitted);
    // An existing file keeps its old mode through open, so it is narrowed here to owner read and
    // write.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return last_system_error();
    // The descriptor reaches the caller only after every check has passed.
    file = std::move(opened);
    return {};
}

// A dump nobody hears of is lost: the failure goes to the log and, since
// the programs run without a logger, to standard error as well.
void report_failure(const char *format, const boost::filesystem::path &path, const boost::system::error_code &error)
{
    auto message = boost::format(format) % path % error.message();
    const auto line = message.str() + "\n";
    log::emit(log::log_level::error, std::move(message));
    // The result is ignored, because a failed write to standard error has nowhere left to be
    // reported.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

boost::system::error_code dump_backtrace_frame(node &file, const void *address, const std::string &symbol)
{
    // There are 20 fixed characters plus 16 hex digits, 36 in all, so nothing is cut. For example,
    // address 0x4006d0 is written as 00000000004006d0.
    block<49> address_part;
    address_part << " + from address - 0x" << hex16{reinterpret_cast<std::uintptr_t>(address)};
    // An empty symbol and an absent one (see dump_backtrace) are both written as "(symbol
    // missing)".
    if (symbol.empty())
        return first_failure({write_block(file, address_part), dump_string(file, " - (symbol missing)\n")});
    return first_failure({write_block(file, address_part), dump_string(file, " - "),
                          write_block(file, symbol.data(), symbol.size()), dump_string(file, "\n")});
}

} // namespace

// Writes the characters up to, but not including, the terminating null.
boost::system::error_code dump_string(node &file, const char *text)
{
    return write_block(file, text, std::char_traits<char>::length(text));
}

// Both markers begin with a line end, so a dump appended to an earlier one, or to a description
// without a final line end, starts on a line of its own.
boost::system::error_code dump_begin_marker(node &file)
{
    return dump_string(file, "\n-- BEGIN VELMORA ERROR DUMP --\n");
}

boost::system::error_code dump_end_marker(node &file) { return dump_string(file, "\n-- END VELMORA ERROR DUMP --\n"); }

boost::system::error_code dump_time_stamp(node &file)
{
    // These are microseconds since the epoch, the unit breakdown_timestamp takes.
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The grammar writes 23 characters (year, month, day, hour, minute, second and milliseconds),
    // which leaves one place for the null written after it.
    char stamp[24] = {};
    char *stamp_end = stamp;
    boost::spirit::karma::generate(stamp_end, tools::time_stamp_grammar<char *>(),
                                   tools::breakdown_timestamp(static_cast<unsigned long>(now.count())));
    *stamp_end = '\0';
    block<255> line;
    line << "The error occurred on " << stamp << " in the process id "
         << unsigned_decimal{static_cast<std::uint64_t>(current_process_id())} << "\n";
    return write_block(file, line);
}

boost::system::error_code dump_version_info(node &file)
{
    block<199> program;
    program << "velmora version " << version::version_tag << " build " << version::build_date << "\n";
    block<199> boost_line;
    // BOOST_VERSION packs the three parts into one number. For example, 108300 gives 108300/100000
    // = 1, 108300/100%1000 = 83 and 108300%100 = 0, which prints as "1.83.0".
    boost_line << "Boost libraries version " << unsigned_decimal{BOOST_VERSION / 100000} << "."
               << unsigned_decimal{BOOST_VERSION / 100 % 1000} << "." << unsigned_decimal{BOOST_VERSION % 100} << "\n";
    // oneTBB names no compatible interface version; the interface major
    // version is what its binaries stay compatible with, so it stands there.
    const auto runtime = static_cast<std::uint64_t>(TBB_runtime_interface_version());
    block<199> tbb_line;
    tbb_line << "Intel tbb " << unsigned_decimal{TBB_VERSION_MAJOR} << "." << unsigned_decimal{TBB_VERSION_MINOR}
             << " - interface " << unsigned_decimal{TBB_INTERFACE_VERSION / 1000} << "."
             << unsigned_decimal{TBB_INTERFACE_VERSION % 1000} << " - " << unsigned_decimal{TBB_INTERFACE_VERSION_MAJOR}
             << ".0 compatible - runtime interface " << unsigned_decimal{runtime / 1000} << "."
             << unsigned_decimal{runtime % 1000} << "\n";
    return first_failure({write_block(file, program), write_block(file, boost_line), write_block(file, tbb_line)});
}

boost::system::error_code dump_system_info(node &file)
{
    boost::system::error_code memory_error;
    memory_status memory{};
    // The two memory lines are written only when memory_status_snapshot returns a false value.
    // Otherwise they are left out, and memory_error stays empty.
    if (!memory_status_snapshot(memory)) {
        block<99> virtual_line;
        virtual_line << "Virtual memory: " << unsigned_decimal{memory.virtual_used} << "/"
                     << unsigned_decimal{memory.virtual_total} << "\n";
        block<99> physical_line;
        physical_line << "Physical memory: " << unsigned_decimal{memory.physical_used} << "/"
                      << unsigned_decimal{memory.physical_total} << "\n";
        memory_error = first_failure({write_block(file, virtual_line), write_block(file, physical_line)});
    }
    const auto platform = current_platform();
    // memory_error comes first, so a failed memory line outranks failures on the platform line.
    return first_failure({memory_error, dump_string(file, "Operating system: "),
                          write_block(file, platform.data(), platform.size()), dump_string(file, "\n")});
}

boost::system::error_code dump_backtrace(node &file, void *const *frames, unsigned long count,
                                         const std::vector<std::string> &symbols)
{
    if (count == 0)
        return dump_string(file, "\nNo backtrace available.\n");
    auto error = dump_string(file, "\nBacktrace:\n");
    // symbols may be shorter than count. Frames past its end get this empty string and print as
    // missing.
    static const std::string no_symbol;
    for (unsigned long i = 0; i < count; ++i) {
        const auto frame_error = dump_backtrace_frame(file, frames[i], i < symbols.size() ? symbols[i] : no_symbol);
        // The earliest error is kept, but every frame is still written.
        error = first_failure({error, frame_error});
    }
    return error;
}

void error_context::dump(const boost::filesystem::path &path) const
{
    // An empty path means no dump: no file, no log line and nothing on standard error.
    if (path.empty())
        return;
    node file;
    if (const auto error = open_dump_file(path, file)) {
        report_failure("cannot dump context to emergency dump file %s: %s", path, error);
        return;
    }
    // The length is clamped to the buffer, so an oversized description_length never reads past
    // description.
    const auto length = std::min<std::uint64_t>(description_length, sizeof description);
    // The elements of the braced list are evaluated left to right, so the blocks land in this
    // order, and every one is tried even after an earlier write has failed.
    const auto error = first_failure({
        dump_begin_marker(file),
        dump_time_stamp(file),
        dump_version_info(file),
        dump_system_info(file),
        dump_string(file, "\nError context:\n"),
        write_block(file, description, static_cast<std::size_t>(length)),
        dump_string(file, "\n"),
        dump_backtrace(file, frames, static_cast<unsigned long>(std::max(frame_count, 0)), symbols),
        dump_end_marker(file),
    });
    file.close();
    if (error)
        report_failure("cannot write emergency dump file %s: %s", path, error);
    else
        log::emit(log::log_level::info, boost::format("dumped error context to file %s") % path);
}

} // namespace vlm::sys
