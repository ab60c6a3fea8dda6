/*
 * Prints one sampler as a block of lines. It opens with a blank line, the test and thread, then
 * the bytes in 1024-based units with the iteration count. Next comes either the failure line alone
 * or the time and bandwidth statistics.
 */
#include "comparison/console_report.hpp"

#include "comparison/humanize_number.hpp"

namespace bench {

std::ostream &operator<<(std::ostream &out, const sampler &result)
{
    out << std::endl;
    out << "test " << result.description << " done on thread #" << result.thread << std::endl;
    out << "processed " << humanize_number(result.bytes, "B", 1024.0) << " (" << result.count() << " iterations)"
        << std::endl;
    // A failed result returns here, so none of its statistics are computed or printed.
    if (!result.ok) {
        out << " ### test in error " << std::endl;
        return out;
    }
    // The labels are padded so that the "=" signs line up.
    out << "              mean time = " << result.mean_time() << " ms " << std::endl;
    out << "     error of mean time = " << result.error_of_mean_time() << " ms" << std::endl;
    out << "            median time = " << result.median_time() << " ms " << std::endl;
    out << "                    max = " << result.max() << " ms " << std::endl;
    out << "                    min = " << result.min() << " ms " << std::endl;
    out << "               variance = " << result.variance() << " " << std::endl;
    out << "     standard deviation = " << result.standard_deviation() << std::endl;
    out << "         mean bandwidth = " << humanize_number(result.mean_bandwidth(), "B/s", 1024.0) << std::endl;
    out << "error of mean bandwidth = " << result.error_of_mean_bandwidth() << " %" << std::endl;
    return out;
}

} // namespace bench
