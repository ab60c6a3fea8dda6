// Operations per second of the redis client on one connection, to set
// against redis-benchmark -c 1 -P 1 on the same server and value size:
// the client should add nothing measurable to a round trip.
//   redis_client_benchmark                 starts a redis-server of its own
//   redis_client_benchmark --port=P        uses the server on 127.0.0.1:P
#include "comparison/client_testing.hpp"
#include "comparison/redis_client.hpp"
#include "vlm_test/servers.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

int server_port = 0;

void set(benchmark::State &state)
{
    bench::redis_client store(bench::testing::loopback(server_port));
    const std::string value(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        store.put("benchmark:set", value);
    state.SetItemsProcessed(state.iterations());
}

void get(benchmark::State &state)
{
    bench::redis_client store(bench::testing::loopback(server_port));
    const std::string value(static_cast<std::size_t>(state.range(0)), 'x');
    store.put("benchmark:get", value);
    std::string read;
    for (auto _ : state)
        store.get("benchmark:get", read, value.size());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(set)->Arg(3)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(get)->Arg(3)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    std::unique_ptr<vlm::test::redis_server> own;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--port=", 7) == 0)
            server_port = std::stoi(argv[i] + 7);
    if (server_port == 0) {
        own = std::make_unique<vlm::test::redis_server>();
        server_port = own->port();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
