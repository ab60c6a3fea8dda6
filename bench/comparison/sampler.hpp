// The result of one test run by one thread: whether it completed, what it
// was, and statistics over the time of every iteration of its loop together
// with the bytes those iterations moved. No sample is kept: the statistics
// have a fixed size whatever the number of iterations.
//
// Timing an iteration: store the clock in start right before its store
// operations, call end_sample right after them.
#pragma once

#include <sstream> // before the accumulators' quantile headers, which use it without including it

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/variance.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace bench {

class sampler {
public:
    using clock = std::chrono::system_clock;
    static_assert(std::is_same_v<clock::duration, std::chrono::nanoseconds>, "samples are taken in nanoseconds");
    // Over iteration times in milliseconds: population variance kept by a
    // running recurrence, median by the P-square estimator.
    using statistics = boost::accumulators::accumulator_set<
        double, boost::accumulators::stats<boost::accumulators::tag::count, boost::accumulators::tag::min,
                                           boost::accumulators::tag::max, boost::accumulators::tag::mean,
                                           boost::accumulators::tag::variance, boost::accumulators::tag::median>>;

    sampler(std::string test_description, int thread_index);

    // Closes the iteration begun at start: reads the clock first, so this
    // call's own work never counts, then adds one sample and the bytes.
    void end_sample(std::uint64_t iteration_bytes)
    {
        const auto now = clock::now();
        bytes += iteration_bytes;
        accumulator(static_cast<double>((now - start).count()) / 1000000);
    }

    std::uint64_t count() const;
    // Milliseconds. min and max start at the largest finite double and its
    // negation; the median is 0 below three samples.
    double min() const;
    double max() const;
    double mean_time() const; // not a number without samples
    double median_time() const;
    double variance() const; // ms², divided by the count
    double standard_deviation() const;
    // Standard error of the mean time: 0 without samples, not a number with one.
    double error_of_mean_time() const;
    // Bytes per second at the mean time; 0 below two samples.
    double mean_bandwidth() const;
    // Percent drop of the bandwidth when the mean time grows by its standard
    // error; not a number below two samples.
    double error_of_mean_bandwidth() const;

    bool ok = false;
    std::string description;
    int thread = 0;
    clock::time_point start;
    std::uint64_t bytes = 0;
    statistics accumulator;

private:
    double bandwidth_at(double milliseconds) const;
};

} // namespace bench
