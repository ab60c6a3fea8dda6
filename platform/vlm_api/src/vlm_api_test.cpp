// The client library against a real node on a free loopback port.
#include <vlm_api.h>

#include "protocol/codec.hpp"
#include "vlm_test/delaying_proxy.hpp"
#include "vlm_test/fake_node.hpp"
#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;
using vlm::test::fake_node;
using vlm::test::vlmd_server;

// A handle closed when the object dies.
class handle {
public:
    // Opens a handle that is not yet connected. A failure counts against the test without stopping
    // it, and h_ then stays null.
    handle() { EXPECT_EQ(vlm_open(&h_, 0), vlm_error_success); }
    // Delegates to the default constructor so that the option and the connect act on a handle
    // already opened. The time-out is set before connecting because the library takes the
    // connect's deadline from the handle's time-out.
    explicit handle(int port, int timeout_ms = 10000) : handle()
    {
        EXPECT_EQ(vlm_set_option(h_, vlm_option_timeout, timeout_ms), vlm_error_success);
        EXPECT_EQ(vlm_connect(h_, "127.0.0.1", static_cast<uint16_t>(port)), vlm_error_success);
    }
    // vlm_close deletes the handle, and deleting a null handle does nothing, so a failed open
    // still destroys cleanly.
    ~handle() { vlm_close(h_); }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    // The implicit conversion lets a handle object go straight into every C entry point.
    operator vlm_connection_t() const { return h_; }

private:
    vlm_connection_t h_ = nullptr;
};

// Returns 256 bytes, holding the values 0 to 255 in order, zero among them, so that a content
// treated as text would lose bytes.
std::string every_byte_value()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Adds seconds to the current calendar time, so a negative count gives a moment in the past; the
// API takes absolute seconds since the epoch.
uint64_t seconds_from_now(int64_t seconds) { return static_cast<uint64_t>(std::time(nullptr) + seconds); }

// The content of alias through vlm_get_buffer, giving the buffer back;
// the error code when there is none.
struct fetched {
    vlm_error_t code;
    std::string content;
};

// Both outputs start as sentinels, a non-null pointer and a non-zero size, so the checks below can
// show that vlm_get_buffer overwrites them on every outcome, failure included.
fetched fetch(vlm_connection_t h, const char *alias)
{
    const void *content = reinterpret_cast<const void *>(1);
    size_t size = 99;
    const vlm_error_t code = vlm_get_buffer(h, alias, &content, &size);
    fetched result{code, {}};
    if (code == vlm_error_success) {
        // On success a null pointer comes with size 0, and a non-null one with a size above 0.
        EXPECT_EQ(content == nullptr, size == 0) << "a null pointer goes with size 0 and only with it";
        result.content.assign(static_cast<const char *>(content), size);
        // The buffer is a malloc block, either taken over from the socket or copied out by the
        // library, so vlm_free_buffer releases it with free.
        vlm_free_buffer(h, content);
    } else {
        // On failure the outputs keep the null and 0 that call_for_content writes before it sends
        // the request.
        EXPECT_EQ(content, nullptr);
        EXPECT_EQ(size, 0u);
    }
    return result;
}

// Passes the string's own size, so embedded zero bytes are stored as well.
vlm_error_t put(vlm_connection_t h, const char *alias, const std::string &content, uint64_t expiry = 0)
{
    return vlm_put(h, alias, content.data(), content.size(), expiry);
}

// Members are initialised in declaration order, so the node is running before h connects to
// node.port(). Each test gets a fresh node and a handle with the default 10 s time-out.
class api : public ::testing::Test {
protected:
    vlmd_server node;
    handle h{node.port()};
};

TEST_F(api, contents_keep_every_byte_value)
{
    // The ""s literal keeps its two zero bytes, so the content is 256 + 2 + 256 = 514 bytes.
    const std::string content = every_byte_value() + "\0\0"s + every_byte_value();
    ASSERT_EQ(put(h, "bytes", content), vlm_error_success);
    EXPECT_EQ(fetch(h, "bytes").content, content);

    // A buffer of exactly the content's size, filled with 'x', shows any byte that the copy
    // misses.
    std::string buffer(content.size(), 'x');
    size_t size = buffer.size();
    ASSERT_EQ(vlm_get(h, "bytes", buffer.data(), &size), vlm_error_success);
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(buffer, content);
}

TEST_F(api, put_refuses_an_existing_alias_and_update_replaces)
{
    ASSERT_EQ(put(h, "a", "one"), vlm_error_success);
    EXPECT_EQ(put(h, "a", "two"), vlm_error_already_exists);
    EXPECT_EQ(fetch(h, "a").content, "one");
    EXPECT_EQ(vlm_update(h, "a", "two", 3, 0), vlm_error_success);
    EXPECT_EQ(fetch(h, "a").content, "two");
    // An update of a missing alias creates the entry, where a put of an existing one fails.
    EXPECT_EQ(vlm_update(h, "fresh", "new", 3, 0), vlm_error_success);
    EXPECT_EQ(fetch(h, "fresh").content, "new");
}

TEST_F(api, get_into_a_buffer_reports_the_size_it_needs)
{
    ASSERT_EQ(put(h, "a", "12345"), vlm_error_success);
    // Seven dashes and a terminator; size 4 is one byte short of the 5-byte content.
    char buffer[8] = "-------";
    size_t size = 4;
    // vlm_get stores the needed size in *size before it checks the fit, so the caller learns 5
    // even though nothing is copied.
    EXPECT_EQ(vlm_get(h, "a", buffer, &size), vlm_error_buffer_too_small);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buffer, "-------") << "nothing is written into a buffer too small";
    size = 5;
    EXPECT_EQ(vlm_get(h, "a", buffer, &size), vlm_error_success);
    EXPECT_EQ(std::string(buffer, 5), "12345");

    // A null pointer with size 0 passes valid_content, both for storing and for receiving an empty
    // content.
    ASSERT_EQ(vlm_put(h, "empty", nullptr, 0, 0), vlm_error_success);
    size = 0;
    EXPECT_EQ(vlm_get(h, "empty", nullptr, &size), vlm_error_success);
    EXPECT_EQ(size, 0u);
}

TEST_F(api, empty_content_comes_back_as_null_and_zero)
{
    ASSERT_EQ(put(h, "empty", ""), vlm_error_success);
    const void *content = reinterpret_cast<const void *>(1);
    size_t size = 7;
    // Called directly rather than through fetch, to check the exact pointer and size that an empty
    // content gives back.
    ASSERT_EQ(vlm_get_buffer(h, "empty", &content, &size), vlm_error_success);
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(size, 0u);
    // Releasing the null buffer is free(nullptr), which does nothing.
    vlm_free_buffer(h, content);
}

