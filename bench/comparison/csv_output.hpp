// The report file: a fixed header line, then one semicolon-separated row per
// result, every line ended by CRLF. A file that cannot be opened is not an
// error: its rows are dropped and the run goes on.
#pragma once

#include "comparison/sampler.hpp"

#include <fstream>
#include <string>

namespace bench {

class csv_output {
public:
    // Truncates or creates the file at path and writes the header line.
    explicit csv_output(const std::string &path);
    csv_output(const csv_output &) = delete;
    csv_output &operator=(const csv_output &) = delete;

    // Writes the row of one result: thread, description (";" made blanks),
    // iterations, bytes per iteration, then mean, median, max, min, standard
    // deviation, mean bandwidth and its error, or seven "0" for a failed test.
    csv_output &operator()(const sampler &result);

private:
    std::ofstream file;
};

} // namespace bench
