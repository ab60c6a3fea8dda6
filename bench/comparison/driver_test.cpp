// Whole runs of bin/vlmbench: every test kind on 1 and on 4 threads against
// each store (in-process, the database node, redis, memcached, the
// Aerospike-protocol test node), and runs against stores that are down.
#include "vlm_test/fake_memcached.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string header = "thread;test description;iterations count;iteration size;mean time;median time;max;min;"
                           "standard deviation;mean bandwidth;error of mean bandwidth\r\n";

// Every kind once, with small counts.
const char *const every_kind = "tests\n"
                               "{\n"
                               "  single_put_multiple_get { size 100\n count 20 }\n"
                               "  multiple_put { size 64\n count 30 }\n"
                               "  multiple_put_remain { size 64\n count 10 }\n"
                               "  multiple_put_get_delete { size 100\n count 20 }\n"
                               "  multiple_put_get_update_delete { size 10\n count 20 }\n"
                               "}\n";

// What each test of every_kind reports: description, iterations, bytes per iteration.
struct expected_row {
    std::string description;
    std::string iterations;
    std::string iteration_size;
};
const expected_row every_kind_rows[] = {
    {"putting 100.0 B once and getting it 20 times", "20", "100"},
    {"putting 30 entries of 64.0 B", "30", "64"},
    {"putting 10 entries of 64.0 B and do not remove them", "10", "64"},
    {"putting 100.0 B once, get it, delete it and do the whole operation 20 times", "20", "200"},
    {"putting 10.0 B once, get it, delete it and do the whole operation 20 times", "20", "40"},
};

using vlm::test::read_file;

std::vector<std::string> split(const std::string &text, const char *separator)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, boost::algorithm::is_any_of(separator));
    return parts;
}

// The report's rows without the header, each split into its fields.
std::vector<std::vector<std::string>> rows_of(const std::string &report)
{
    std::vector<std::vector<std::string>> rows;
    const auto first_row = report.find("\r\n") + 2;
    for (auto at = first_row, end = report.find("\r\n", at); end != std::string::npos;
         at = end + 2, end = report.find("\r\n", at))
        rows.push_back(split(report.substr(at, end - at), ";"));
    EXPECT_THAT(report, EndsWith("\r\n"));
    return rows;
}

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class run_of_vlmbench : public ::testing::Test {
protected:
    vlm::test::process_result vlmbench(const std::string &protocol, const std::string &endpoint, int threads,
                                       const std::string &suite_text = every_kind)
    {
        std::ofstream(suite) << suite_text;
        return vlm::test::run({vlm::test::bin_path("vlmbench"), "--protocol", protocol, "--daemon", endpoint,
                               "--threads", std::to_string(threads), "-f", suite, "-o", report});
    }

    // The lines before the first result.
    std::string opening(const std::string &endpoint, std::size_t tests, int threads) const
    {
        return "loading test file: " + suite + "...\nconnecting to " + endpoint + "\nrunning " + std::to_string(tests) +
               " test(s) in " + (threads == 1 ? std::string("a single") : std::to_string(threads)) + " thread...\n";
    }

    // Checks a completed run of every_kind on the given number of threads.
    void expect_every_result(const vlm::test::process_result &result, const std::string &endpoint, int threads)
    {
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, StartsWith(opening(endpoint, 5, threads)));
        EXPECT_THAT(result.out, Not(HasSubstr("### test in error")));
        EXPECT_EQ(occurrences(result.out, "\ntest "), 5u * threads);
        EXPECT_EQ(occurrences(result.out, "error of mean bandwidth = "), 5u * threads);
        if (threads == 1) {
            EXPECT_EQ(occurrences(result.out, "0%   10   20   30   40   50   60   70   80   90   100%\n"), 5u);
            EXPECT_THAT(result.out, Not(HasSubstr("All done!")));
        } else {
            EXPECT_THAT(result.out, Not(HasSubstr("0%   10")));
            EXPECT_THAT(result.out, MatchesRegex("(.|\n)*\n\nAll done! Total elapsed time: [0-9.e+-]+ ms\n"));
        }

        const std::string text = read_file(report);
        ASSERT_THAT(text, StartsWith(header));
        const auto rows = rows_of(text);
        ASSERT_EQ(rows.size(), 5u * threads);
        // Each thread's results keep the suite's order; threads interleave.
        std::vector<std::size_t> next(static_cast<std::size_t>(threads), 0);
        for (const auto &row : rows) {
            ASSERT_EQ(row.size(), 11u);
            const auto thread = std::stoul(row[0]);
            ASSERT_LT(thread, next.size());
            const auto &expected = every_kind_rows[next[thread]++];
            EXPECT_EQ(row[1], expected.description);
            EXPECT_EQ(row[2], expected.iterations);
            EXPECT_EQ(row[3], expected.iteration_size);
            EXPECT_NE(row[4], "0") << "a completed test has a mean time";
            EXPECT_THAT(result.out,
                        HasSubstr("\ntest " + expected.description + " done on thread #" + row[0] + "\nprocessed "));
        }
        for (auto done : next)
            EXPECT_EQ(done, 5u);
    }

    vlm::test::temp_dir dir;
    const std::string suite = dir.path() + "/suite.info";
    const std::string report = dir.path() + "/report.csv";
};