TEST_F(api, a_missing_alias_is_not_found_for_every_call)
{
    const void *previous = nullptr;
    size_t previous_size = 0;
    uint64_t expiry = 0;
    char buffer[4];
    size_t size = sizeof buffer;
    EXPECT_EQ(fetch(h, "missing").code, vlm_error_not_found);
    EXPECT_EQ(vlm_get(h, "missing", buffer, &size), vlm_error_not_found);
    EXPECT_EQ(vlm_remove(h, "missing"), vlm_error_not_found);
    EXPECT_EQ(vlm_remove_if(h, "missing", "x", 1), vlm_error_not_found);
    // An empty comparand is given as "" with size 0.
    EXPECT_EQ(vlm_compare_and_swap(h, "missing", "n", 1, "", 0, 0, &previous, &previous_size), vlm_error_not_found);
    EXPECT_EQ(vlm_expires_at(h, "missing", 0), vlm_error_not_found);
    EXPECT_EQ(vlm_expires_from_now(h, "missing", 10), vlm_error_not_found);
    EXPECT_EQ(vlm_get_expiry_time(h, "missing", &expiry), vlm_error_not_found);
}

TEST_F(api, get_buffer_update_returns_the_previous_content_and_creates_a_missing_entry)
{
    // A sentinel pointer. When the entry is missing it must come back null, because there is no
    // previous content.
    const void *previous = reinterpret_cast<const void *>(1);
    size_t size = 5;
    // The first call creates the entry and reports no previous content: null and 0.
    ASSERT_EQ(vlm_get_buffer_update(h, "a", "first", 5, 0, &previous, &size), vlm_error_success);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(vlm_get_buffer_update(h, "a", "second", 6, 0, &previous, &size), vlm_error_success);
    EXPECT_EQ(std::string(static_cast<const char *>(previous), size), "first");
    vlm_free_buffer(h, previous);
    EXPECT_EQ(fetch(h, "a").content, "second");
}

TEST_F(api, compare_and_swap_swaps_on_a_match_only)
{
    // "old\0"s is four bytes long, so a three-byte comparand "old" differs from it in length.
    ASSERT_EQ(put(h, "a", "old\0"s), vlm_error_success);
    const void *previous = reinterpret_cast<const void *>(1);
    size_t size = 9;
    // A mismatch leaves the previous-content outputs at the null and 0 written before the call.
    EXPECT_EQ(vlm_compare_and_swap(h, "a", "new", 3, "old", 3, 0, &previous, &size), vlm_error_no_match);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fetch(h, "a").content, "old\0"s);

    // The literal "old\0" with size 4 covers the explicit zero byte and leaves out the implicit
    // terminator, so it matches the stored four bytes.
    ASSERT_EQ(vlm_compare_and_swap(h, "a", "new", 3, "old\0", 4, 0, &previous, &size), vlm_error_success);
    EXPECT_EQ(std::string(static_cast<const char *>(previous), size), "old\0"s);
    vlm_free_buffer(h, previous);
    EXPECT_EQ(fetch(h, "a").content, "new");

    ASSERT_EQ(put(h, "empty", ""), vlm_error_success);
    // A null comparand with size 0 is an empty one, and it matches the empty content.
    ASSERT_EQ(vlm_compare_and_swap(h, "empty", "full", 4, nullptr, 0, 0, &previous, &size), vlm_error_success);
    // The previous content was empty, so it comes back as a null pointer.
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(fetch(h, "empty").content, "full");
}

TEST_F(api, remove_if_removes_on_a_match_only)
{
    ASSERT_EQ(put(h, "a", "keep"), vlm_error_success);
    // "kee" is a prefix of "keep" but not equal to it, and only an equal comparand removes the
    // entry.
    EXPECT_EQ(vlm_remove_if(h, "a", "kee", 3), vlm_error_no_match);
    EXPECT_EQ(fetch(h, "a").content, "keep");
    EXPECT_EQ(vlm_remove_if(h, "a", "keep", 4), vlm_error_success);
    EXPECT_EQ(fetch(h, "a").code, vlm_error_not_found);
    ASSERT_EQ(put(h, "b", "x"), vlm_error_success);
    EXPECT_EQ(vlm_remove(h, "b"), vlm_error_success);
    EXPECT_EQ(vlm_remove(h, "b"), vlm_error_not_found);
}

TEST_F(api, prefix_get_lists_in_ascending_byte_order_and_remove_all_empties)
{
    // "users" lacks the colon and "item:1" has another start, so both fall outside the prefix.
    // "\xc3\xa9" consists of two bytes above 0x7f, which sort after 'b' in unsigned byte order.
    for (const char *alias : {"user:\xc3\xa9", "user:b", "user:a", "user:", "users", "item:1"})
        ASSERT_EQ(put(h, alias, "x"), vlm_error_success);
    const char **aliases = nullptr;
    size_t count = 0;
    ASSERT_EQ(vlm_prefix_get(h, "user:", &aliases, &count), vlm_error_success);
    ASSERT_EQ(count, 4u);
    EXPECT_STREQ(aliases[0], "user:");
    EXPECT_STREQ(aliases[1], "user:a");
    EXPECT_STREQ(aliases[2], "user:b");
    EXPECT_STREQ(aliases[3], "user:\xc3\xa9");
    vlm_free_results(h, aliases, count);

    // An empty prefix passes valid_text (length 0) and matches all six aliases.
    ASSERT_EQ(vlm_prefix_get(h, "", &aliases, &count), vlm_error_success);
    EXPECT_EQ(count, 6u);
    vlm_free_results(h, aliases, count);

    ASSERT_EQ(vlm_remove_all(h), vlm_error_success);
    // A sentinel pointer. An empty list must come back as null with count 0.
    aliases = reinterpret_cast<const char **>(1);
    ASSERT_EQ(vlm_prefix_get(h, "", &aliases, &count), vlm_error_success);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aliases, nullptr);
    // vlm_free_results only calls free, so a null list is fine.
    vlm_free_results(h, aliases, count);
}

TEST_F(api, expiry_in_the_past_makes_an_entry_absent)
{
    // The expiry lies 10 seconds in the past, so the entry is stored already expired.
    ASSERT_EQ(put(h, "born_expired", "x", seconds_from_now(-10)), vlm_error_success);
    EXPECT_EQ(fetch(h, "born_expired").code, vlm_error_not_found);
    EXPECT_EQ(put(h, "born_expired", "again"), vlm_error_success) << "an expired alias is free again";

    ASSERT_EQ(put(h, "a", "x"), vlm_error_success);
    uint64_t expiry = 99;
    ASSERT_EQ(vlm_get_expiry_time(h, "a", &expiry), vlm_error_success);
    // An expiry of 0 means the entry never expires.
    EXPECT_EQ(expiry, 0u) << "never expires";
    const uint64_t later = seconds_from_now(3600);
    ASSERT_EQ(vlm_expires_at(h, "a", later), vlm_error_success);
    ASSERT_EQ(vlm_get_expiry_time(h, "a", &expiry), vlm_error_success);
    EXPECT_EQ(expiry, later);
    // Setting the expiry to 0 clears it again.
    ASSERT_EQ(vlm_expires_at(h, "a", 0), vlm_error_success);
    ASSERT_EQ(vlm_get_expiry_time(h, "a", &expiry), vlm_error_success);
    EXPECT_EQ(expiry, 0u);
    ASSERT_EQ(vlm_expires_at(h, "a", seconds_from_now(-1)), vlm_error_success);
    EXPECT_EQ(fetch(h, "a").code, vlm_error_not_found);
    // An update with a past expiry still succeeds; the entry it writes is absent at once.
    EXPECT_EQ(vlm_update(h, "u", "x", 1, seconds_from_now(-1)), vlm_error_success);
    EXPECT_EQ(fetch(h, "u").code, vlm_error_not_found);
}

