// Every command through the real client library against a real node: what it
// writes on standard output and standard error, and the status it leaves.
#include "binary_grammar.hpp"
#include "command_runner.hpp"
#include "connection.hpp"
#include "vlm_exception.hpp"

#include "vlm_test/servers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace vlm::sh {
namespace {

using namespace std::string_literals;

// One command's observable effect: what it printed on each stream, and the code it left in status.
struct outcome {
    std::string out;
    std::string err;
    vlm_error_t error;
};

// Outcomes compare field by field, so a mismatch in any stream or in the code fails the step.
bool operator==(const outcome &a, const outcome &b) { return a.out == b.out && a.err == b.err && a.error == b.error; }

// This lets gtest print the whole outcome when a comparison fails.
std::ostream &operator<<(std::ostream &stream, const outcome &o)
{
    return stream << "{out \"" << o.out << "\", err \"" << o.err << "\", error " << o.error << "}";
}

boost::asio::ip::tcp::endpoint loopback(int port)
{
    return {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

// Standard output and standard error captured while it lives.
class captured_output {
public:
    // The ostringstreams are declared before the saved pointers, so they exist when rdbuf swaps
    // them in; the old buffers are kept to put back.
    captured_output() : out_(std::cout.rdbuf(out_text_.rdbuf())), err_(std::cerr.rdbuf(err_text_.rdbuf())) {}
    // Restoring on destruction gives the real streams back, even when a test fails midway.
    ~captured_output()
    {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    std::string out() const { return out_text_.str(); }
    std::string err() const { return err_text_.str(); }

private:
    std::ostringstream out_text_;
    std::ostringstream err_text_;
    // These are the stream buffers in place before capture, restored by the destructor.
    std::streambuf *out_;
    std::streambuf *err_;
};

struct step {
    std::string line;
    outcome expected;
};

class command_runner_test : public testing::Test {
protected:
    // node_ is declared before runner_, so the server runs and has its port before the runner is
    // built; connect runs once every member exists.
    command_runner_test() : runner_(loopback(node_.port())) { connect(runner_); }

    // Parses the line with the shell's grammar and runs it.
    outcome run(const std::string &line)
    {
        // The grammar takes a byte range, so the line's characters are read as unsigned bytes,
        // NULs included.
        const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
        command_variant command;
        // A line the grammar rejects is recorded as a failure naming that line.
        EXPECT_TRUE(interpret_command(interpreter_, {bytes, bytes + line.size()}, command)) << line;
        // Capture starts only after parsing, so only what the runner prints is recorded.
        captured_output captured;
        boost::apply_visitor(runner_, command);
        // The texts are read before captured is destroyed at the end of the statement.
        return {captured.out(), captured.err(), runner_.status.error};
    }

    // Runs the lines in order, each with its expected outcome.
    void run_steps(const std::vector<step> &steps)
    {
        for (const auto &s : steps)
            EXPECT_EQ(run(s.line), s.expected) << s.line;
    }

    // This is the node as the shell's grammar expects it typed: host, colon, port.
    std::string node_address() const { return "127.0.0.1:" + std::to_string(node_.port()); }

    // A running node for each test, whose port the runner connects to.
    vlm::test::vlmd_server node_;
    command_runner runner_;
    // One interpreter serves every line of a test.
    std::shared_ptr<void> interpreter_ = create_interpreter();
};

// Each step depends on the state the earlier ones left, so the order matters.
TEST_F(command_runner_test, entries_are_created_read_changed_and_removed)
{
    const std::vector<step> steps = {
        {"get a", {"", "alias not found\n", vlm_error_not_found}},
        {"put a hello", {"", "", vlm_error_success}},
        {"put a again", {"", "alias already exists\n", vlm_error_already_exists}},
        {"get a", {"hello", "", vlm_error_success}},
        {"update a  two words ", {"", "", vlm_error_success}},
        {"get a", {" two words ", "", vlm_error_success}},
        {"update fresh x", {"", "", vlm_error_success}},
        {"get fresh", {"x", "", vlm_error_success}},
        {"get_update a third", {" two words ", "", vlm_error_success}},
        {"get_update created first", {"", "", vlm_error_success}},
        {"get created", {"first", "", vlm_error_success}},
        {"cas a fourth wrong", {"", "content does not match the comparand\n", vlm_error_no_match}},
        {"cas a fourth third", {"third", "", vlm_error_success}},
        {"get a", {"fourth", "", vlm_error_success}},
        {"remove_if a wrong", {"", "content does not match the comparand\n", vlm_error_no_match}},
        {"remove_if a fourth", {"", "", vlm_error_success}},
        {"get a", {"", "alias not found\n", vlm_error_not_found}},
        {"remove fresh", {"", "", vlm_error_success}},
        {"remove fresh", {"", "alias not found\n", vlm_error_not_found}},
        {"remove_all", {"", "", vlm_error_success}},
        {"get created", {"", "alias not found\n", vlm_error_not_found}},
    };
    run_steps(steps);
}

TEST_F(command_runner_test, contents_keep_every_byte)
{
    // The s suffix keeps the embedded NUL; without it the text would end there. The content also
    // holds CR LF, high bytes and trailing blanks.
    const std::string content = "a\0b\r\n\xff\x80 \t"s;
    EXPECT_EQ(run("put z " + content), (outcome{"", "", vlm_error_success}));
    EXPECT_EQ(run("get z"), (outcome{content, "", vlm_error_success}));
    // get_update prints the old content and stores a single NUL byte.
    EXPECT_EQ(run("get_update z \0"s), (outcome{content, "", vlm_error_success}));
    // Comparand "\0" matches the stored byte, so x goes in and the previous "\0" is printed.
    EXPECT_EQ(run("cas z x \0"s), (outcome{"\0"s, "", vlm_error_success}));
}

TEST_F(command_runner_test, an_empty_content_prints_nothing_and_succeeds)
{
    // The empty content is stored through the library directly, with length 0.
    ASSERT_EQ(vlm_put(runner_.handle.get(), "empty", "", 0, 0), vlm_error_success);
    EXPECT_EQ(run("get empty"), (outcome{"", "", vlm_error_success}));
    EXPECT_EQ(run("get_update empty now"), (outcome{"", "", vlm_error_success}));
    EXPECT_EQ(run("get empty"), (outcome{"now", "", vlm_error_success}));
}

TEST_F(command_runner_test, prefix_get_joins_the_matching_aliases)
{
    // The aliases are put out of order yet listed as k:a,k:b,k:c, so the expected text assumes
    // sorted results.
    run_steps({
        {"put k:c 3", {"", "", vlm_error_success}},
        {"put k:a 1", {"", "", vlm_error_success}},
        {"put k:b 2", {"", "", vlm_error_success}},
        {"put other 4", {"", "", vlm_error_success}},
        {"prefix_get k:", {"k:a,k:b,k:c", "", vlm_error_success}},
        {"prefix_get o", {"other", "", vlm_error_success}},
        {"prefix_get nothing", {"", "", vlm_error_success}},
    });
}

// Expiries are seconds since the epoch, shown in UTC; 0 means no expiry.
TEST_F(command_runner_test, expiry_is_set_and_shown_in_utc)
{
    // ASSERT stops the test here, since every step needs the entry.
    ASSERT_EQ(run("put k v").error, vlm_error_success);
    const std::vector<step> steps = {
        {"get_expiry k", {"infinite", "", vlm_error_success}},
        {"expires_at k 4102444800", {"", "", vlm_error_success}},
        {"get_expiry k", {"2100.01.01-00.00.00.000 UTC", "", vlm_error_success}},
        // the whole year, and no wrapped date for what the text cannot show
        {"expires_at k 253402300800", {"", "", vlm_error_success}},
        {"get_expiry k", {"10000.01.01-00.00.00.000 UTC", "", vlm_error_success}},
        {"expires_at k 9223372036854", {"", "", vlm_error_success}},
        {"get_expiry k", {"294247.01.10-04.00.54.000 UTC", "", vlm_error_success}},
        {"expires_at k 9223372036855", {"", "", vlm_error_success}},
        {"get_expiry k", {"out of range: 9223372036855 seconds since the epoch", "", vlm_error_success}},
        {"expires_at k 18446744073709551615", {"", "", vlm_error_success}},
        {"get_expiry k", {"out of range: 18446744073709551615 seconds since the epoch", "", vlm_error_success}},
        {"expires_at k 0", {"", "", vlm_error_success}},
        {"get_expiry k", {"infinite", "", vlm_error_success}},
        {"expires_at missing 4102444800", {"", "alias not found\n", vlm_error_not_found}},
        {"get_expiry missing", {"", "alias not found\n", vlm_error_not_found}},
        {"expires_from_now missing 10", {"", "alias not found\n", vlm_error_not_found}},
    };
    run_steps(steps);

    // The date depends on the clock, so only the shape of the text is checked below.
    EXPECT_EQ(run("expires_from_now k 3600"), (outcome{"", "", vlm_error_success}));
    const outcome shown = run("get_expiry k");
    EXPECT_EQ(shown.error, vlm_error_success);
    EXPECT_TRUE(std::regex_match(shown.out, std::regex(R"(\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d\.000 UTC)"))) << shown.out;
    // A zero delta expires the entry at once, so get no longer finds it.
    EXPECT_EQ(run("expires_from_now k 0"), (outcome{"", "", vlm_error_success}));
    EXPECT_EQ(run("get k"), (outcome{"", "alias not found\n", vlm_error_not_found}));
}

TEST_F(command_runner_test, node_commands_print_the_node_texts)
{
    // With a single node, the ring holds only itself, and its predecessor and successor are itself
    // too.
    const std::string self = "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(node_.port()) + "}";
    EXPECT_EQ(run("node_topology " + node_address()),
              (outcome{"{\"ring\":[" + self + "],\"self\":" + self + ",\"predecessor\":" + self +
                           ",\"successor\":" + self + "}",
                       "", vlm_error_success}));

    const outcome config = run("node_config " + node_address());
    EXPECT_EQ(config.error, vlm_error_success);
    EXPECT_EQ(config.err, "");
    // rfind with position 0 is a starts-with check, since the configuration's other fields vary.
    EXPECT_EQ(config.out.rfind("{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(node_.port()) + ",", 0), 0u)
        << config.out;
    EXPECT_EQ(config.out.back(), '}') << "no terminator is printed";

    const outcome status = run("node_status " + node_address());
    EXPECT_EQ(status.error, vlm_error_success);
    EXPECT_EQ(status.out.rfind("{\"uptime_seconds\":", 0), 0u) << status.out;
    EXPECT_EQ(status.out.back(), '}');

    // A port with no listener, so the connection is refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(vlm::test::free_port());
    EXPECT_EQ(run("node_config " + nobody),
              (outcome{"", "connection refused by the node\n", vlm_error_connection_refused}));
    EXPECT_EQ(run("stop_node " + nobody + " why"),
              (outcome{"", "connection refused by the node\n", vlm_error_connection_refused}));
}

TEST_F(command_runner_test, stop_node_stops_the_node)
{
    EXPECT_EQ(run("stop_node " + node_address() + " maintenance"), (outcome{"", "", vlm_error_success}));
    // The node is given up to ten seconds to exit, checked every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node_.process().running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(node_.process().running());
}

TEST_F(command_runner_test, commands_without_the_database)
{
    const std::vector<step> steps = {
        {"get missing", {"", "alias not found\n", vlm_error_not_found}},
        {"version", {"vlmsh version "s + vlm_version() + " build " + vlm_build() + "\n", "", vlm_error_success}},
        {"hop", {"Moi, je n'aime pas les hops!\n", "", vlm_error_success}},
    };
    run_steps(steps);
    // Only exit sets exit_requested; the commands above leave it false.
    EXPECT_FALSE(runner_.status.exit_requested);

    EXPECT_EQ(run("get missing").error, vlm_error_not_found);
    const outcome help = run("help");
    EXPECT_EQ(help.error, vlm_error_success);
    // Only the start of the help text is compared, as a starts-with check.
    EXPECT_EQ(help.out.rfind("Available commands:\n\n - cas alias new comparand:\n", 0), 0u);

    EXPECT_EQ(run("exit"), (outcome{"Thank you for flying vlm, we hope to see you soon.\n", "", vlm_error_success}));
    EXPECT_TRUE(runner_.status.exit_requested);
    // hop sets the code to success but never clears exit_requested.
    run("hop");
    EXPECT_TRUE(runner_.status.exit_requested) << "exit, once asked for, stays asked for";
}

TEST_F(command_runner_test, a_runner_without_a_connection_reports_the_library_error)
{
    // With a null handle, the library rejects every call as an invalid argument.
    runner_.handle.reset();
    EXPECT_EQ(run("get a"), (outcome{"", "invalid argument\n", vlm_error_invalid_argument}));
}

TEST(connection, a_node_that_is_not_there_throws_the_library_error)
{
    command_runner runner(loopback(vlm::test::free_port()));
    try {
        connect(runner);
        ADD_FAILURE() << "connected to nobody";
    } catch (const vlm_exception &failure) {
        EXPECT_EQ(failure.code, vlm_error_connection_refused);
        EXPECT_STREQ(failure.what(), "connection refused by the node");
    }
    // A failed connect leaves the handle null.
    EXPECT_EQ(runner.handle.get(), nullptr);
}

TEST(vlm_exception, a_system_error_keeps_the_errno_of_its_making)
{
    // errno is set before the exception is made, since it is captured then.
    errno = ENOSPC;
    const vlm_exception system(vlm_error_system);
    EXPECT_STREQ(system.what(), "a system call failed");
    EXPECT_EQ(system_error_text(system.saved_errno, system.code), "No space left on device");

    errno = ENOSPC;
    const vlm_exception other(vlm_error_not_found);
    EXPECT_STREQ(other.what(), "alias not found");
    // For a non-system code, errno is ignored even though it is set.
    EXPECT_EQ(system_error_text(other.saved_errno, other.code), "");
    EXPECT_NO_THROW(translate_result(vlm_error_success));
    EXPECT_THROW(translate_result(vlm_error_timeout), vlm_exception);
}

} // namespace
} // namespace vlm::sh
