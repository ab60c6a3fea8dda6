// The emergency dump: one plain-text record of a caught fault, appended to a
// file between "-- BEGIN VELMORA ERROR DUMP --" and "-- END VELMORA ERROR
// DUMP --" lines: time and process, versions, memory and operating system,
// the fault description and the backtrace with its symbols.
//
// Written by the signal thread of the critical-signal handler, one dump at a
// time; nothing here takes a lock. Blocks are written straight to the file
// descriptor, each with a single write.
#pragma once

#include <vlm/node.hpp>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace vlm::sys {

// The description of one fault, built on the signal thread's stack.
struct error_context {
    const siginfo_t *info = nullptr;
    const void *context = nullptr; // the interrupted thread's ucontext_t
    void *const *frames = nullptr; // captured return addresses
    std::int32_t frame_count = 0;
    char description[2048] = {};
    // The capacity of description on the way in, the length of its text on the way out.
    std::uint64_t description_length = sizeof description;
    // One symbol line per frame; missing or empty ones are written as "(symbol missing)".
    std::vector<std::string> symbols;

    // Appends one dump to `path`, created with mode 0600 if missing. An empty
    // path writes nothing. The file is refused unless it is a regular file of
    // this process's user with one link (a symbolic link is never followed);
    // an existing one is given mode 0600. A file that cannot be opened or
    // written is reported in the log and in one line on standard error.
    void dump(const boost::filesystem::path &path) const;
};

// The writers of the dump's blocks. Each writes on, whatever fails, and
// returns the first error of its writes.

// `text` without its terminating NUL.
boost::system::error_code dump_string(node &file, const char *text);
// "\n-- BEGIN VELMORA ERROR DUMP --\n"
boost::system::error_code dump_begin_marker(node &file);
// "\n-- END VELMORA ERROR DUMP --\n"
boost::system::error_code dump_end_marker(node &file);
// "The error occurred on YYYY.MM.DD-HH.MM.SS.mmm in the process id N\n", now.
boost::system::error_code dump_time_stamp(node &file);
// The versions of this program, of Boost and of TBB, one line each.
boost::system::error_code dump_version_info(node &file);
// Virtual and physical memory, used/total in bytes (left out when they cannot
// be read), then "Operating system: " and the platform text.
boost::system::error_code dump_system_info(node &file);
// "\nBacktrace:\n" and one " + from address - 0x<16 hex digits> - <symbol>\n"
// line per frame, or "\nNo backtrace available.\n" for no frames.
boost::system::error_code dump_backtrace(node &file, void *const *frames, unsigned long count,
                                         const std::vector<std::string> &symbols);

} // namespace vlm::sys
