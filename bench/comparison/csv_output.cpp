/*
 * Writes the report through one ofstream and does not throw while writing. Each step calls
 * note_failure, which keeps the errno of the first stream failure, and close turns that kept cause
 * into the only exception.
 */
#include "comparison/csv_output.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace bench {

csv_output::csv_output(const std::string &report_path) : path(report_path)
{
    // errno is cleared first so that a value left by an earlier call is not taken as the cause of
    // an open failure.
    errno = 0;
    file.open(path, std::ios::out | std::ios::trunc);
    note_failure();
    file << "thread;test description;iterations count;iteration size;mean time;median time;max;min;"
            "standard deviation;mean bandwidth;error of mean bandwidth\r\n";
    note_failure();
}

csv_output &csv_output::operator()(const sampler &result)
{
    std::string description = result.description;
    // Semicolons would add fields, so they become blanks and each row keeps 11 fields.
    std::replace(description.begin(), description.end(), ';', ' ');
    const std::uint64_t count = result.count();
    // Bytes per iteration, with count 0 giving 0. For example, 2000 bytes over 20 iterations give
    // 100.
    file << result.thread << ';' << description << ';' << count << ';' << (count != 0 ? result.bytes / count : 0);
    if (result.ok)
        file << ';' << result.mean_time() << ';' << result.median_time() << ';' << result.max() << ';' << result.min()
             << ';' << result.standard_deviation() << ';' << result.mean_bandwidth() << ';'
             << result.error_of_mean_bandwidth();
    else
        file << ";0;0;0;0;0;0;0";
    file << "\r\n";
    note_failure();
    return *this;
}

void csv_output::close()
{
    if (file.is_open()) {
        errno = 0;
        file.close();
        note_failure();
    }
    // A failure kept at any earlier step, open or any row, is thrown here even if the close itself
    // succeeded.
    if (failure)
        throw std::runtime_error("cannot write the report to \"" + path + "\": " + failure.message());
}

void csv_output::note_failure()
{
    // The stream fails on the system call that failed, so errno still tells why.
    if (!file && !failure)
        failure.assign(errno != 0 ? errno : EIO, std::generic_category());
}

} // namespace bench
