// What our client spends of its own on one read of a 1 KiB record, besides
// the round trip: the digest, the request's encoding, the answer's decoding.
#include "codec.hpp"
#include "digest.hpp"
#include "requests.hpp"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace wire = citrusleaf::wire;

// The algorithm is fetched once for the whole run, so the fetch stays out of every timed loop.
const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> ripemd160(EVP_MD_fetch(nullptr, "RIPEMD160", nullptr),
                                                                EVP_MD_free);

// Each pass also creates and frees a digest context inside record_digest, so that cost is part of
// what is measured.
void digest_of_a_key(benchmark::State &state)
{
    wire::digest out{};
    for (auto _ : state) {
        wire::record_digest(ripemd160.get(), "bench", wire::particle_type::string, "bench_key_12345_1_1734350000", out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(digest_of_a_key);

void read_request_encoding(benchmark::State &state)
{
    const wire::digest digest{};
    const wire::record_address record{"test", "bench", &digest};
    std::string frame;
    for (auto _ : state) {
        // encode_message appends, so without the clear the frame would grow on every pass.
        // Clearing keeps the capacity, so after the first pass the loop times encoding rather than
        // allocation.
        frame.clear();
        wire::encode_message(wire::read_all_request(record, 1000), frame);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(read_request_encoding);

void answer_decoding_of_1_kib(benchmark::State &state)
{
    const std::string value(1024, 'v');
    wire::message answer;
    answer.operations = {{wire::operation_type::read, wire::particle_type::blob, "d", value}};
    std::string frame;
    // The frame is encoded once, outside the loop, so only decoding is timed. decoded's views
    // point into frame, which lives across the whole loop.
    wire::encode_message(answer, frame);
    wire::message decoded;
    for (auto _ : state) {
        wire::decode_message(frame, decoded);
        // Passing the decoded operations to DoNotOptimize keeps the compiler from dropping a
        // decode whose result is otherwise unused.
        benchmark::DoNotOptimize(decoded.operations.data());
    }
}
BENCHMARK(answer_decoding_of_1_kib);

} // namespace

BENCHMARK_MAIN();
