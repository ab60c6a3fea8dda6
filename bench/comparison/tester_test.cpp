// The five test kinds against a store that records its calls, and the tester
// against real clients.
#include "comparison/local_client.hpp"
#include "comparison/tester.hpp"
#include "utilities/keys_and_values.hpp"

#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An in-process store that notes each call as "<operation> <key number>"
// (the last field of the key) and can hand back other bytes than it keeps.
class recording_store : public bench::client {
public:
    // Each of the four overrides notes the call before it reaches the in-process store, so a call
    // that throws is still recorded in calls and keys.
    void put(const std::string &key, const std::string &value) override
    {
        note("put", key);
        store.put(key, value);
    }
    void update(const std::string &key, const std::string &value) override
    {
        note("update", key);
        store.update(key, value);
    }
    void remove(const std::string &key) override
    {
        note("remove", key);
        store.remove(key);
    }
    // The kind's expected size is recorded before the read, so the test can check that every get
    // is told the configured size.
    void get(const std::string &key, std::string &value, std::uint64_t expected_size) override
    {
        note("get", key);
        expected_sizes.push_back(expected_size);
        store.get(key, value, expected_size);
        // With corrupt set, the last byte of the value read back has its low bit flipped, so it no
        // longer matches what was put. An empty value is left as it is, so it still matches.
        if (corrupt && !value.empty())
            value.back() ^= 1;
    }

    // One "<operation> <key number>" entry per call, in call order. When a key has no '/', rfind
    // gives npos, npos + 1 wraps to 0, and the whole key is noted.
    std::vector<std::string> calls;
    // Full keys in call order, so a test can read entries straight from store afterwards.
    std::vector<std::string> keys;
    std::vector<std::uint64_t> expected_sizes;
    bool corrupt = false;
    // Holds the data. Reading it directly, as the tests below do, leaves calls and keys unchanged.
    bench::local_client store;

private:
    void note(const char *operation, const std::string &key)
    {
        calls.push_back(std::string(operation) + " " + key.substr(key.rfind('/') + 1));
        keys.push_back(key);
    }
};

// Calls the kind directly, without a tester, with thread 0 and no progress display. An exception
// from the kind therefore reaches the caller instead of being reported.
template <typename Kind>
bench::sampler run(const Kind &kind, recording_store &store)
{
    bench::sampler result(kind.describe(), 0);
    kind(&store, nullptr, result);
    return result;
}

// Sizes are shown in B or KiB with one decimal, for example 1536 as 1.5 KiB. The last two kinds
// produce the same text.
TEST(test_kinds, descriptions)
{
    EXPECT_EQ((bench::single_put_multiple_get{1024, 1000}.describe()),
              "putting 1.0 KiB once and getting it 1000 times");
    EXPECT_EQ((bench::multiple_put{1024, 1000}.describe()), "putting 1000 entries of 1.0 KiB");
    EXPECT_EQ((bench::multiple_put_remain{1536, 18446744073709551615ull}.describe()),
              "putting 18446744073709551615 entries of 1.5 KiB and do not remove them");
    EXPECT_EQ((bench::multiple_put_get_delete{0, 3}.describe()),
              "putting 0.0 B once, get it, delete it and do the whole operation 3 times");
    EXPECT_EQ((bench::multiple_put_get_update_delete{0, 3}.describe()),
              "putting 0.0 B once, get it, delete it and do the whole operation 3 times");
}

