// Round-trip rate of the client library against a node, next to hiredis
// against a redis server, on the same machine: T threads, each with its own
// connection, first storing keys for a while, then reading them back.
// Not a test; run by hand, for example:
//   vlmd --address 127.0.0.1:2836 &
//   redis-server --port 6390 --bind 127.0.0.1 --save '' --appendonly no &
//   vlm_roundtrip_bench 127.0.0.1 2836 6390 8 3
#include <vlm_api.h>

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Each stored value has this many bytes, and get reads into a buffer of the same size, so a larger
// stored value would count as a failed get.
constexpr std::size_t value_size = 100;

// One connection of one store, as the measured loop sees it.
class store_client {
public:
    virtual ~store_client() = default;
    // Both return false on any failure; the loop counts failures and goes on.
    virtual bool put(const std::string &key, const std::string &value) = 0;
    virtual bool get(const std::string &key) = 0;
};

class vlm_client : public store_client {
public:
    vlm_client(const char *host, int port)
    {
        // Without every connection the run means nothing, so one failure ends the whole process
        // with status 1.
        if (vlm_open(&handle_, 0) != vlm_error_success ||
            vlm_connect(handle_, host, static_cast<uint16_t>(port)) != vlm_error_success) {
            std::fprintf(stderr, "cannot connect to the node at %s:%d\n", host, port);
            std::exit(1);
        }
    }
    ~vlm_client() override { vlm_close(handle_); }
    bool put(const std::string &key, const std::string &value) override
    {
        // update, not put: like SET it creates or replaces, so runs can repeat on one node.
        return vlm_update(handle_, key.c_str(), value.data(), value.size(), 0) == vlm_error_success;
    }
    bool get(const std::string &key) override
    {
        char buffer[value_size];
        size_t size = sizeof buffer;
        // size goes in as the buffer's size and comes back as the content's size; the bytes read
        // are not looked at.
        return vlm_get(handle_, key.c_str(), buffer, &size) == vlm_error_success;
    }

private:
    vlm_connection_t handle_ = nullptr;
};

class redis_client : public store_client {
public:
    redis_client(const char *host, int port) : context_(redisConnect(host, port))
    {
        if (!context_ || context_->err) {
            std::fprintf(stderr, "cannot connect to redis at %s:%d\n", host, port);
            std::exit(1);
        }
    }
    ~redis_client() override { redisFree(context_); }
    bool put(const std::string &key, const std::string &value) override
    {
        return reply_ok(redisCommand(context_, "SET %b %b", key.data(), key.size(), value.data(), value.size()));
    }
    bool get(const std::string &key) override
    {
        return reply_ok(redisCommand(context_, "GET %b", key.data(), key.size()));
    }

private:
    static bool reply_ok(void *reply)
    {
        auto *typed = static_cast<redisReply *>(reply);
        // A nil reply, the answer for an absent key, counts as a failure, as vlm_get's not-found
        // does.
        const bool ok = typed && typed->type != REDIS_REPLY_ERROR && typed->type != REDIS_REPLY_NIL;
        freeReplyObject(typed);
        return ok;
    }
    redisContext *context_;
};

struct phase_result {
    double rate = 0;       // operations per second, all threads
    double latency_us = 0; // mean round trip
    long failures = 0;
};

// Runs one phase: every thread loops over its own keys for the duration.
phase_result run_phase(std::vector<std::unique_ptr<store_client>> &clients, double seconds, bool writing,
                       std::vector<long> &written)
{
    const std::string value(value_size, 'v');
    // Threads add to these only once each, after their loop, so the atomics cost nothing per
    // operation.
    std::atomic<long> operations{0}, failures{0};
    std::vector<std::thread> threads;
    const auto started = clock_type::now();
    const auto end = started + std::chrono::duration<double>(seconds);
    for (std::size_t t = 0; t < clients.size(); ++t) {
        threads.emplace_back([&, t] {
            long done = 0, failed = 0;
            const std::string prefix = "bench:" + std::to_string(t) + ":";
            // The deadline is checked once per batch of 64, so each thread may run past it by up
            // to one batch; elapsed is taken after the join, so the rate still uses the real time.
            while (clock_type::now() < end) {
                // done grows on failed operations too, so the keys used are always 0 to done - 1.
                for (int batch = 0; batch < 64; ++batch, ++done) {
                    if (writing) {
                        failed += !clients[t]->put(prefix + std::to_string(done), value);
                    } else {
                        // Cycles over the keys this thread stored: with 1000 written, operation
                        // 1500 reads key 500.
                        failed += !clients[t]->get(prefix + std::to_string(done % written[t]));
                    }
                }
            }
            // Only thread t writes its own slot, and it is read only after the join, so no lock is
            // needed.
            if (writing)
                written[t] = done;
            operations += done;
            failures += failed;
        });
    }
    for (auto &thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    phase_result result;
    result.rate = static_cast<double>(operations.load()) / elapsed;
    // Every thread is busy for the whole elapsed time, so threads times elapsed over operations is
    // the mean round trip: 8 threads, 2 s and 400000 operations give 40 us at 200000/s.
    result.latency_us = 1e6 * elapsed * static_cast<double>(clients.size()) / static_cast<double>(operations.load());
    result.failures = failures.load();
    return result;
}

void measure(const char *name, const std::function<std::unique_ptr<store_client>()> &connect, int threads,
             double seconds)
{
    std::vector<std::unique_ptr<store_client>> clients;
    for (int t = 0; t < threads; ++t)
        clients.push_back(connect());
    // Each slot is replaced by the put phase before the get phase reads it.
    std::vector<long> written(static_cast<std::size_t>(threads), 1);
    // The get phase reads what the put phase stored, over the same connections, so this order is
    // needed.
    const phase_result put = run_phase(clients, seconds, true, written);
    const phase_result get = run_phase(clients, seconds, false, written);
    std::printf("%-6s threads %2d  put %9.0f/s (%6.1f us, %ld failed)  get %9.0f/s (%6.1f us, %ld failed)\n", name,
                threads, put.rate, put.latency_us, put.failures, get.rate, get.latency_us, get.failures);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST VLM_PORT REDIS_PORT THREADS SECONDS\n", argv[0]);
        return 1;
    }
    const char *host = argv[1];
    // atoi and atof give 0 for text that is not a number; nothing is checked further.
    const int vlm_port = std::atoi(argv[2]);
    const int redis_port = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    // The clients live only inside measure, so the node's connections are closed before the redis
    // run starts.
    measure(
        "vlm", [&] { return std::make_unique<vlm_client>(host, vlm_port); }, threads, seconds);
    measure(
        "redis", [&] { return std::make_unique<redis_client>(host, redis_port); }, threads, seconds);
    return 0;
}