class every_kind_on_a_store : public run_of_vlmbench, public ::testing::WithParamInterface<std::string> {
protected:
    // The store's server, or none for the in-process store.
    static std::unique_ptr<vlm::test::server> start(const std::string &protocol)
    {
        if (protocol == "vlm")
            return std::make_unique<vlm::test::vlmd_server>();
        if (protocol == "redis")
            return std::make_unique<vlm::test::redis_server>();
        if (protocol == "memcached")
            return std::make_unique<vlm::test::memcached_server>();
        if (protocol == "aerospike")
            return std::make_unique<vlm::test::aerospike_test_node_server>();
        return nullptr;
    }
};

TEST_P(every_kind_on_a_store, on_one_and_on_four_threads)
{
    const auto server = start(GetParam());
    const std::string endpoint = server ? server->endpoint() : "127.0.0.1:2836";
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        expect_every_result(vlmbench(GetParam(), endpoint, threads), endpoint, threads);
    }
}

INSTANTIATE_TEST_SUITE_P(stores, every_kind_on_a_store,
                         ::testing::Values("local", "vlm", "redis", "memcached", "aerospike"),
                         [](const auto &store) { return store.param; });

// The sample suite, with its full counts, against the Aerospike-protocol
// test node: every test completes, on one thread and on four.
TEST_F(run_of_vlmbench, sample_suite_against_the_aerospike_test_node)
{
    vlm::test::aerospike_test_node_server node;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const auto result =
            vlm::test::run({vlm::test::bin_path("vlmbench"), "--protocol", "aerospike", "--daemon", node.endpoint(),
                            "--threads", std::to_string(threads), "-f", VLM_SAMPLE_SUITE, "-o", report});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, Not(HasSubstr("### test in error")));
        const auto rows = rows_of(read_file(report));
        ASSERT_EQ(rows.size(), 5u * threads);
        for (const auto &row : rows)
            EXPECT_NE(row.at(4), "0") << "a completed test has a mean time";
    }
}

TEST_F(run_of_vlmbench, empty_suite)
{
    for (int threads : {1, 3}) {
        const auto result = vlmbench("local", "127.0.0.1:2836", threads, "tests\n{\n}\n");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, StartsWith(opening("127.0.0.1:2836", 0, threads)));
        EXPECT_THAT(result.out.substr(opening("127.0.0.1:2836", 0, threads).size()),
                    MatchesRegex(threads == 1 ? "" : "\nAll done! Total elapsed time: [0-9.e+-]+ ms\n"));
        EXPECT_EQ(read_file(report), header);
    }
}

// 8 threads of 40 tests make 320 results, more than the queue holds at once:
// every one is still reported exactly once.
TEST_F(run_of_vlmbench, more_results_than_the_queue_holds)
{
    std::string many = "tests\n{\n";
    for (int i = 0; i < 40; ++i)
        many += "  multiple_put { size 1\n count " + std::to_string(i) + " }\n";
    many += "}\n";
    const auto result = vlmbench("local", "127.0.0.1:2836", 8, many);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "\ntest putting "), 320u);
    const auto rows = rows_of(read_file(report));
    ASSERT_EQ(rows.size(), 320u);
    std::vector<int> next(8, 0);
    for (const auto &row : rows)
        EXPECT_EQ(row[2], std::to_string(next.at(std::stoul(row[0]))++)) << "each thread in suite order";
}