// size 3, count 2: which calls each kind makes, with which key numbers, and
// how many samples and bytes it records.
TEST(test_kinds, calls_samples_and_bytes)
{
    // Bytes count only the values put, got or updated, never removes. For example,
    // put-get-update-delete with size 3 does four 3-byte operations in each of 2 iterations: 4 × 3
    // × 2 = 24.
    struct row {
        bench::test test;
        std::vector<std::string> calls;
        std::uint64_t bytes;
    };
    const row rows[] = {
        {bench::single_put_multiple_get{3, 2}, {"put 5", "get 5", "get 5", "remove 5"}, 6},
        {bench::multiple_put{3, 2}, {"put 5", "put 6", "remove 5", "remove 6"}, 6},
        {bench::multiple_put_remain{3, 2}, {"put 0", "put 1"}, 6},
        {bench::multiple_put_get_delete{3, 2}, {"put 5", "get 5", "remove 5", "put 6", "get 6", "remove 6"}, 12},
        {bench::multiple_put_get_update_delete{3, 2},
         {"put 5", "get 5", "update 5", "get 5", "remove 5", "put 6", "get 6", "update 6", "get 6", "remove 6"},
         24},
    };
    for (const auto &r : rows) {
        recording_store store;
        const bench::sampler result = boost::apply_visitor([&](const auto &kind) { return run(kind, store); }, r.test);
        EXPECT_THAT(store.calls, ElementsAreArray(r.calls)) << result.description;
        EXPECT_EQ(result.count(), 2u) << result.description;
        EXPECT_EQ(result.bytes, r.bytes) << result.description;
        // Every get receives the test's size, 3, as its expected size.
        for (auto expected : store.expected_sizes)
            EXPECT_EQ(expected, 3u) << result.description;
    }
}

TEST(test_kinds, values_written_and_left_in_the_store)
{
    recording_store store;
    // Three entries of ten bytes each; because this kind never removes, they can still be read
    // afterwards.
    run(bench::multiple_put_remain{10, 3}, store);
    ASSERT_EQ(store.keys.size(), 3u);
    for (const auto &key : store.keys) {
        std::string value;
        store.store.get(key, value, 0);
        EXPECT_EQ(value, "Yi5Zh95nNt");
    }

    run(bench::multiple_put{10, 50}, store);
    // Entries 3 to 52 of keys are the 50 puts of multiple_put, which follow the three left by the
    // previous run. The removes come after them.
    const std::vector<std::string> puts(store.keys.begin() + 3, store.keys.begin() + 53);
    EXPECT_TRUE(std::is_sorted(puts.begin(), puts.end())) << "puts go in ascending key order";
    std::string gone;
    // multiple_put removes what it put, so reading its first key from the local store throws.
    EXPECT_THROW(store.store.get(puts.front(), gone, 0), std::runtime_error);
}

TEST(test_kinds, no_iterations)
{
    struct row {
        bench::test test;
        std::vector<std::string> calls;
    };
    // With count 0, only single_put_multiple_get touches the store, with one put and one remove
    // around its empty loop. No kind records a sample or a byte.
    const row rows[] = {
        {bench::single_put_multiple_get{3, 0}, {"put 3", "remove 3"}},
        {bench::multiple_put{3, 0}, {}},
        {bench::multiple_put_remain{3, 0}, {}},
        {bench::multiple_put_get_delete{3, 0}, {}},
        {bench::multiple_put_get_update_delete{3, 0}, {}},
    };
    for (const auto &r : rows) {
        recording_store store;
        const bench::sampler result = boost::apply_visitor([&](const auto &kind) { return run(kind, store); }, r.test);
        EXPECT_THAT(store.calls, ElementsAreArray(r.calls)) << result.description;
        EXPECT_EQ(result.count(), 0u) << result.description;
        EXPECT_EQ(result.bytes, 0u) << result.description;
    }
}

TEST(test_kinds, empty_values)
{
    // With size 0, every kind still records its four samples, but no bytes.
    const bench::test tests[] = {bench::single_put_multiple_get{0, 4}, bench::multiple_put{0, 4},
                                 bench::multiple_put_remain{0, 4}, bench::multiple_put_get_delete{0, 4},
                                 bench::multiple_put_get_update_delete{0, 4}};
    for (const auto &t : tests) {
        recording_store store;
        const bench::sampler result = boost::apply_visitor([&](const auto &kind) { return run(kind, store); }, t);
        EXPECT_EQ(result.count(), 4u) << result.description;
        EXPECT_EQ(result.bytes, 0u) << result.description;
    }
}