TEST_F(api, expires_from_now_ends_an_entry_after_its_seconds)
{
    ASSERT_EQ(put(h, "short", "x"), vlm_error_success);
    ASSERT_EQ(put(h, "long", "x"), vlm_error_success);
    ASSERT_EQ(vlm_expires_from_now(h, "short", 1), vlm_error_success);
    ASSERT_EQ(vlm_expires_from_now(h, "long", 3600), vlm_error_success);
    uint64_t expiry = 0;
    ASSERT_EQ(vlm_get_expiry_time(h, "short", &expiry), vlm_error_success);
    // The window of two seconds covers the rounding to whole seconds and a clock tick between the
    // two calls.
    EXPECT_GE(expiry, seconds_from_now(0));
    EXPECT_LE(expiry, seconds_from_now(2));
    // Expiry counts whole seconds: the entry is gone within two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Polls every 50 ms for up to 3 s rather than sleeping for a fixed time, so the test ends as
    // soon as the entry is gone.
    while (fetch(h, "short").code == vlm_error_success && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fetch(h, "short").code, vlm_error_not_found);
    EXPECT_EQ(fetch(h, "long").code, vlm_error_success);
}

TEST_F(api, contents_of_64_mib_travel_both_ways)
{
    // 64u << 20 is 67108864 zero bytes. Every 4093rd byte is marked with its index divided by
    // 4093, wrapped by the char cast, so a block received at the wrong offset would differ.
    std::string content(64u << 20, '\0');
    for (size_t i = 0; i < content.size(); i += 4093)
        content[i] = static_cast<char>(i / 4093);
    ASSERT_EQ(put(h, "big", content), vlm_error_success);
    // EXPECT_TRUE reports only the mismatch, where EXPECT_EQ would print both 64 MiB strings.
    EXPECT_TRUE(fetch(h, "big").content == content);
}

TEST_F(api, invalid_arguments_are_refused)
{
    // valid_text accepts up to VLM_MAX_ALIAS_LENGTH bytes, so longest is accepted and too_long,
    // one byte more, is refused.
    const std::string longest(VLM_MAX_ALIAS_LENGTH, 'a');
    const std::string too_long(VLM_MAX_ALIAS_LENGTH + 1, 'a');
    EXPECT_EQ(put(h, longest.c_str(), "x"), vlm_error_success);
    const void *content = nullptr;
    size_t size = 0;
    uint64_t expiry = 0;
    const char **aliases = nullptr;
    // Every call runs while the array is initialised, in order and on the same handle, before the
    // loop checks any of the codes.
    const struct {
        const char *name;
        vlm_error_t code;
    } cases[] = {
        {"open without out", vlm_open(nullptr, 0)},
        {"option of null", vlm_set_option(nullptr, vlm_option_timeout, 100)},
        {"unknown option", vlm_set_option(h, 7, 100)},
        {"zero time-out", vlm_set_option(h, vlm_option_timeout, 0)},
        {"negative time-out", vlm_set_option(h, vlm_option_timeout, -5)},
        {"connect null", vlm_connect(nullptr, "127.0.0.1", 1)},
        {"connect null address", vlm_connect(h, nullptr, 1)},
        {"put null handle", put(nullptr, "a", "x")},
        {"put null alias", put(h, nullptr, "x")},
        {"put empty alias", put(h, "", "x")},
        {"put alias too long", put(h, too_long.c_str(), "x")},
        {"put null data with a size", vlm_put(h, "a", nullptr, 3, 0)},
        {"update alias too long", vlm_update(h, too_long.c_str(), "x", 1, 0)},
        {"get null size", vlm_get(h, "a", nullptr, nullptr)},
        {"get_buffer null out", vlm_get_buffer(h, "a", nullptr, &size)},
        {"get_buffer null size", vlm_get_buffer(h, "a", &content, nullptr)},
        {"get_buffer_update empty alias", vlm_get_buffer_update(h, "", "x", 1, 0, &content, &size)},
        {"cas null comparand", vlm_compare_and_swap(h, "a", "x", 1, nullptr, 2, 0, &content, &size)},
        {"remove null handle", vlm_remove(nullptr, "a")},
        {"remove_if null alias", vlm_remove_if(h, nullptr, "x", 1)},
        {"remove_all null handle", vlm_remove_all(nullptr)},
        {"prefix_get null prefix", vlm_prefix_get(h, nullptr, &aliases, &size)},
        {"prefix_get prefix too long", vlm_prefix_get(h, too_long.c_str(), &aliases, &size)},
        {"expires_at empty alias", vlm_expires_at(h, "", 0)},
        {"expires_from_now null handle", vlm_expires_from_now(nullptr, "a", 1)},
        {"get_expiry null out", vlm_get_expiry_time(h, "a", nullptr)},
        {"get_expiry alias too long", vlm_get_expiry_time(h, too_long.c_str(), &expiry)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.code, vlm_error_invalid_argument) << c.name;
    // Invalid arguments are refused before any request is built, so the connection stays usable.
    EXPECT_EQ(fetch(h, longest.c_str()).content, "x") << "the handle still works";
}

TEST(api_handle, calls_before_connecting_are_not_connected)
{
    // A handle opened and never connected: its link state is unconnected.
    handle h;
    const void *content = nullptr;
    size_t size = 0;
    // Options can be set without a connection.
    EXPECT_EQ(vlm_set_option(h, vlm_option_timeout, 60000), vlm_error_success);
    // call() returns not_connected from the link state, before anything is sent.
    EXPECT_EQ(put(h, "a", "x"), vlm_error_not_connected);
    EXPECT_EQ(vlm_get_buffer(h, "a", &content, &size), vlm_error_not_connected);
    EXPECT_EQ(vlm_remove_all(h), vlm_error_not_connected);
}

TEST(api_handle, connecting_where_nobody_listens_is_refused)
{
    handle h;
    // vlm_connect marks the handle unconnected before it opens, so after the refusal calls give
    // not_connected and not connection_lost.
    EXPECT_EQ(vlm_connect(h, "127.0.0.1", static_cast<uint16_t>(vlm::test::free_port())), vlm_error_connection_refused);
    EXPECT_EQ(put(h, "a", "x"), vlm_error_not_connected);
    // Names that no resolver accepts fail before any query leaves the machine.
    EXPECT_EQ(vlm_connect(h, "bad host name", 1), vlm_error_host_not_found);
}

// In a program started with a standard stream closed, the connection must
// not take that descriptor: the program's output would go to the node.
TEST_F(api, a_connection_never_takes_a_standard_descriptor)
{
    // socket() takes the lowest free descriptor, so closing a standard stream makes that number
    // the one a new socket would get. F_DUPFD_CLOEXEC keeps a copy at 3 or above for the restore.
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int saved = fcntl(standard, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved, 0);
        close(standard);
        // Nothing is checked while the descriptor is closed: a failure could not be shown.
        const vlm_error_t connected = vlm_connect(h, "127.0.0.1", static_cast<uint16_t>(node.port()));
        const vlm_error_t stored = put(h, ("fd" + std::to_string(standard)).c_str(), "x");
        // F_GETFD fails with EBADF only when nothing holds the descriptor.
        const bool left_free = fcntl(standard, F_GETFD) == -1 && errno == EBADF;
        // The stream is restored before any EXPECT runs, so that failure messages can be printed
        // again.
        dup2(saved, standard);
        close(saved);
        EXPECT_EQ(connected, vlm_error_success) << standard;
        EXPECT_EQ(stored, vlm_error_success) << standard;
        EXPECT_TRUE(left_free) << "descriptor " << standard << " was taken";
    }
}