// A store whose client cannot be made: no result, the report holds its
// header only, and the failure ends the run with status 1, on one thread as
// on several.
TEST_F(run_of_vlmbench, store_that_cannot_be_reached)
{
    const std::string closed = "127.0.0.1:" + std::to_string(vlm::test::free_port());
    struct row {
        const char *protocol;
        const char *error;
    };
    const row rows[] = {
        {"vlm", "cannot connect to remote host"},
        {"redis", "Cannot connect to redis server"},
    };
    for (const auto &r : rows) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(r.protocol) + " on " + std::to_string(threads));
            const auto result = vlmbench(r.protocol, closed, threads);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, opening(closed, 5, threads));
            EXPECT_EQ(result.err, std::string("Error in benchmark: ") + r.error + "\n");
            EXPECT_EQ(read_file(report), header);
        }
    }
}

// libcrypto set up with no provider of RIPEMD-160: the Aerospike client
// cannot be initialised, and the run ends as for any client that cannot be made.
TEST_F(run_of_vlmbench, aerospike_without_its_digest)
{
    const std::string openssl_config = dir.path() + "/openssl.cnf";
    std::ofstream(openssl_config) << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                     "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n";
    std::ofstream(suite) << every_kind;
    const std::string closed = "127.0.0.1:" + std::to_string(vlm::test::free_port());
    const auto result = vlm::test::run(
        {vlm::test::bin_path("vlmbench"), "--protocol", "aerospike", "--daemon", closed, "-f", suite, "-o", report}, {},
        vlm::test::input_mode::dev_null, std::chrono::seconds(120), {"OPENSSL_CONF=" + openssl_config});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, opening(closed, 5, 1));
    EXPECT_EQ(result.err, "Error in benchmark: cannot initialize aerospike cluster\n");
}

// The memcached and Aerospike clients are made without a server: every test
// fails with the client's text, is reported as such, and the run completes.
TEST_F(run_of_vlmbench, memcached_and_aerospike_that_are_down)
{
    const std::string closed = "127.0.0.1:" + std::to_string(vlm::test::free_port());
    struct row {
        const char *protocol;
        const char *failure; // of the first operation of every kind, a put
    };
    const row stores[] = {
        {"memcached", "test failed: "},
        {"aerospike", "could not put the entry"},
    };
    for (const auto &r : stores) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE(std::string(r.protocol) + " on " + std::to_string(threads));
            const auto result = vlmbench(r.protocol, closed, threads);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(occurrences(result.out, "\n ### test in error \n"), 5u * threads);
            EXPECT_EQ(occurrences(result.err, "\ntest failed: "), 5u * threads);
            EXPECT_EQ(occurrences(result.err, r.failure), 5u * threads);
            const auto rows = rows_of(read_file(report));
            ASSERT_EQ(rows.size(), 5u * threads);
            for (const auto &row : rows) {
                ASSERT_EQ(row.size(), 11u);
                EXPECT_THAT(std::vector<std::string>(row.begin() + 4, row.end()),
                            ElementsAreArray({"0", "0", "0", "0", "0", "0", "0"}));
            }
        }
    }
}

// A memcached that sends broken, lying or dripping replies: the test fails
// with a text that says what came back (the server's bytes escaped), within
// the store's time-out of 10 s, and the run ends normally.
TEST_F(run_of_vlmbench, memcached_that_lies)
{
    using namespace std::chrono_literals;
    using replies = vlm::test::fake_memcached::replies;
    struct row {
        replies answers;
        const char *failure;
        std::chrono::milliseconds pace = 0ms;
    };
    const row rows[] = {
        {{"VALUE {key} 0 18446744073709551614\r\nv\r\nEND\r\n"},
         "test failed: invalid response found: a value of 18446744073709551614 bytes announced, more than the 10 "
         "expected\n"},
        {{"VALUE {key} 0 1572864000\r\n" + std::string(1 << 20, 'x')},
         "test failed: invalid response found: a value of 1572864000 bytes announced, more than the 10 expected\n"},
        {{"CLIENT_ERROR bad data chunk\r\n"}, "test failed: malformed data: bad data chunk\n"},
        {{"garbage\x1b[2J\r\n"}, "test failed: invalid response found: unexpected reply to get: \"garbage\\x1b[2J\"\n"},
        {{"", "END\r\n"}, "test failed: invalid response found: unexpected reply to a storage command: \"END\"\n"},
        {{"", "VALUE k 0 1\r\nv\r\nEND\r\n"},
         "test failed: invalid response found: unexpected reply to a storage command: \"VALUE k 0 1\"\n"},
        {{"", "DELETED\r\n"},
         "test failed: invalid response found: unexpected reply to a storage command: \"DELETED\"\n"},
        {{"", "12\r\n"}, "test failed: invalid response found: unexpected reply to a storage command: \"12\"\n"},
        {{"VALUE {key} 0 10\r\n0123456789\r\nEND\r\n"},
         "test failed: timed out: no whole reply from 127.0.0.1:",
         300ms},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.failure);
        vlm::test::fake_memcached server(r.answers, r.pace);
        const auto start = std::chrono::steady_clock::now();
        const auto result = vlmbench("memcached", server.endpoint(), 1,
                                     "tests\n{\n  single_put_multiple_get { size 10\n count 3 }\n}\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(occurrences(result.out, "\n ### test in error \n"), 1u);
        EXPECT_EQ(occurrences(result.err, r.failure), 1u) << result.err;
        EXPECT_EQ(rows_of(read_file(report)).size(), 1u);
    }
}

