// What the node's memory and its expiry sweep cost, with vlmd started on a
// free loopback port (8 workers unless --threads says otherwise):
//
// - memory: cycles of a new connection that puts 100 000 entries of 1000
//   bytes and another connection that removes them all (remove_all), or
//   lets them expire for the sweep; the node's resident memory after the
//   puts and after the removal, per cycle.
// - sweep: 1 000 000 entries that never expire and 2000 that expire in a
//   century: the time of node_status, the first get of a new connection, and
//   the processor time the idle node uses.
//
// Not a test; run by hand: build/benchmarks/node_resources_benchmark
// [--threads N] [--cycles N] [--entries N]
#include "protocol/codec.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vlm::protocol::operation;
using vlm::protocol::status;

constexpr std::size_t batch = 200;

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double milliseconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::uint64_t seconds_since_epoch()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One blocking connection that pipelines requests and reads their answers.
class connection {
public:
    explicit connection(int port) : fd_(vlm::test::connect_to_port(port))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot connect to the node");
    }
    ~connection() { ::close(fd_); }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    void queue(const vlm::protocol::request &message)
    {
        if (!vlm::protocol::encode_request(message, out_))
            throw std::runtime_error("cannot encode a request");
        ++waiting_;
    }
    // Sends the queued requests and reads their answers; the status of the
    // last one, whose content stays in last_content().
    status exchange()
    {
        for (std::size_t sent = 0; sent < out_.size();) {
            const ssize_t done = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
            if (done <= 0)
                throw std::runtime_error("the node closed the connection");
            sent += static_cast<std::size_t>(done);
        }
        out_.clear();
        status last = status::success;
        for (; waiting_ > 0; --waiting_) {
            vlm::protocol::frame_scan scan;
            while ((scan = vlm::protocol::scan_frame(in_, 1 << 30)).state != vlm::protocol::frame_state::complete) {
                char chunk[65536];
                const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
                if (got <= 0)
                    throw std::runtime_error("the node closed the connection");
                in_.append(chunk, static_cast<std::size_t>(got));
            }
            vlm::protocol::response answer;
            if (!vlm::protocol::decode_response(std::string_view(in_).substr(0, scan.frame_size), answer))
                throw std::runtime_error("a malformed answer");
            last = answer.code;
            if (last != status::success && last != status::not_found)
                throw std::runtime_error("a request failed with status " + std::to_string(static_cast<int>(last)));
            content_.assign(answer.content);
            in_.erase(0, scan.frame_size);
        }
        return last;
    }
    const std::string &last_content() const { return content_; }

private:
    int fd_ = -1;
    std::string out_;
    std::string in_;
    std::string content_;
    std::size_t waiting_ = 0;
};

// Puts count entries named prefix and a number, size bytes each, with expiry.
void put_entries(connection &client, const std::string &prefix, std::size_t count, std::size_t size,
                 std::uint64_t expiry)
{
    const std::string content(size, 'c');
    for (std::size_t i = 0; i < count; ++i) {
        client.queue({operation::update, expiry, prefix + std::to_string(i), content, {}});
        if ((i + 1) % batch == 0 || i + 1 == count)
            client.exchange();
    }
}

std::size_t stored_entries(connection &client)
{
    client.queue({operation::node_status, 0, {}, {}, {}});
    client.exchange();
    const std::string &text = client.last_content();
    const auto at = text.find("\"entries\":");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 10, nullptr, 10);
}

// The node's processor time so far (user and system), in seconds.
double cpu_seconds(int pid)
{
    const std::string stat = vlm::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t after_name = stat.rfind(')');
    std::vector<std::string> fields;
    std::size_t at = after_name + 2;
    while (at < stat.size()) {
        const std::size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end - at));
        at = end == std::string::npos ? stat.size() : end + 1;
    }
    // Fields 14 and 15 of the file; the list starts at field 3.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void memory_cycles(const std::string &threads, int cycles, std::size_t entries, bool by_sweep)
{
    vlm::test::vlmd_server node({"--threads", threads});
    const int pid = node.process().pid();
    std::printf("\n%s, %s workers, %d cycles of %zu entries of 1000 bytes; resident MiB:\n",
                by_sweep ? "dropped by the expiry sweep" : "removed by remove_all from another connection",
                threads.c_str(), cycles, entries);
    std::printf("  %5s %12s %14s\n", "cycle", "after puts", "after removal");
    // One connection removes: the putting connections take every worker in turn.
    connection remover(node.port());
    double first_peak = 0;
    double last = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        {
            connection putter(node.port());
            put_entries(putter, "e", entries, 1000, by_sweep ? seconds_since_epoch() + 2 : 0);
            const double after_puts = mebibytes(vlm::test::resident_bytes(pid));
            first_peak = cycle == 1 ? after_puts : first_peak;
            std::printf("  %5d %12.1f", cycle, after_puts);
        }
        if (by_sweep) {
            while (stored_entries(remover) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            remover.queue({operation::remove_all, 0, {}, {}, {}});
            remover.exchange();
        }
        // The worker that freed the entries may give memory back a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        last = mebibytes(vlm::test::resident_bytes(pid));
        std::printf(" %14.1f\n", last);
    }
    std::printf("  after the cycles: %.1f MiB, %.2f times the first cycle's %.1f MiB after its puts\n", last,
                last / first_peak, first_peak);
}

void sweep_cost(const std::string &threads, std::size_t lasting)
{
    vlm::test::vlmd_server node({"--threads", threads});
    const int pid = node.process().pid();
    {
        connection filler(node.port());
        put_entries(filler, "lasting", lasting, 16, 0);
        // 2100-01-01
        put_entries(filler, "expiring", 2000, 16, 4'102'444'800);
    }
    std::vector<double> status_times;
    for (int i = 0; i < 21; ++i) {
        connection client(node.port());
        const auto start = clock_type::now();
        client.queue({operation::node_status, 0, {}, {}, {}});
        client.exchange();
        status_times.push_back(milliseconds_since(start));
    }
    std::vector<double> first_gets;
    for (int i = 0; i < 21; ++i) {
        const auto start = clock_type::now();
        connection client(node.port());
        client.queue({operation::get, 0, "lasting1", {}, {}});
        client.exchange();
        first_gets.push_back(milliseconds_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double before = cpu_seconds(pid);
    const auto idle_start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idle = (cpu_seconds(pid) - before) / (milliseconds_since(idle_start) / 1000);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("\n%zu entries that never expire and 2000 that expire in 2100, %s workers:\n", lasting,
                threads.c_str());
    std::printf("  node_status: median %.2f ms, slowest %.2f ms (21 calls)\n", median(status_times),
                *std::max_element(status_times.begin(), status_times.end()));
    std::printf("  a new connection's first get: median %.2f ms, slowest %.2f ms (21 connections)\n",
                median(first_gets), *std::max_element(first_gets.begin(), first_gets.end()));
    std::printf("  idle node: %.1f %% of a processor over 5 s\n", 100 * idle);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string threads = "8";
    int cycles = 12;
    std::size_t entries = 100'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--threads")
            threads = argv[i + 1];
        else if (option == "--cycles")
            cycles = std::atoi(argv[i + 1]);
        else if (option == "--entries")
            entries = std::strtoull(argv[i + 1], nullptr, 10);
    }
    try {
        memory_cycles(threads, cycles, entries, false);
        memory_cycles(threads, std::min(cycles, 4), entries, true);
        sweep_cost(threads, 1'000'000);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "node_resources_benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