TEST(api_handle, messages_are_clear_and_always_terminated)
{
    char buffer[100];
    std::vector<std::string> seen;
    // Each code from 0 up to vlm_error_host_not_found must have a message longer than three
    // characters, other than "unknown error" and unlike every message before it.
    for (int code = 0; code <= vlm_error_host_not_found; ++code) {
        vlm_error(static_cast<vlm_error_t>(code), buffer, sizeof buffer);
        EXPECT_GT(std::strlen(buffer), 3u) << code;
        EXPECT_STRNE(buffer, "unknown error") << code;
        for (const auto &earlier : seen)
            EXPECT_NE(earlier, buffer) << code;
        seen.emplace_back(buffer);
    }
    vlm_error(vlm_error_no_memory, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "not enough memory");
    // Codes outside the range, above it and below it, give "unknown error".
    vlm_error(static_cast<vlm_error_t>(99), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "unknown error");
    vlm_error(static_cast<vlm_error_t>(-1), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "unknown error");

    // A five-byte buffer takes the first four characters and a terminator.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    vlm_error(vlm_error_no_memory, small, sizeof small);
    EXPECT_STREQ(small, "not ");
    small[0] = 'x';
    // With size 0 nothing is written, not even a terminator.
    vlm_error(vlm_error_no_memory, small, 0);
    EXPECT_EQ(small[0], 'x');
}

TEST(api_handle, version_texts_and_repeated_uninitialize)
{
    EXPECT_STRNE(vlm_version(), "");
    // The build text contains the version text.
    EXPECT_NE(std::string(vlm_build()).find(vlm_version()), std::string::npos);
    handle h;
    // vlm_uninitialize_api does nothing, so calling it twice is harmless.
    vlm_uninitialize_api();
    vlm_uninitialize_api();
    // A handle stays usable for closing after the release, as the shell does it.
    vlm_close(nullptr);
}