// Many threads failing at once: each "test failed: " message is one whole
// line of standard error, never mixed with another thread's.
TEST_F(run_of_vlmbench, failures_of_many_threads_are_whole_lines)
{
    const std::string closed = "127.0.0.1:" + std::to_string(vlm::test::free_port());
    std::string suite_text = "tests\n{\n";
    for (int i = 0; i < 20; ++i)
        suite_text += "  multiple_put { size 10\n count 5 }\n";
    suite_text += "}\n";
    const auto result = vlmbench("memcached", closed, 32, suite_text);
    EXPECT_EQ(result.status, 0);
    const std::string line = "test failed: no available servers: " + closed + " (Connection refused)";
    std::size_t failures = 0;
    for (const std::string &each : split(result.err, "\n")) {
        if (each.empty())
            continue;
        EXPECT_EQ(each, line);
        ++failures;
    }
    EXPECT_EQ(failures, 20u * 32);
}

// A redis that stops answering: each client's first command gives up after
// the time-out of 10 s, every test fails with its text, and the run ends.
TEST_F(run_of_vlmbench, redis_that_stops_answering)
{
    vlm::test::redis_server server;
    ASSERT_EQ(kill(server.process().pid(), SIGSTOP), 0);
    const auto result = vlmbench("redis", server.endpoint(), 2);
    kill(server.process().pid(), SIGCONT);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(occurrences(result.out, "\n ### test in error \n"), 10u);
    // Every kind begins with a put. (The two workers' lines may interleave.)
    EXPECT_EQ(occurrences(result.err, "could not put entry"), 10u);
    EXPECT_EQ(rows_of(read_file(report)).size(), 10u);
}

// With 4 GiB thread stacks and room for about two of them, the output thread
// and the first worker start and the second worker cannot: the first
// worker's results are still reported, then the failure, with status 1.
TEST_F(run_of_vlmbench, worker_that_cannot_be_started)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    std::ofstream(suite) << every_kind;
    const auto result = vlm::test::run({"/bin/sh", "-c", "ulimit -s 4194304 && ulimit -v 10485760 && exec \"$@\"",
                                        "vlmbench", vlm::test::bin_path("vlmbench"), "--protocol", "local", "--threads",
                                        "4", "-f", suite, "-o", report});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error in benchmark: Resource temporarily unavailable\n");
    EXPECT_EQ(occurrences(result.out, "done on thread #0\n"), 5u);
    EXPECT_EQ(occurrences(result.out, "\ntest "), 5u);
    EXPECT_THAT(result.out, Not(HasSubstr("All done!")));
    EXPECT_EQ(rows_of(read_file(report)).size(), 5u);
}

// With standard output closed or full the results are lost: the run says so
// and fails. A closed standard output must not become the report file, which
// would then receive the console text.
TEST_F(run_of_vlmbench, results_that_cannot_be_written)
{
    std::ofstream(suite) << every_kind;
    struct redirection_case {
        const char *redirection;
        const char *reason;
    };
    for (const auto &[redirection, reason] :
         {redirection_case{">&-", "Bad file descriptor"}, redirection_case{"> /dev/full", "No space left on device"}}) {
        for (const char *threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(redirection) + " on " + threads);
            const auto result = vlm::test::run({"/bin/sh", "-c", "exec \"$@\" "s + redirection, "vlmbench",
                                                vlm::test::bin_path("vlmbench"), "--protocol", "local", "--threads",
                                                threads, "-f", suite, "-o", report});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "Error in benchmark: cannot write to standard output: "s + reason + "\n");
            const std::string text = read_file(report);
            EXPECT_THAT(text, StartsWith(header));
            EXPECT_EQ(rows_of(text).size(), std::stoul(threads) * 5);
        }
    }
}

