// The report file: a fixed header line, then one semicolon-separated row per
// result, every line ended by CRLF. A report that cannot be written does not
// stop the run: its rows are dropped, and close reports the failure at the
// end, after every result has reached the console.
#pragma once

#include "comparison/sampler.hpp"

#include <fstream>
#include <string>
#include <system_error>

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

    // Writes out and closes the file. Throws std::runtime_error
    // ("cannot write the report to \"PATH\": REASON") when the file could not
    // be opened or any of it could not be written.
    void close();

private:
    // Keeps the cause of the first failure of the stream.
    void note_failure();

    std::string path;
    std::ofstream file;
    std::error_code failure;
};

} // namespace bench