// The check follows the timed span: the failing iteration is counted, and
// only the kind that removes after its loop leaves its entry behind.
TEST(test_kinds, other_bytes_read_back)
{
    struct row {
        bench::test test;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {bench::single_put_multiple_get{8, 3}, {"put b", "get b"}},
        {bench::multiple_put_get_delete{8, 3}, {"put b", "get b", "remove b"}},
        {bench::multiple_put_get_update_delete{8, 3}, {"put b", "get b", "update b", "get b", "remove b"}},
    };
    for (const auto &r : rows) {
        recording_store store;
        // Every get now returns different bytes, so the first check fails inside the first
        // iteration.
        store.corrupt = true;
        // Declared outside the try, so the samples recorded before the throw can be checked
        // afterwards.
        bench::sampler result("", 0);
        try {
            boost::apply_visitor([&](const auto &kind) { kind(&store, nullptr, result); }, r.test);
            ADD_FAILURE() << r.test.which();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "content does not match");
        }
        EXPECT_THAT(store.calls, ElementsAreArray(r.calls)) << r.test.which();
        // Exactly one sample, from the timed span that ended before the failed check.
        EXPECT_EQ(result.count(), 1u) << r.test.which();
    }
}

// Loopback on port 1 unless a port is given. The local protocol ignores the address.
bench::config settings(bench::protocol_type protocol, int threads, int port = 1)
{
    bench::config c;
    c.protocol = protocol;
    c.threads = threads;
    c.daemon = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    return c;
}

TEST(tester, one_thread_draws_a_progress_display)
{
    bench::tester run(settings(bench::protocol_type::local, 1), 0);
    ::testing::internal::CaptureStdout();
    const bench::sampler result = run(bench::test(bench::multiple_put_get_update_delete{16, 10}));
    // Only the display's scale and its stars reach standard output, each on its own line after the
    // leading line break.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n0%   10   20   30   40   50   60   70   80   90   100%\n"
                                                        "|----|----|----|----|----|----|----|----|----|----|\n"
                                                        "***************************************************\n");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.thread, 0);
    EXPECT_EQ(result.count(), 10u);
    // 10 iterations × 4 operations that carry bytes × 16 bytes = 640.
    EXPECT_EQ(result.bytes, 640u);
    EXPECT_EQ(result.description, "putting 16.0 B once, get it, delete it and do the whole operation 10 times");
}

TEST(tester, several_threads_draw_nothing)
{
    // Two threads means no display. The thread index given to the constructor ends up in the
    // sampler.
    bench::tester run(settings(bench::protocol_type::local, 2), 1);
    ::testing::internal::CaptureStdout();
    const bench::sampler result = run(bench::test(bench::single_put_multiple_get{16, 10}));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.thread, 1);
    EXPECT_EQ(result.count(), 10u);
}

TEST(tester, failed_test_is_reported_and_returned)
{
    // The memcached client is made without a server; every operation fails.
    bench::tester run(settings(bench::protocol_type::memcached, 2, vlm::test::free_port()), 0);
    ::testing::internal::CaptureStderr();
    const bench::sampler result = run(bench::test(bench::multiple_put{16, 10}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The report starts on a fresh line and ends with a line break.
    EXPECT_THAT(err, StartsWith("\ntest failed: "));
    EXPECT_EQ(err.back(), '\n');
    EXPECT_FALSE(result.ok);
    // No sample is recorded, because the first put throws before any sample is taken.
    EXPECT_EQ(result.count(), 0u);

    // The same tester goes on with the next test.
    ::testing::internal::CaptureStderr();
    // A failure leaves the tester usable: its next test is run against the same client and
    // reported in the same way.
    EXPECT_FALSE(run(bench::test(bench::multiple_put_remain{16, 1})).ok);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("\ntest failed: "));
}

TEST(tester, client_that_cannot_be_made)
{
    struct row {
        bench::protocol_type protocol;
        const char *error;
    };
    const row rows[] = {
        {bench::protocol_type::vlm, "cannot connect to remote host"},
        {bench::protocol_type::redis, "Cannot connect to redis server"},
        {static_cast<bench::protocol_type>(5), "unknown test protocol"},
    };
    // No server listens on this port, so protocols that connect in the constructor fail there.
    const int closed = vlm::test::free_port();
    for (const auto &r : rows) {
        try {
            // The constructor throws, so no tester exists and ADD_FAILURE is reached only if
            // construction succeeds.
            bench::tester run(settings(r.protocol, 1, closed), 0);
            ADD_FAILURE() << r.error;
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

} // namespace