// A report that cannot be written: every result still reaches the console,
// then the run names the report and the reason, and fails. A file size limit
// of 0 lets the report path pass the check at the start (its probe file is
// empty) and makes the report's write fail, whether or not SIGXFSZ was
// ignored by whoever started the run.
TEST_F(run_of_vlmbench, report_that_cannot_be_written)
{
    std::ofstream(suite) << every_kind;
    for (const std::string limit : {"ulimit -f 0; trap '' XFSZ; ", "ulimit -f 0; "})
        for (const char *threads : {"1", "2"}) {
            SCOPED_TRACE(limit + threads);
            const auto result =
                vlm::test::run({"/bin/sh", "-c", limit + "exec \"$@\"", "vlmbench", vlm::test::bin_path("vlmbench"),
                                "--protocol", "local", "--threads", threads, "-f", suite, "-o", report});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      "Error in benchmark: cannot write the report to \"" + report + "\": File too large\n");
            EXPECT_EQ(occurrences(result.out, "error of mean bandwidth = "), 5 * std::stoul(threads));
            if (std::string(threads) != "1") {
                EXPECT_THAT(result.out, MatchesRegex("(.|\n)*\n\nAll done! Total elapsed time: [0-9.e+-]+ ms\n"));
            }
        }
}

// A suite that can be read only once: from a pipe on standard input, from a
// pipe named by /dev/fd (a shell's process substitution) and from a FIFO,
// also when the suite includes it.
TEST_F(run_of_vlmbench, suite_that_can_be_read_once)
{
    std::ofstream(suite) << "tests\n{\n  multiple_put { size 4\n count 3 }\n}\n";
    struct row {
        const char *how;
        const char *script; // $0 is vlmbench, $1 the suite, $2 the report, $3 a path for a FIFO
    };
    const row rows[] = {
        {"a pipe on standard input", "cat \"$1\" | exec \"$0\" --protocol local -f /dev/stdin -o \"$2\""},
        {"/dev/fd", "exec \"$0\" --protocol local -f <(cat \"$1\") -o \"$2\""},
        {"FIFO", "mkfifo \"$3\" && { cat \"$1\" > \"$3\" & } && exec \"$0\" --protocol local -f \"$3\" -o \"$2\""},
        {"an included FIFO", "mkfifo \"$3\" && { cat \"$1\" > \"$3\" & } && "
                             "exec \"$0\" --protocol local -f <(printf '#include \"%s\"\\n' \"$3\") -o \"$2\""},
        {"/dev/stdin included, a pipe",
         "cat \"$1\" | exec \"$0\" --protocol local -f <(echo '#include \"/dev/stdin\"') -o \"$2\""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        const std::string fifo = dir.path() + "/" + r.how + ".fifo";
        const auto result =
            vlm::test::run({"/bin/bash", "-c", r.script, vlm::test::bin_path("vlmbench"), suite, report, fifo}, {},
                           vlm::test::input_mode::dev_null, std::chrono::seconds(60));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(occurrences(result.out, "\ntest putting 3 entries of 4.0 B done on thread #0\n"), 1u) << result.out;
        EXPECT_EQ(rows_of(read_file(report)).size(), 1u);
    }
}

// Includes that the reader would follow into a crash (a tree too deep to
// free) or for ever (a file that includes itself twice, files that each
// include the next twice) end the run at once.
TEST_F(run_of_vlmbench, suite_includes_refused)
{
    std::string deep = "tests\n{\n";
    for (int i = 1; i < 1000000; ++i)
        deep += "a {\n";
    deep += std::string(1000000, '}');
    std::ofstream(dir.path() + "/x\"y") << deep;
    std::ofstream(dir.path() + "/deep") << deep;
    for (int i = 1; i <= 100; ++i)
        std::ofstream(dir.path() + "/" + std::to_string(i)) << "#include \"" + std::to_string(i + 1) + "\"\n";
    std::ofstream(dir.path() + "/101") << "#include \"deep\"\n";
    // Read 2^100 times by the reader: each file includes the next twice.
    for (int i = 1; i <= 100; ++i)
        std::ofstream(dir.path() + "/twice" + std::to_string(i))
            << "#include \"twice" + std::to_string(i + 1) + "\"\n#include \"twice" + std::to_string(i + 1) + "\"\n";
    std::ofstream(dir.path() + "/twice101") << "; " + std::string(1536 * 1024, 'x');
    struct row {
        std::string suite;
        std::string error;
    };
    const row rows[] = {
        {"#include \"x\\\"y\"\n", "x\"y(102): nested deeper than 100 levels"},
        {"#include \"1\"\n", "101(1): include depth too large, probably recursive include"},
        {"#include \"2\"\n", "deep(102): nested deeper than 100 levels"}, // 101 includes, as many as the reader follows
        {"#include \"suite.info\"\n#include \"suite.info\"\n",
         "suite.info(1): include depth too large, probably recursive include"},
        {"#include \"twice1\"\n", "twice101(1): includes expand to more than 4194304 bytes"},
    };
    for (const auto &r : rows) {
        std::ofstream(suite) << r.suite;
        const auto result =
            vlm::test::run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --protocol local -f suite.info -o \"$2\"",
                            dir.path(), vlm::test::bin_path("vlmbench"), report},
                           {}, vlm::test::input_mode::dev_null, std::chrono::seconds(60));
        EXPECT_EQ(result.status, 1) << r.suite;
        EXPECT_EQ(result.out, "loading test file: suite.info...\n");
        EXPECT_EQ(result.err, "Error in benchmark: " + r.error + "\n");
        EXPECT_FALSE(boost::filesystem::exists(report)) << "no report without a suite";
    }
}

