// Runs the tests of a suite against one store client of its own, each into a
// new sampler. One tester per thread that runs tests; it is not shared.
//
// With one thread a progress display is drawn on standard output while a
// test runs; with several there is none.
#pragma once

#include "comparison/client.hpp"
#include "comparison/sampler.hpp"
#include "comparison/test_kinds.hpp"
#include "config/config.hpp"

#include <boost/variant/static_visitor.hpp>

#include <functional>

namespace bench {

class tester : public boost::static_visitor<sampler> {
public:
    // Creates and connects the client for the configured protocol; every
    // failure to do so is thrown, and there is no tester.
    tester(config configuration, int thread_index);

    // Runs the test once. A test that throws a std::exception is reported on
    // standard error ("test failed: " and the text) and its sampler is
    // returned with ok false and the iterations done so far.
    sampler operator()(const test &t) { return boost::apply_visitor(*this, t); }

    template <typename Kind>
    sampler operator()(const Kind &kind)
    {
        sampler result(kind.describe(), thread);
        run(kind.count, result, [&](progress_display *display) { kind(store, display, result); });
        return result;
    }

private:
    // Runs the loop of a test of count iterations, with a display when one
    // thread runs tests, and reports its failure.
    void run(std::uint64_t count, sampler &result, const std::function<void(progress_display *)> &loop);

    config settings;
    client *store; // kept until the process ends, see tester.cpp
    int thread;
};

} // namespace bench
