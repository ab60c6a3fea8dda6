// What the test loops cost besides the store: a loop over a store that does
// nothing, set against the clock reads and the statistics that every timed
// iteration needs; and multiple_put over the in-process store.
#include "comparison/local_client.hpp"
#include "comparison/test_kinds.hpp"

#include <benchmark/benchmark.h>

namespace {

// A store that does nothing, so that a loop measures only itself.
class null_store : public bench::client {
public:
    void put(const std::string &, const std::string &) override {}
    void update(const std::string &, const std::string &) override {}
    void remove(const std::string &) override {}
    void get(const std::string &, std::string &, std::uint64_t) override {}
};

void two_clock_reads(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::sampler::clock::now());
        benchmark::DoNotOptimize(bench::sampler::clock::now());
    }
}
BENCHMARK(two_clock_reads);

// One timed span with nothing in it: start, end_sample.
void empty_timed_span(benchmark::State &state)
{
    bench::sampler result("", 0);
    for (auto _ : state) {
        result.start = bench::sampler::clock::now();
        result.end_sample(64);
    }
    benchmark::DoNotOptimize(result.bytes);
}
BENCHMARK(empty_timed_span);

// The loop of single_put_multiple_get over the null store, per iteration.
// Its check compares nothing, as the null store reads nothing.
void single_put_multiple_get_loop(benchmark::State &state)
{
    null_store store;
    const bench::single_put_multiple_get test{0, 100000};
    for (auto _ : state) {
        bench::sampler result("", 0);
        test(&store, nullptr, result);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(single_put_multiple_get_loop)->Unit(benchmark::kMillisecond);

// multiple_put of 1,000,000 entries of 64 bytes into the in-process store.
// items_per_second counts the whole test (keys made and sorted, removes);
// timed_puts_per_second only the timed spans, as the report shows them.
void multiple_put_in_process(benchmark::State &state)
{
    const bench::multiple_put test{64, 1000000};
    double timed_ms = 0;
    for (auto _ : state) {
        bench::local_client store;
        bench::sampler result("", 0);
        test(&store, nullptr, result);
        timed_ms += result.mean_time() * static_cast<double>(result.count());
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
    state.counters["timed_puts_per_second"] = static_cast<double>(state.iterations()) * 1000000 / (timed_ms / 1000);
}
BENCHMARK(multiple_put_in_process)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
