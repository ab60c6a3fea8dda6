// Put and get of large contents (1, 16 and 64 MiB), timed by the wall clock:
// through the client library against vlmd, through vlmsh as a process, and
// through redis-cli against redis-server as the yardstick. Each row gives the
// client's peak RSS (client_MiB; client_x: as a multiple of the content),
// the server's peak RSS (server_MiB) and how far the server's RSS rose during
// the operation (server_added_MiB). A process's peak is its whole peak; the
// library's is what the call added to this process. Every result is checked
// outside the timed span; the summary sets put + get side by side.
//
// Not a test; run by hand: build/benchmarks/large_entries_benchmark
// (it starts vlmd and redis-server on free loopback ports).
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <vlm_api.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t mebibyte = std::size_t{1} << 20;
constexpr int iterations = 5;
const char *const alias = "large";

// What every benchmark shares: the servers, the contents and their files.
struct fixture {
    vlm::test::vlmd_server node;
    vlm::test::redis_server redis;
    vlm::test::temp_dir files;
    std::map<std::size_t, std::string> contents; // by size in MiB
    vlm_connection_t handle = nullptr;
};
std::unique_ptr<fixture> shared;

// Mean seconds per operation, by tool, then operation, then size in MiB;
// read by the summary.
std::map<std::string, std::map<std::string, std::map<std::size_t, double>>> mean_seconds;

std::string content_path(std::size_t mib) { return shared->files.path() + "/content_" + std::to_string(mib); }

// Bytes of every value, zero and line ends included, as a user's file holds.
std::string random_content(std::size_t size)
{
    std::mt19937_64 generator(size);
    std::string content(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(&content[at], &word, std::min<std::size_t>(8, size - at));
    }
    return content;
}

// The peak RSS of a process since start(), and how much it rose above the
// RSS the process had then; from its status file.
class peak_rss {
public:
    explicit peak_rss(const std::string &pid) : pid_(pid) {}

    void start()
    {
        std::ofstream("/proc/" + pid_ + "/clear_refs") << "5";
        before_ = field("VmRSS:");
    }
    double bytes() const { return field("VmHWM:"); }
    double added_bytes() const { return bytes() - before_; }

private:
    double field(const std::string &name) const
    {
        std::ifstream status("/proc/" + pid_ + "/status");
        std::string word;
        while (status >> word) {
            if (word == name) {
                double kib = 0;
                status >> kib;
                return kib * 1024;
            }
        }
        throw std::runtime_error("no " + name + " for process " + pid_);
    }

    std::string pid_;
    double before_ = 0;
};

struct measured_run {
    double seconds = 0;
    double peak_rss_bytes = 0;
};

// Runs argv with standard input from input_path and standard output to
// output_path; the wall time from start to end and the child's peak RSS.
// A failure throws, unless must_succeed is false. The child is started by
// /usr/bin/time, which reports its peak RSS: the peak that the kernel
// reports to this process would include this process's own RSS at the
// child's exec.
measured_run run_measured(const std::vector<std::string> &argv, const std::string &input_path,
                          const std::string &output_path, bool must_succeed = true)
{
    const std::string peak_path = shared->files.path() + "/peak_rss";
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", peak_path};
    timed.insert(timed.end(), argv.begin(), argv.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &arg : timed)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const auto started = clock_type::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot run " + timed[0] + ": " + std::strerror(spawned));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const auto ended = clock_type::now();
    if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        throw std::runtime_error(argv[0] + " " + argv[argv.size() - 2] + " failed");
    // The last line holds the figure; a failed child's line comes first.
    std::istringstream report(vlm::test::read_file(peak_path));
    std::string line, last;
    while (std::getline(report, line))
        last = line;
    return {std::chrono::duration<double>(ended - started).count(), std::atof(last.c_str()) * 1024};
}

// One command-line client of one store: its program with the options that
// reach the server, and the words of each operation.
struct tool {
    std::string name;
    std::vector<std::string> program;
    std::vector<std::string> put, get, remove;
    int server_pid;
    std::string line_end; // what get writes after the content

