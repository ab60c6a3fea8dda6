// Runs a suite and reports every result on standard output and as a row of
// the report file.
//
// One thread: the tests run on the calling thread, each result is reported
// as soon as its test ends. Several threads: each worker has its own tester
// and client and runs the whole suite, handing each result to one output
// thread through a bounded lock-free queue; the output thread reports them
// in the order they arrive, and the run ends with the total elapsed time.
#pragma once

#include "comparison/test_kinds.hpp"
#include "config/config.hpp"

#include <vector>

namespace bench {

// Throws when a tester cannot be built (its client cannot be created or
// connected), or a worker thread cannot be started. With several threads
// the other workers' results are still reported first; the exception thrown
// is the first failure in worker order. Throws, after every result has been
// printed, when the report could not be written.
void run_suite(const config &settings, const std::vector<test> &tests);

} // namespace bench
