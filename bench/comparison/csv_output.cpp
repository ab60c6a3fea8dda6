#include "comparison/csv_output.hpp"

#include <algorithm>

namespace bench {

csv_output::csv_output(const std::string &path) : file(path, std::ios::out | std::ios::trunc)
{
    file << "thread;test description;iterations count;iteration size;mean time;median time;max;min;"
            "standard deviation;mean bandwidth;error of mean bandwidth\r\n";
}

csv_output &csv_output::operator()(const sampler &result)
{
    std::string description = result.description;
    std::replace(description.begin(), description.end(), ';', ' ');
    const std::uint64_t count = result.count();
    file << result.thread << ';' << description << ';' << count << ';' << (count != 0 ? result.bytes / count : 0);
    if (result.ok)
        file << ';' << result.mean_time() << ';' << result.median_time() << ';' << result.max() << ';' << result.min()
             << ';' << result.standard_deviation() << ';' << result.mean_bandwidth() << ';'
             << result.error_of_mean_bandwidth();
    else
        file << ";0;0;0;0;0;0;0";
    file << "\r\n";
    return *this;
}

} // namespace bench
