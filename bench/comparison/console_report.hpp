// The console block of one result: the test, the thread, the bytes and
// iterations, then either the time statistics and bandwidth or a line saying
// that the test failed. Every line ends with std::endl.
#pragma once

#include "comparison/sampler.hpp"

#include <ostream>

namespace bench {

std::ostream &operator<<(std::ostream &out, const sampler &result);

} // namespace bench
