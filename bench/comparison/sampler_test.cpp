/*
 * Checks the sampler's statistics on hand-picked samples: the empty and one-sample cases, the
 * population variance, the P-square median estimate, bandwidth and its error, and timing through
 * end_sample. Samples go straight into the accumulator, so that only the figures are tested and
 * not the clock.
 */
#include "comparison/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace {

// A sampler whose only data is the given millisecond values, with no bytes.
bench::sampler with_samples(std::initializer_list<double> milliseconds)
{
    bench::sampler s("test", 0);
    for (double x : milliseconds)
        s.accumulator(x);
    return s;
}

constexpr double largest = std::numeric_limits<double>::max();

TEST(sampler, starts_empty)
{
    const bench::sampler s("putting 1 entries of 1.0 B", 3);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.description, "putting 1 entries of 1.0 B");
    EXPECT_EQ(s.thread, 3);
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_LE(s.start, bench::sampler::clock::now());
}

TEST(sampler, figures_without_samples)
{
    // Every figure of an empty sampler, including the wrapped divisor that makes its error of mean
    // time 0.
    const bench::sampler s = with_samples({});
    EXPECT_EQ(s.count(), 0u);
    EXPECT_TRUE(std::isnan(s.mean_time()));
    EXPECT_EQ(s.min(), largest);
    EXPECT_EQ(s.max(), -largest);
    EXPECT_EQ(s.median_time(), 0);
    EXPECT_EQ(s.variance(), 0);
    EXPECT_EQ(s.standard_deviation(), 0);
    EXPECT_EQ(s.error_of_mean_time(), 0);
    EXPECT_EQ(s.mean_bandwidth(), 0);
    EXPECT_TRUE(std::isnan(s.error_of_mean_bandwidth()));
}

TEST(sampler, figures_of_one_sample)
{
    // One sample sets min, max and mean, but leaves the median at 0 and makes its error not a
    // number.
    bench::sampler s = with_samples({4.5});
    s.bytes = 100;
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.min(), 4.5);
    EXPECT_EQ(s.max(), 4.5);
    EXPECT_EQ(s.mean_time(), 4.5);
    EXPECT_EQ(s.variance(), 0);
    EXPECT_EQ(s.median_time(), 0);
    EXPECT_TRUE(std::isnan(s.error_of_mean_time()));
    EXPECT_EQ(s.mean_bandwidth(), 0);
    EXPECT_TRUE(std::isnan(s.error_of_mean_bandwidth()));
}

TEST(sampler, population_variance)
{
    // The variance divides by the count and not the count less one: the deviations of 10 and 20
    // from 15 give (25 + 25) / 2 = 25.
    const bench::sampler two = with_samples({10, 20});
    EXPECT_EQ(two.mean_time(), 15);
    EXPECT_EQ(two.variance(), 25);
    EXPECT_EQ(two.standard_deviation(), 5);
    EXPECT_EQ(two.error_of_mean_time(), 5);
    EXPECT_EQ(two.median_time(), 0);

    // The squared deviations from 3.5 sum to 17.5, and 17.5 / 6 = 35 / 12.
    const bench::sampler six = with_samples({1, 2, 3, 4, 5, 6});
    EXPECT_DOUBLE_EQ(six.variance(), 35.0 / 12);
    EXPECT_EQ(six.mean_time(), 3.5);
    EXPECT_EQ(six.min(), 1);
    EXPECT_EQ(six.max(), 6);
}

TEST(sampler, median_estimate)
{
    struct row {
        std::initializer_list<double> samples;
        double median;
    };
    const row rows[] = {
        {{2, 3, 1}, 1},       // the third sample as it arrived
        {{2, 3, 1, 0}, 1},    // still unsorted below five
        {{5, 4, 3, 2, 1}, 3}, // sorted at the fifth
        {{1, 2, 3, 4, 5, 6}, 3},
    };
    for (const auto &r : rows)
        EXPECT_EQ(with_samples(r.samples).median_time(), r.median);

    // Over 1 to 100, fed in order, the estimator settles on 50.
    bench::sampler hundred("test", 0);
    for (int x = 1; x <= 100; ++x)
        hundred.accumulator(x);
    EXPECT_EQ(hundred.median_time(), 50);
}

TEST(sampler, bandwidth_and_its_error)
{
    bench::sampler s = with_samples({1, 3});
    s.bytes = 2 * 4096;
    EXPECT_EQ(s.mean_time(), 2);
    EXPECT_EQ(s.mean_bandwidth(), 2048000);
    // One standard error (1 ms) later the bandwidth is 4096 B / 3 ms: a third less.
    EXPECT_DOUBLE_EQ(s.error_of_mean_bandwidth(), 100.0 / 3);

    // Without bytes the bandwidth is 0, and its error is not a number rather than a percent.
    bench::sampler no_bytes = with_samples({1, 3});
    EXPECT_EQ(no_bytes.mean_bandwidth(), 0);
    EXPECT_TRUE(std::isnan(no_bytes.error_of_mean_bandwidth()));
}

TEST(sampler, end_sample_times_from_start)
{
    bench::sampler s("test", 0);
    for (int i = 0; i < 10; ++i) {
        // Each start lies 2 ms in the past, so every sample is at least 2 ms. The upper bound only
        // catches a unit error, such as nanoseconds read as milliseconds.
        s.start = bench::sampler::clock::now() - std::chrono::milliseconds(2);
        s.end_sample(4096);
    }
    EXPECT_EQ(s.bytes, 40960u);
    EXPECT_EQ(s.count(), 10u);
    EXPECT_GE(s.min(), 2.0);
    EXPECT_LT(s.max(), 1000.0);
}

} // namespace