    std::vector<std::string> command(const std::vector<std::string> &words) const
    {
        std::vector<std::string> argv = program;
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
};
std::map<std::string, tool> tools;

// The entry may be absent: the outcome does not matter.
void remove_entry(const tool &client) { run_measured(client.command(client.remove), "/dev/null", "/dev/null", false); }

void check_stored(const tool &client, std::size_t mib)
{
    const std::string printed_path = shared->files.path() + "/printed";
    run_measured(client.command(client.get), "/dev/null", printed_path);
    if (vlm::test::read_file(printed_path) != shared->contents.at(mib) + client.line_end)
        throw std::runtime_error(client.name + ": the content read back differs from the one stored");
}

// Times each iteration's operation, which returns its wall time and the
// client's peak RSS, and records the row: the largest peaks seen and the
// mean time, for the summary.
template <typename Prepare, typename Operation>
void measure(benchmark::State &state, const std::string &tool_name, const std::string &operation, std::size_t mib,
             int server_pid, Prepare &&prepare, Operation &&operate)
{
    peak_rss server(std::to_string(server_pid));
    double total = 0, client_peak = 0, server_peak = 0, server_added = 0;
    for (auto _ : state) {
        prepare();
        server.start();
        const measured_run run = operate();
        state.SetIterationTime(run.seconds);
        total += run.seconds;
        client_peak = std::max(client_peak, run.peak_rss_bytes);
        server_peak = std::max(server_peak, server.bytes());
        server_added = std::max(server_added, server.added_bytes());
    }
    const double content = static_cast<double>(mib * mebibyte);
    state.counters["client_MiB"] = client_peak / mebibyte;
    state.counters["client_x"] = client_peak / content;
    state.counters["server_MiB"] = server_peak / mebibyte;
    state.counters["server_added_MiB"] = server_added / mebibyte;
    mean_seconds[tool_name][operation][mib] = total / static_cast<double>(state.iterations());
}

// put (or set) of the content file through a command-line client.
void process_put(benchmark::State &state, const tool &client, std::size_t mib)
{
    measure(
        state, client.name, "put", mib, client.server_pid, [&] { remove_entry(client); },
        [&] { return run_measured(client.command(client.put), content_path(mib), "/dev/null"); });
    check_stored(client, mib);
}

// get of a stored content through a command-line client, written to /dev/null.
void process_get(benchmark::State &state, const tool &client, std::size_t mib)
{
    remove_entry(client);
    run_measured(client.command(client.put), content_path(mib), "/dev/null");
    check_stored(client, mib);
    measure(
        state, client.name, "get", mib, client.server_pid, [] {},
        [&] { return run_measured(client.command(client.get), "/dev/null", "/dev/null"); });
}

// One library call timed, with the peak RSS it added to this process
// (memory that the process already holds and reuses does not show).
template <typename Call>
measured_run time_library_call(Call &&call)
{
    peak_rss self("self");
    self.start();
    const auto started = clock_type::now();
    const vlm_error_t outcome = call();
    const auto ended = clock_type::now();
    if (outcome != vlm_error_success)
        throw std::runtime_error("library call failed with code " + std::to_string(outcome));
    return {std::chrono::duration<double>(ended - started).count(), self.added_bytes()};
}

void library_put(benchmark::State &state, std::size_t mib)
{
    const std::string &content = shared->contents.at(mib);
    measure(
        state, "library", "put", mib, shared->node.process().pid(), [] { vlm_remove(shared->handle, alias); },
        [&] {
            return time_library_call([&] { return vlm_put(shared->handle, alias, content.data(), content.size(), 0); });
        });
    check_stored(tools.at("vlmsh"), mib);
}

void library_get(benchmark::State &state, std::size_t mib)
{
    const std::string &content = shared->contents.at(mib);
    vlm_update(shared->handle, alias, content.data(), content.size(), 0);
    measure(
        state, "library", "get", mib, shared->node.process().pid(), [] {},
        [&] {
            const void *data = nullptr;
            size_t size = 0;
            const measured_run run =
                time_library_call([&] { return vlm_get_buffer(shared->handle, alias, &data, &size); });
            const bool same = size == content.size() && std::memcmp(data, content.data(), size) == 0;
            vlm_free_buffer(shared->handle, data);
            if (!same)
                throw std::runtime_error("library: the content read back differs from the one stored");
            return run;
        });
}

void print_summary()
{
    std::printf("\nput + get, mean seconds (vlmsh as a share of redis-cli):\n");
    for (const auto &[mib, unused] : shared->contents) {
        const auto both = [&](const std::string &name) {
            return mean_seconds[name]["put"][mib] + mean_seconds[name]["get"][mib];
        };
        const double vlmsh = both("vlmsh"), redis = both("redis-cli"), library = both("library");
        if (vlmsh > 0 && redis > 0)
            std::printf("  %3zu MiB: library %.3f s, vlmsh %.3f s, redis-cli %.3f s: %.2fx\n", mib, library, vlmsh,
                        redis, vlmsh / redis);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    shared = std::make_unique<fixture>();
    if (vlm_open(&shared->handle, 0) != vlm_error_success ||
        vlm_set_option(shared->handle, vlm_option_timeout, 60000) != vlm_error_success ||
        vlm_connect(shared->handle, "127.0.0.1", static_cast<uint16_t>(shared->node.port())) != vlm_error_success) {
        std::fprintf(stderr, "cannot connect to the node at %s\n", shared->node.endpoint().c_str());
        return 1;
    }
    for (const std::size_t mib : {1, 16, 64}) {
        shared->contents[mib] = random_content(mib * mebibyte);
        std::ofstream(content_path(mib), std::ios::binary) << shared->contents[mib];
    }
    const auto add = [](const std::string &name, auto function, auto... arguments) {
        for (const auto &[mib, unused] : shared->contents)
            benchmark::RegisterBenchmark((name + "/" + std::to_string(mib) + "MiB").c_str(), function, arguments...,
                                         mib)
                ->UseManualTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
    };
    add("library_put", library_put);
    add("library_get", library_get);
    const std::string redis_port = std::to_string(shared->redis.port());
    tools["vlmsh"] = {"vlmsh",
                      {vlm::test::bin_path("vlmsh"), "--daemon", shared->node.endpoint()},
                      {"put", alias},
                      {"get", alias},
                      {"remove", alias},
                      shared->node.process().pid(),
                      ""};
    tools["redis-cli"] = {"redis-cli",
                          {"/usr/bin/redis-cli", "-p", redis_port},
                          {"-x", "set", alias},
                          {"--raw", "get", alias},
                          {"del", alias},
                          shared->redis.process().pid(),
                          "\n"};
    add("vlmsh_put", process_put, tools.at("vlmsh"));
    add("vlmsh_get", process_get, tools.at("vlmsh"));
    add("redis_cli_set", process_put, tools.at("redis-cli"));
    add("redis_cli_get", process_get, tools.at("redis-cli"));
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    vlm_close(shared->handle);
    shared.reset();
    benchmark::Shutdown();
    return 0;
}