TEST(api_handle, a_silent_node_gives_a_timeout_in_about_the_set_time)
{
    // The peer is built without a frame and, as the expected time-out shows, sends no answer.
    fake_node peer;
    handle h;
    constexpr int timeout_ms = 400;
    ASSERT_EQ(vlm_set_option(h, vlm_option_timeout, timeout_ms), vlm_error_success);
    ASSERT_EQ(vlm_connect(h, "127.0.0.1", peer.port()), vlm_error_success);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(put(h, "a", "x"), vlm_error_timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The call must last at least 80% of the time-out (320 ms) and at most five times it (2000
    // ms).
    EXPECT_GE(took.count(), timeout_ms * 8 / 10);
    EXPECT_LE(took.count(), timeout_ms * 5);
    // The time-out made call() close the socket and mark the handle lost, so this put fails at
    // once without sending anything.
    EXPECT_EQ(put(h, "a", "x"), vlm_error_connection_lost) << "a late answer must not be taken for the next one";

    // A node call opens its own socket, so the lost state of h does not stop it; it times out
    // against the same peer.
    const vlm_remote_node_t record{"127.0.0.1", peer.port(), -1};
    const char *json = nullptr;
    size_t length = 0;
    EXPECT_EQ(vlm_node_status(h, &record, &json, &length), vlm_error_timeout);
    // node_text writes a null pointer before the call, and a failure leaves it there.
    EXPECT_EQ(json, nullptr);
}

TEST(api_handle, a_large_content_cut_short_or_lying_about_its_size_fails_the_call)
{
    // The answer to a get of 1 MiB, of which only the first 64 KiB come.
    std::string answer;
    // Encodes the node's real answer to a get of a 1 MiB content.
    ASSERT_TRUE(
        vlm::protocol::encode_response({vlm::protocol::status::success, 0, std::string(1u << 20, 'c'), {}}, answer));
    // The first 64 KiB of that frame, which the peer sends before it stops or hangs up.
    const std::string cut = answer.substr(0, 64 * 1024);
    // The content's length field is the four bytes just before the content.
    constexpr std::size_t content_length_at = vlm::protocol::response_content_offset - 4;
    std::string content_past_the_frame = answer;
    content_past_the_frame[content_length_at] = '\x7f'; // content length far beyond the frame's
    std::string tail_past_the_buffer = answer;
    // Content shorter by 128 KiB, which go to the alias count instead.
    const std::size_t shorter = (1u << 20) - (128u << 10);
    // The length is written big-endian, most significant byte first: 1048576 - 131072 = 917504.
    for (int i = 0; i < 4; ++i)
        tail_past_the_buffer[content_length_at + static_cast<std::size_t>(i)] =
            static_cast<char>(shorter >> (24 - 8 * i));
    using then = fake_node::then;
    const struct {
        const char *name;
        std::string sent;
        fake_node::then then;
        vlm_error_t expected;
    } cases[] = {
        {"node stops sending", cut, then::hold, vlm_error_timeout},
        {"node hangs up", cut, then::hang_up, vlm_error_connection_lost},
        {"content longer than the frame", content_past_the_frame, then::hang_up, vlm_error_protocol},
        {"more after the content than an answer holds", tail_past_the_buffer, then::hang_up, vlm_error_protocol},
    };
    // Each case gets its own peer and a fresh handle with a 400 ms time-out.
    for (const auto &each : cases) {
        fake_node peer(each.sent, each.then);
        handle h;
        ASSERT_EQ(vlm_set_option(h, vlm_option_timeout, 400), vlm_error_success);
        ASSERT_EQ(vlm_connect(h, "127.0.0.1", peer.port()), vlm_error_success);
        // The first get fails with the case's code, and the failure closes the connection, so the
        // second get gives connection_lost.
        const fetched result = fetch(h, "a");
        EXPECT_EQ(result.code, each.expected) << each.name;
        EXPECT_EQ(fetch(h, "a").code, vlm_error_connection_lost) << each.name;
    }
}

// What one get cost a child process: its code, its wall time and how far
// the child's peak resident memory rose above what it held before.
struct call_cost {
    // These defaults stay when the child never reaches the call: a system error and -1 for both
    // figures.
    vlm_error_t code = vlm_error_system;
    long long milliseconds = -1;
    long long peak_growth = -1;
};

// Runs one vlm_get_buffer against port with the given time-out in a child,
// whose memory figures are then the call's alone.
call_cost get_in_a_child(uint16_t port, int timeout_ms)
{
    // The pipe carries the child's call_cost back as raw bytes; parent and child are the same
    // program, so the layout matches.
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        call_cost cost;
        vlm_connection_t h = nullptr;
        if (vlm_open(&h, 0) == vlm_error_success && vlm_set_option(h, vlm_option_timeout, timeout_ms) == 0 &&
            vlm_connect(h, "127.0.0.1", port) == vlm_error_success) {
            // The peak counter is reset just before the call, so the later VmHWM peak minus the
            // resident size measured here is the call's own growth.
            vlm::test::reset_peak_resident();
            const auto before = static_cast<long long>(vlm::test::resident_bytes(getpid()));
            const auto started = std::chrono::steady_clock::now();
            const void *content = nullptr;
            size_t size = 0;
            cost.code = vlm_get_buffer(h, "k", &content, &size);
            cost.milliseconds =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            cost.peak_growth = static_cast<long long>(vlm::test::resident_bytes(getpid(), "VmHWM")) - before;
        }
        // The child always reports, even when opening or connecting failed. _exit ends it without
        // running the test framework's exit handlers or static destructors.
        [[maybe_unused]] const ssize_t written = write(report[1], &cost, sizeof cost);
        _exit(0);
    }
    close(report[1]);
    call_cost cost;
    // The whole structure must arrive in one read; the child writes it in one write.
    EXPECT_EQ(read(report[0], &cost, sizeof cost), static_cast<ssize_t>(sizeof cost));
    close(report[0]);
    int status = 0;
    // Reaps the child so that no zombie stays behind.
    waitpid(child, &status, 0);
    return cost;
}

TEST(api_handle, an_answer_that_only_announces_a_large_size_commits_no_memory_and_keeps_the_time_out)
{
    // An empty answer whose length field says 1 GiB more: one flipped byte.
    std::string aliases_to_come;
    // An empty successful answer, whose frame is 0x16 bytes as the assertion below checks.
    ASSERT_TRUE(vlm::protocol::encode_response({vlm::protocol::status::success, 0, {}, {}}, aliases_to_come));
    ASSERT_EQ(aliases_to_come.substr(0, 4), "\x00\x00\x00\x16"s);
    // The length is big-endian, so 0x40 in its top byte adds 0x40 << 24 = 2^30 bytes, one GiB.
    aliases_to_come[0] = '\x40';
    // The same size, all of it announced as the content.
    std::string content_to_come = aliases_to_come;
    // Sets the top byte of the zero content length, which announces a content of 0x40000000 bytes.
    content_to_come[vlm::protocol::response_content_offset - 4] = '\x40';
    constexpr int timeout_ms = 500;
    for (const auto &[name, header] : {std::pair{"aliases", aliases_to_come}, std::pair{"content", content_to_come}}) {
        // The peer sends only the header, and the announced bytes never come.
        fake_node peer(header);
        const call_cost cost = get_in_a_child(peer.port(), timeout_ms);
        EXPECT_EQ(cost.code, vlm_error_timeout) << name;
        EXPECT_GE(cost.milliseconds, timeout_ms * 8 / 10) << name;
        // At most 200 ms past the time-out: the whole exchange shares one deadline, however many
        // receives it makes.
        EXPECT_LE(cost.milliseconds, timeout_ms + 200) << name;
        EXPECT_GE(cost.peak_growth, 0) << name;
        // Under 16 MiB of growth: the blocks grow only as bytes arrive, never to the announced
        // size.
        EXPECT_LT(cost.peak_growth, 16ll << 20) << name;
    }
}

// A listener whose queue of connections is full and never accepted: the
// system drops further connection requests, so a connect to it would wait.
class full_listener {
public:
    full_listener()
    {
        // Listens on a loopback port that it reports through port_ and never accepts.
        listener_ = vlm::test::listen_on_loopback(0, port_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This connection takes the listener's queue, so the next connect to the port gets no
        // answer.
        EXPECT_EQ(::connect(queued_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ~full_listener()
    {
        ::close(queued_);
        ::close(listener_);
    }
    full_listener(const full_listener &) = delete;
    full_listener &operator=(const full_listener &) = delete;
    uint16_t port() const { return port_; }
    // Takes the queued connection off the queue: the next connection
    // request that comes gets in, and then waits for ever to be served.
    void make_room() { ::close(::accept(listener_, nullptr, nullptr)); }

private:
    int listener_ = -1;
    int queued_ = -1;
    uint16_t port_ = 0;
};

TEST(api_handle, a_connect_that_gets_no_answer_gives_a_timeout)
{
    full_listener listener;
    handle h;
    ASSERT_EQ(vlm_set_option(h, vlm_option_timeout, 300), vlm_error_success);
    // The connect waits out its 300 ms and leaves the handle unconnected, not lost.
    EXPECT_EQ(vlm_connect(h, "127.0.0.1", listener.port()), vlm_error_timeout);
    EXPECT_EQ(put(h, "a", "x"), vlm_error_not_connected);
    const vlm_remote_node_t record{"127.0.0.1", listener.port(), -1};
    // vlm_stop_node opens its own connection and times out the same way.
    EXPECT_EQ(vlm_stop_node(h, &record, "x"), vlm_error_timeout);
}

TEST(api_handle, a_node_call_gives_up_within_one_time_out_however_long_its_connect_took)
{
    // The connection request is dropped; the one the system sends again
    // about a second later finds room, and no answer ever comes.
    full_listener listener;
    // After 500 ms a place in the queue opens up, so the repeated connection request gets in after
    // the first one was dropped.
    std::thread room([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        listener.make_room();
    });
    handle h;
    // call_node takes one deadline before it connects and uses it for the exchange too, so the
    // total stays between 1600 and 2500 ms.
    constexpr int timeout_ms = 2000;
    ASSERT_EQ(vlm_set_option(h, vlm_option_timeout, timeout_ms), vlm_error_success);
    const vlm_remote_node_t record{"127.0.0.1", listener.port(), -1};
    const char *json = nullptr;
    size_t length = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vlm_node_status(h, &record, &json, &length), vlm_error_timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The thread is joined before the checks, so a failed check cannot leave it running.
    room.join();
    EXPECT_GE(took.count(), timeout_ms * 8 / 10);
    EXPECT_LE(took.count(), timeout_ms * 5 / 4);
}

// The descriptors the process holds.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted in every
    // count, so before and after still compare equal.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// While alive, SIGUSR1 is handled as the shell handles a fault signal: its
// handler throws, and the exception leaves the wait that the signal
// interrupted. The handler stays in place for the next signal.
class throwing_signal {
public:
    throwing_signal()
    {
        struct sigaction action {};
        // A lambda without captures converts to the plain function pointer that sa_handler needs.
        action.sa_handler = [](int) { throw std::runtime_error("signal"); };
        // The handler leaves by throwing and never returns, so the mask the kernel set while it
        // runs is never restored. SA_NODEFER keeps SIGUSR1 unblocked for later rounds.
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    }
    ~throwing_signal() { sigaction(SIGUSR1, &previous_, nullptr); }
    throwing_signal(const throwing_signal &) = delete;
    throwing_signal &operator=(const throwing_signal &) = delete;

    // Runs call in this thread and sends it SIGUSR1 once it waits in one of
    // the system calls named (by number); false when it never did.
    static bool interrupted_in(const std::vector<long> &calls, const std::function<void()> &call)
    {
        // tgkill with this thread's id delivers the signal to the waiting thread and no other.
        const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
        bool sent = false;
        std::thread sender([&] {
            // On Linux the first field of this file is the number of the system call the thread is
            // in.
            const std::string file = "/proc/self/task/" + std::to_string(waiter) + "/syscall";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Polls every millisecond for up to ten seconds and sends the signal once.
            while (!sent && std::chrono::steady_clock::now() < deadline) {
                std::ifstream in(file);
                long number = -1;
                if (in >> number && std::find(calls.begin(), calls.end(), number) != calls.end())
                    sent = syscall(SYS_tgkill, getpid(), waiter, SIGUSR1) == 0;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // call runs here; the exception thrown into its wait is caught inside the library and
        // becomes its return code.
        call();
        sender.join();
        return sent;
    }

private:
    struct sigaction previous_ {};
};

// A listener that takes connections into its queue and never serves them:
// a request sent there waits for an answer for ever.
class silent_listener {
public:
    // Connections complete into the queue of 128 and are never accepted, so a request sent on one
    // gets no answer.
    silent_listener() : fd_(vlm::test::listen_on_loopback(128, port_)) {}
    ~silent_listener() { ::close(fd_); }
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
    int fd_ = -1;
};

// The shell's fault signal handler throws; when the signal comes while a call
// waits for a connection or an answer, the exception leaves the library as
// vlm_error_system, and must take the socket and the address list with it.
TEST(api_signals, a_call_interrupted_by_a_throwing_handler_keeps_no_descriptor_or_memory)
{
    vlmd_server node;
    full_listener unaccepting;
    silent_listener silent;
    throwing_signal signal;
    handle h;
    handle reconnected;
    // The system calls that the library's waits show up as in /proc: poll or ppoll while
    // connecting, recvfrom while receiving.
    const std::vector<long> waits_for_a_connection = {SYS_poll, SYS_ppoll};
    const std::vector<long> waits_for_an_answer = {SYS_recvfrom};
    const vlm_remote_node_t connecting{"127.0.0.1", unaccepting.port(), -1};
    const vlm_remote_node_t answering{"127.0.0.1", silent.port(), -1};
    // A call for a node's JSON text, which an interrupted call never gives.
    const auto node_text = [&](auto call, const vlm_remote_node_t &record) {
        // Captures call by value and the handle and record by reference; all of them outlive the
        // loop.
        return [&h, call, &record] {
            const char *json = nullptr;
            size_t length = 0;
            return call(h, &record, &json, &length);
        };
    };
    // Before each interrupted reconnect, reconnected is connected to the real node, so that
    // vlm_connect has an old connection to close.
    const auto connect_to_the_node = [&] {
        ASSERT_EQ(vlm_connect(reconnected, "127.0.0.1", static_cast<uint16_t>(node.port())), vlm_error_success);
    };
    const struct {
        const char *name;
        const std::vector<long> &waits;
        std::function<vlm_error_t()> call;
        // Before each call, when given.
        std::function<void()> prepare;
    } cases[] = {
        {"a reconnect", waits_for_a_connection,
         [&] { return vlm_connect(reconnected, "127.0.0.1", unaccepting.port()); }, connect_to_the_node},
        {"node_status connecting", waits_for_a_connection, node_text(vlm_node_status, connecting), {}},
        {"stop_node connecting", waits_for_a_connection, [&] { return vlm_stop_node(h, &connecting, "x"); }, {}},
        {"node_config waiting for its answer", waits_for_an_answer, node_text(vlm_node_config, answering), {}},
    };
    // Fifty rounds per case, so that a descriptor lost in each round shows in the count.
    constexpr int rounds = 50;
    for (const auto &each : cases) {
        const std::size_t before = open_descriptors();
        for (int round = 0; round < rounds; ++round) {
            if (each.prepare)
                each.prepare();
            vlm_error_t code = vlm_error_success;
            // Asserts that the signal was sent while the call waited, not after it returned.
            ASSERT_TRUE(throwing_signal::interrupted_in(each.waits, [&] { code = each.call(); })) << each.name;
            // guarded turns any exception it does not know into vlm_error_system.
            ASSERT_EQ(code, vlm_error_system) << each.name;
        }
        EXPECT_EQ(open_descriptors(), before) << each.name;
    }
    // A handle whose reconnect was interrupted is unconnected, not connected
    // to a socket that is gone, and connects again.
    EXPECT_EQ(put(reconnected, "a", "x"), vlm_error_not_connected);
    // A second call also gives not_connected: the state stays unconnected and does not become
    // lost.
    EXPECT_EQ(put(reconnected, "a", "x"), vlm_error_not_connected);
    connect_to_the_node();
    EXPECT_EQ(put(reconnected, "a", "x"), vlm_error_success);
#if defined(__SANITIZE_ADDRESS__)
    // A recoverable leak check reports memory that the interrupted calls left unreachable, without
    // ending the process.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the report is on standard error";
#endif
}

// The frame of a successful get's answer to the request with identifier id
// (a connection numbers its requests from 1).
std::string answer_frame(const std::string &content, uint32_t id)
{
    std::string frame;
    // The fifth field of the response is the identifier that the answer repeats.
    EXPECT_TRUE(vlm::protocol::encode_response({vlm::protocol::status::success, 0, content, {}, id}, frame));
    return frame;
}

TEST(api_handle, bytes_the_node_sends_unasked_fail_the_next_call_and_close_the_connection)
{
    // On a fresh connection the first request carries identifier 1.
    const std::string asked = answer_frame("asked", 1);
    // The first answer again, as a node or a network at fault might send it.
    const std::string unasked = answer_frame("unasked", 1);
    // A 100 KiB content, sent in the same write as the unasked frame after it.
    const std::string large = answer_frame(std::string(100 * 1024, 'c'), 1);
    using then = fake_node::then;
    const struct {
        const char *name;
        std::string answer;
        fake_node::then then;
        std::vector<std::string> more;
        // The codes of successive gets, 300 ms apart.
        std::vector<vlm_error_t> codes;
    } cases[] = {
        {"a frame 50 ms after the answer",
         asked,
         then::send_more,
         {unasked},
         {vlm_error_success, vlm_error_protocol, vlm_error_connection_lost}},
        {"a frame after a large answer in the same send",
         large + unasked,
         then::hold,
         {},
         {vlm_error_protocol, vlm_error_connection_lost}},
        {"the end of the stream with the answer",
         asked,
         then::hang_up,
         {},
         {vlm_error_success, vlm_error_connection_lost}},
        // Frames that come while the next request waits for its answer.
        {"a frame after the next request, before its answer",
         asked,
         then::send_more_after_next_request,
         {unasked, answer_frame("asked", 2)},
         {vlm_error_success, vlm_error_protocol, vlm_error_connection_lost}},
        {"a frame after the next request's answer",
         asked,
         then::send_more_after_next_request,
         {answer_frame("asked", 2), unasked},
         {vlm_error_success, vlm_error_success, vlm_error_protocol, vlm_error_connection_lost}},
        {"an answer to another request",
         asked,
         then::send_more_after_next_request,
         {answer_frame("unasked", 3)},
         {vlm_error_success, vlm_error_protocol, vlm_error_connection_lost}},
        {"an answer of protocol version 1",
         "\x00\x00\x00\x19\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07unasked\x00\x00\x00\x00"s,
         then::hold,
         {},
         {vlm_error_protocol, vlm_error_connection_lost}},
    };
    for (const auto &each : cases) {
        // The peer sends answer, then acts on then with the frames in more; each handle gets a 2 s
        // time-out.
        fake_node peer(each.answer, each.then, each.more);
        handle h(peer.port(), 2000);
        for (size_t i = 0; i < each.codes.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const fetched result = fetch(h, "a");
            EXPECT_EQ(result.code, each.codes[i]) << each.name << ", get " << i;
            if (result.code == vlm_error_success) {
                // EXPECT_TRUE prints only the size, which stays short even for the 100 KiB
                // content.
                EXPECT_TRUE(result.content == "asked") << each.name << ", get " << i << ": " << result.content.size();
            }
        }
    }
}

// A proxy repeats the node's answer to a get of one entry 20 ms later, and
// the next call on the connection, about another entry, goes out at once:
// the repeat comes before that call's answer, and must not be taken for it.
TEST(api_handle, an_answer_repeated_late_is_taken_for_no_later_call)
{
    vlmd_server node;
    const struct {
        const char *name;
        // The call about "b"; it fills content, when it gives one.
        std::function<vlm_error_t(vlm_connection_t, std::string &content)> call;
    } cases[] = {
        {"get_buffer",
         [](vlm_connection_t h, std::string &content) {
             // fetch returns an empty content whenever the call fails.
             const fetched result = fetch(h, "b");
             content = result.content;
             return result.code;
         }},
        {"get into a buffer",
         [](vlm_connection_t h, std::string &content) {
             content.assign(64, '\0');
             size_t size = content.size();
             const vlm_error_t code = vlm_get(h, "b", content.data(), &size);
             // On failure the content is cleared, so a buffer that was filled by mistake would
             // still show.
             content.resize(code == vlm_error_success ? size : 0);
             return code;
         }},
        {"get_buffer_update",
         [](vlm_connection_t h, std::string &content) {
             const void *previous = nullptr;
             size_t size = 0;
             const vlm_error_t code = vlm_get_buffer_update(h, "b", "new", 3, 0, &previous, &size);
             // A failed call leaves previous null with size 0, so the content stays empty.
             content.assign(static_cast<const char *>(previous), size);
             vlm_free_buffer(h, previous);
             return code;
         }},
        {"compare_and_swap",
         [](vlm_connection_t h, std::string &content) {
             const void *previous = nullptr;
             size_t size = 0;
             // The comparand equals b's content, so the true answer would be a success carrying
             // B-CONTENT; the repeat of a's answer carries A-CONTENT.
             const vlm_error_t code = vlm_compare_and_swap(h, "b", "new", 3, "B-CONTENT", 9, 0, &previous, &size);
             content.assign(static_cast<const char *>(previous), size);
             vlm_free_buffer(h, previous);
             return code;
         }},
    };
    for (const auto &each : cases) {
        {
            // A direct handle in its own scope, closed before the proxy connects. vlm_update
            // creates or replaces, so every case starts with the same two entries after earlier
            // swaps.
            handle direct(node.port());
            ASSERT_EQ(vlm_update(direct, "a", "A-CONTENT", 9, 0), vlm_error_success);
            ASSERT_EQ(vlm_update(direct, "b", "B-CONTENT", 9, 0), vlm_error_success);
        }
        // The proxy sits between the handle and the node, configured with the two durations shown.
        vlm::test::delaying_proxy proxy(node.port(), std::chrono::milliseconds(0), std::chrono::milliseconds(20));
        handle h(proxy.port(), 2000);
        ASSERT_EQ(fetch(h, "a").content, "A-CONTENT") << each.name;
        std::string content;
        // The repeat of the first answer, with identifier 1, arrives first; the second exchange
        // expects identifier 2 and fails with protocol.
        EXPECT_EQ(each.call(h, content), vlm_error_protocol) << each.name;
        // No output is filled from the mismatched frame.
        EXPECT_EQ(content, "") << each.name;
        EXPECT_EQ(fetch(h, "a").code, vlm_error_connection_lost) << each.name;
    }
}

TEST(api_handle, a_stopped_node_gives_connection_errors)
{
    vlmd_server node;
    handle h(node.port());
    ASSERT_EQ(put(h, "a", "x"), vlm_error_success);
    // After the node stops, the open connection breaks.
    ASSERT_EQ(node.process().stop(), 0);
    // The first call finds the broken connection, and call() marks the handle lost.
    EXPECT_EQ(put(h, "b", "x"), vlm_error_connection_lost);
    // The handle is already lost, so this fetch fails without touching the socket.
    EXPECT_EQ(fetch(h, "a").code, vlm_error_connection_lost);
    // Nobody listens on the port any more, so the reconnect is refused.
    EXPECT_EQ(vlm_connect(h, "127.0.0.1", static_cast<uint16_t>(node.port())), vlm_error_connection_refused);
}

TEST(api_handle, an_entry_over_the_limit_is_refused_and_the_connection_stays)
{
    // The node accepts entries of at most 1000 bytes.
    vlmd_server node({"--max-entry-size", "1000"});
    handle h(node.port());
    // call() returns entry_too_large without closing the connection, which stays usable for the
    // next calls.
    EXPECT_EQ(put(h, "a", std::string(1001, 'x')), vlm_error_entry_too_large);
    const void *previous = nullptr;
    size_t size = 0;
    EXPECT_EQ(vlm_get_buffer_update(h, "a", std::string(2000, 'x').data(), 2000, 0, &previous, &size),
              vlm_error_entry_too_large);
    // Exactly 1000 bytes are at the limit and accepted.
    EXPECT_EQ(put(h, "a", std::string(1000, 'x')), vlm_error_success);
    EXPECT_EQ(fetch(h, "a").content.size(), 1000u);
    // A frame beyond what any request within the limit can take ends the connection.
    EXPECT_EQ(put(h, "b", std::string(100000, 'x')), vlm_error_connection_lost);
}

TEST_F(api, node_calls_return_terminated_json_texts)
{
    // The name "localhost" makes open resolve a host name instead of taking a numeric address.
    const vlm_remote_node_t record{"localhost", static_cast<uint16_t>(node.port()), -1};
    ASSERT_EQ(put(h, "a", "xyz"), vlm_error_success);
    const struct {
        vlm_error_t (*call)(vlm_connection_t, const vlm_remote_node_t *, const char **, size_t *);
        std::vector<std::string> fields;
    } cases[] = {
        {vlm_node_config,
         {"\"port\":" + std::to_string(node.port()), "\"threads\":", "\"max_entry_size\":134217728",
          "\"version\":\""s + vlm_version() + "\""}},
        {vlm_node_status, {"\"uptime_seconds\":", "\"entries\":1", "\"bytes\":4", "\"put\":1", "\"open\":"}},
        {vlm_node_topology,
         {"\"self\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(node.port()),
          "\"successor\":", "\"predecessor\":"}},
    };
    for (const auto &c : cases) {
        const char *json = nullptr;
        size_t length = 0;
        ASSERT_EQ(c.call(h, &record, &json, &length), vlm_error_success);
        ASSERT_NE(json, nullptr);
        // length counts the terminating zero byte.
        EXPECT_EQ(length, std::strlen(json) + 1);
        EXPECT_EQ(json[0], '{');
        for (const auto &field : c.fields)
            EXPECT_NE(std::string(json).find(field), std::string::npos) << field << " in " << json;
        // The text is a malloc block, released with vlm_free_buffer.
        vlm_free_buffer(h, json);
    }
}

TEST_F(api, node_calls_refuse_bad_records)
{
    // Sentinels, reset to null and 0 at entry, before the record is checked.
    const char *json = reinterpret_cast<const char *>(1);
    size_t length = 9;
    const vlm_remote_node_t no_address{nullptr, static_cast<uint16_t>(node.port()), -1};
    const vlm_remote_node_t empty_address{"", static_cast<uint16_t>(node.port()), -1};
    const vlm_remote_node_t bad_host{"bad host name", static_cast<uint16_t>(node.port()), -1};
    const vlm_remote_node_t nobody{"127.0.0.1", static_cast<uint16_t>(vlm::test::free_port()), -1};
    EXPECT_EQ(vlm_node_config(h, nullptr, &json, &length), vlm_error_invalid_argument);
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(vlm_node_status(h, &no_address, &json, &length), vlm_error_invalid_argument);
    EXPECT_EQ(vlm_node_topology(h, &empty_address, &json, &length), vlm_error_invalid_argument);
    EXPECT_EQ(vlm_node_config(nullptr, &no_address, &json, &length), vlm_error_invalid_argument);
    // open reports a name that no resolver accepts as host_not_found.
    EXPECT_EQ(vlm_node_config(h, &bad_host, &json, &length), vlm_error_host_not_found);
    EXPECT_EQ(vlm_node_status(h, &nobody, &json, &length), vlm_error_connection_refused);
    EXPECT_EQ(vlm_stop_node(h, nullptr, "x"), vlm_error_invalid_argument);
    EXPECT_EQ(vlm_stop_node(h, &no_address, "x"), vlm_error_invalid_argument);
    EXPECT_EQ(vlm_stop_node(h, &bad_host, "x"), vlm_error_host_not_found);
    const vlm_remote_node_t self{"127.0.0.1", static_cast<uint16_t>(node.port()), -1};
    // A null reason fails valid_text before any connection is made.
    EXPECT_EQ(vlm_stop_node(h, &self, nullptr), vlm_error_invalid_argument);
    // Node calls use their own sockets, so h's connection is untouched by their failures.
    EXPECT_EQ(put(h, "still", "here"), vlm_error_success);
}

TEST(api_handle, stop_node_stops_the_node_gracefully_with_its_reason)
{
    vlmd_server node;
    handle h(node.port());
    const vlm_remote_node_t record{"127.0.0.1", static_cast<uint16_t>(node.port()), -1};
    // The reason holds a newline; the log line checked below shows it as '?'.
    ASSERT_EQ(vlm_stop_node(h, &record, "planned\nmaintenance"), vlm_error_success);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to ten seconds while the node shuts itself down.
    while (node.process().running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(node.process().running());
    // Once the node has exited on its own, stop still reports 0.
    EXPECT_EQ(node.process().stop(), 0);
    const std::string log = node.process().log();
    EXPECT_NE(log.find("planned?maintenance"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

TEST(api_load, a_hundred_threads_with_a_handle_each_lose_no_write)
{
    vlmd_server node;
    constexpr int threads = 100;
    constexpr int writes = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            // Each thread opens its own handle and connection.
            handle h(node.port());
            for (int i = 0; i < writes; ++i) {
                // Aliases are unique per thread and write, and each content is its alias, so a
                // mixed-up answer shows.
                const std::string alias = "t" + std::to_string(t) + ":" + std::to_string(i);
                if (vlm_update(h, alias.c_str(), alias.data(), alias.size(), 0) != vlm_error_success ||
                    fetch(h, alias.c_str()).content != alias)
                    ++failures;
            }
        });
    }
    for (auto &client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    handle h(node.port());
    const char **aliases = nullptr;
    size_t count = 0;
    ASSERT_EQ(vlm_prefix_get(h, "t", &aliases, &count), vlm_error_success);
    // 100 threads × 100 writes leave 10000 aliases, all beginning with "t".
    EXPECT_EQ(count, static_cast<size_t>(threads * writes));
    vlm_free_results(h, aliases, count);
}

TEST(api_load, two_hundred_connections_at_once_are_all_served)
{
    // Four server threads have to serve 200 connections.
    vlmd_server node({"--threads", "4"});
    constexpr int connections = 200;
    std::vector<std::unique_ptr<handle>> handles;
    // All 200 handles connect before any client thread starts, so the node holds them open at
    // once.
    for (int i = 0; i < connections; ++i)
        handles.push_back(std::make_unique<handle>(node.port()));
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            const std::string alias = "c" + std::to_string(i);
            for (int round = 0; round < 20; ++round) {
                if (vlm_update(*handles[i], alias.c_str(), "v", 1, 0) != vlm_error_success ||
                    fetch(*handles[i], alias.c_str()).code != vlm_error_success)
                    ++failures;
            }
        });
    }
    for (auto &client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    const vlm_remote_node_t record{"127.0.0.1", static_cast<uint16_t>(node.port()), -1};
    const char *json = nullptr;
    size_t length = 0;
    ASSERT_EQ(vlm_node_status(*handles[0], &record, &json, &length), vlm_error_success);
    // The 200 handles plus the node call's own connection make 201 open connections.
    EXPECT_NE(std::string(json).find("\"open\":201"), std::string::npos) << json;
    vlm_free_buffer(*handles[0], json);
}

} // namespace
