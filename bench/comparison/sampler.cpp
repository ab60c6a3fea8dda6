/*
 * Derives a sampler's figures from its accumulator, turning the cases with too few samples into 0
 * or a single not-a-number. Bandwidth is the bytes per iteration over a time, and its error
 * compares the bandwidth at the mean with the bandwidth one standard error later.
 */
#include "comparison/sampler.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace bench {

namespace acc = boost::accumulators;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

} // namespace

// The start time is set at construction, so even a sampler that has never timed anything holds a
// time no later than now.
sampler::sampler(std::string test_description, int thread_index)
    : description(std::move(test_description)), thread(thread_index), start(clock::now())
{}

std::uint64_t sampler::count() const { return acc::count(accumulator); }

double sampler::min() const { return acc::min(accumulator); }

double sampler::max() const { return acc::max(accumulator); }

double sampler::mean_time() const { return count() == 0 ? not_a_number : acc::mean(accumulator); }

double sampler::median_time() const { return acc::median(accumulator); }

double sampler::variance() const { return acc::variance(accumulator); }

double sampler::standard_deviation() const { return std::sqrt(variance()); }

double sampler::error_of_mean_time() const
{
    // The divisor wraps to 2^64 - 1 without samples, which makes the error 0.
    const std::uint64_t degrees = count() - 1;
    // With 10 and 20 ms the variance is 25 and there is one degree of freedom, so the error is
    // sqrt(25 / 1) = 5.
    return degrees == 0 ? not_a_number : std::sqrt(variance() / static_cast<double>(degrees));
}

double sampler::bandwidth_at(double milliseconds) const
{
    // The negated test also turns a not-a-number time into 0, as well as zero and negative times.
    if (!(milliseconds > 0))
        return 0;
    // The bytes per iteration, divided by the time in milliseconds and scaled to seconds. For
    // example, 8192 B / 2 / 2 ms * 1000 gives 2,048,000 B/s.
    return static_cast<double>(bytes) / static_cast<double>(count()) / milliseconds * 1000;
}

// A single sample has no error to report, so its bandwidth is given as 0 rather than being set
// against nothing.
double sampler::mean_bandwidth() const { return count() > 1 ? bandwidth_at(mean_time()) : 0; }

double sampler::error_of_mean_bandwidth() const
{
    if (count() <= 1)
        return not_a_number;
    const double at_mean = bandwidth_at(mean_time());
    // With 8192 bytes over 1 and 3 ms the bandwidth is 2,048,000 at 2 ms and 1,365,333 at 3 ms, a
    // 33.33 % drop. With no bytes both bandwidths are 0, and the division yields not a number.
    const double error = (at_mean - bandwidth_at(mean_time() + error_of_mean_time())) / at_mean * 100;
    // One not-a-number whatever the arithmetic made, so that reports print it alike.
    return std::isnan(error) ? not_a_number : error;
}

} // namespace bench