// Each included file holds a descriptor until the suite is read: past the
// process's limit, the include that cannot be opened says why.
TEST_F(run_of_vlmbench, suite_includes_past_the_descriptor_limit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour sanitizer probes memory for its type checks through a pipe, which a "
                    "process out of descriptors cannot open: it reports a fault that is not there and ends the run";
#endif
    std::string text = "tests {\n";
    for (int i = 1; i <= 100; ++i) {
        std::ofstream(dir.path() + "/" + std::to_string(i)) << "multiple_put { count 1\n size 1 }\n";
        text += "#include \"" + std::to_string(i) + "\"\n";
    }
    std::ofstream(suite) << text + "}\n";
    const auto result = vlm::test::run(
        {"/bin/sh", "-c", "ulimit -n 64 && cd \"$0\" && exec \"$1\" --protocol local -f suite.info -o \"$2\"",
         dir.path(), vlm::test::bin_path("vlmbench"), report},
        {}, vlm::test::input_mode::dev_null, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "loading test file: suite.info...\n");
    EXPECT_THAT(result.err, MatchesRegex("Error in benchmark: suite\\.info\\([0-9]+\\): "
                                         "cannot open include file [0-9]+: Too many open files\n"));
    EXPECT_FALSE(boost::filesystem::exists(report));
}

// A suite that never ends, /dev/zero or a pipe, is refused past 64 MiB rather
// than read until memory runs out (an address-space limit shows it where the
// sanitizer, which reserves far more, is not there).
TEST_F(run_of_vlmbench, suite_that_never_ends)
{
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 2000000 && ";
#endif
    struct row {
        const char *how;
        std::string script; // $0 is vlmbench, $1 the report
        std::string error;
    };
    const row rows[] = {
        {"/dev/zero", "exec \"$0\" --protocol local -f /dev/zero -o \"$1\"",
         "Error in benchmark: /dev/zero: larger than 67108864 bytes\n"},
        {"a pipe", "yes 2>/dev/null | exec \"$0\" --protocol local -f /dev/stdin -o \"$1\"",
         "Error in benchmark: /dev/stdin: larger than 67108864 bytes\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.how);
        const auto result =
            vlm::test::run({"/bin/bash", "-c", limit + r.script, vlm::test::bin_path("vlmbench"), report}, {},
                           vlm::test::input_mode::dev_null, std::chrono::seconds(60));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, r.error);
        EXPECT_FALSE(boost::filesystem::exists(report)) << "no report without a suite";
    }
}

TEST_F(run_of_vlmbench, suite_errors)
{
    struct row {
        const char *suite;
        const char *error;
    };
    const row rows[] = {
        {"tests\n{\n  multiple_put { size 1\n count 1 }\n  Multiple_put { size 1\n count 1 }\n}\n",
         "unknown test type"},
        {"tests\n{\n  multiple_put { size 1 }\n}\n", "No such node (count)"},
        {"other\n", "No such node (tests)"},
    };
    for (const auto &r : rows) {
        const auto result = vlmbench("local", "127.0.0.1:2836", 1, r.suite);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "loading test file: " + suite + "...\n");
        EXPECT_EQ(result.err, std::string("Error in benchmark: ") + r.error + "\n");
        EXPECT_FALSE(boost::filesystem::exists(report)) << "no report without a suite";
    }
}

} // namespace
