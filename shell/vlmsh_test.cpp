// vlmsh as a process against a real node: one-shot commands and their exit
// statuses, piped contents, interactive sessions on a terminal, the options
// and the failures of start-up.
#include "protocol/codec.hpp"
#include "vlm_test/process.hpp"
#include "vlm_test/servers.hpp"
#include "vlm_test/terminal_session.hpp"

#include <vlm/version.hpp>
#include <vlm_api.h>

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

using namespace std::string_literals;

// The banner as this build of vlmsh prints it; its form is checked by the
// version option's test. (The build's revision can change between the builds
// of vlmsh and of this test, so the test does not make it up itself.)
const std::string &banner()
{
    // vlmsh is started only once for the whole test program, with standard input from /dev/null.
    // The static keeps its output, so every test compares against the same banner.
    static const std::string text = run({bin_path("vlmsh"), "--version"}, {}, input_mode::dev_null).out;
    return text;
}

// vlmsh writes this to standard output after the banner and a blank line for help, and alone
// before the error on each start-up failure below.
const std::string options_text = "Allowed options:\n"
                                 "\n"
                                 "General:\n"
                                 "  -h [ --help ]                   Display this help information.\n"
                                 "  -v [ --version ]                Display version information.\n"
                                 "\n"
                                 "Networking:\n"
                                 "  --daemon arg (=127.0.0.1:2836)  daemon's address and port to connect to\n"
                                 "\n";

// Goes to standard error after any line that is not accepted, preceded by the parse error when
// there is one.
const std::string unparsed = "cannot parse command (type `help` for a list of supported commands)\n";
const std::string farewell = "Thank you for flying vlm, we hope to see you soon.\n";
// Each prompt shows whether the previous command succeeded. Its leading line end ends output such
// as get's, which has none of its own.
const std::string prompt_ok = "\nok:vlmsh> ";
const std::string prompt_ko = "\nko:vlmsh> ";

// One run of vlmsh against the fixture's node, with the exact standard output, standard error and
// exit status it must give.
struct expected_run {
    std::vector<std::string> arguments;
    std::string input; // piped; empty: standard input is /dev/null
    std::string out;
    std::string err;
    int status;
};

// Each test gets a node of its own, so aliases stored in one test are never seen in another.
class vlmsh_test : public testing::Test {
protected:
    // vlmsh connected to the test's node.
    process_result vlmsh(std::vector<std::string> arguments, const std::string &input = {})
    {
        // The binary and the daemon option come first. Tests that need the option elsewhere call
        // run themselves.
        arguments.insert(arguments.begin(), {bin_path("vlmsh"), "--daemon", node_.endpoint()});
        // An empty input gives /dev/null rather than an empty pipe, so a row cannot ask for an
        // empty pipe.
        return run(arguments, input, input.empty() ? input_mode::dev_null : input_mode::pipe);
    }

    process_result vlmsh_on_terminal(const std::string &keystrokes)
    {
        // On a terminal, vlmsh runs an interactive session with the banner and prompts.
        return run_on_terminal({bin_path("vlmsh"), "--daemon", node_.endpoint()}, keystrokes);
    }

    void expect_runs(const std::vector<expected_run> &table)
    {
        // Rows run in order against one node, so a row sees what earlier rows stored: put a first,
        // then get a.
        for (const auto &row : table) {
            const process_result result = vlmsh(row.arguments, row.input);
            const std::string line = testing::PrintToString(row.arguments);
            EXPECT_EQ(result.out, row.out) << line;
            EXPECT_EQ(result.err, row.err) << line;
            EXPECT_EQ(result.status, row.status) << line;
        }
    }

    vlmd_server node_;
};

TEST_F(vlmsh_test, one_shot_commands_give_their_exit_status)
{
    // Every success exits 0 with nothing on standard error. Every failure exits 1 with one
    // message: an existing alias, a missing alias, a parse error, an unknown command, or a
    // node_config port with no listener. An unknown option such as --frobnicate is not rejected as
    // an option; it fails as part of the command.
    expect_runs({
        {{"put", "a", "hello"}, "", "", "", 0},
        {{"get", "a"}, "", "hello", "", 0},
        {{"put", "a", "again"}, "", "", "alias already exists\n", 1},
        {{"get", "missing"}, "", "", "alias not found\n", 1},
        {{"get"}, "", "", "parse error, expecting: <alias>\n" + unparsed, 1},
        {{"foo"}, "", "", unparsed, 1},
        {{"--frobnicate", "get", "a"}, "", "", unparsed, 1},
        {{"exit"}, "", farewell, "", 0},
        {{"hop"}, "", "Moi, je n'aime pas les hops!\n", "", 0},
        {{"version"}, "", "vlmsh version "s + vlm_version() + " build " + vlm_build() + "\n", "", 0},
        {{"node_config", "127.0.0.1:" + std::to_string(free_port())}, "", "", "connection refused by the node\n", 1},
    });
    // The help text is long, so only its first line is checked.
    const process_result help = vlmsh({"help"});
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 returns 0 only when the output starts with the heading.
    EXPECT_EQ(help.out.rfind("Available commands:\n\n", 0), 0u);
}

TEST_F(vlmsh_test, tokens_join_with_single_blanks)
{
    // One argument keeps its inner blanks ("two  words"). Separate arguments are joined with one
    // blank each ("two" "words" gives "two words").
    expect_runs({
        {{"put", "b", "two  words"}, "", "", "", 0},
        {{"get", "b"}, "", "two  words", "", 0},
        {{"put", "c", "two", "words"}, "", "", "", 0},
        {{"get", "c"}, "", "two words", "", 0},
    });
    // The daemon option leaves the command wherever it stands.
    const process_result put =
        run({bin_path("vlmsh"), "put", "d", "--daemon", node_.endpoint(), "moved"}, {}, input_mode::dev_null);
    // Status 0 shows that the option was taken out from between the command's tokens. The get
    // shows that "moved" alone was stored.
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(vlmsh({"get", "d"}).out, "moved");
}

TEST_F(vlmsh_test, piped_input_is_appended_after_one_blank)
{
    // The piped bytes, line ends included, become the last token: put e stores "line\r\n" exactly.
    // With no arguments, the pipe is the whole command. A line end piped after get e fails,
    // because get wants nothing after its alias. remove_all and exit accept a trailing line end.
    expect_runs({
        {{"put", "e"}, "line\r\n", "", "", 0},
        {{"get", "e"}, "", "line\r\n", "", 0},
        {{}, "get e", "line\r\n", "", 0},
        {{"get", "e"}, "\n", "", "parse error, expecting: <eoi>\n" + unparsed, 1},
        {{"put", "f"}, "\n", "", "", 0},
        {{"get", "f"}, "", "\n", "", 0},
        {{"remove_all"}, "\n", "", "", 0},
        {{"get", "e"}, "", "", "alias not found\n", 1},
        {{"exit"}, "\r\n", farewell, "", 0},
    });
}

TEST_F(vlmsh_test, piped_content_of_every_byte_value_round_trips)
{
    // 3 rounds of the 256 byte values plus 4 bytes give 772 bytes.
    std::string content;
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 256; ++byte)
            content += static_cast<char>(byte);
    }
    // The s suffix keeps the embedded NUL, which a plain literal would end at.
    content += "\r\n\0\r"s;
    for (const std::string alias : {"all", "all-newline"}) {
        // The second alias wraps the content in line ends, so a trimmed first or last line end
        // would show.
        const std::string piped = alias == "all" ? content : "\n" + content + "\n";
        const process_result put = vlmsh({"put", alias}, piped);
        EXPECT_EQ(put.status, 0) << put.err;
        const process_result get = vlmsh({"get", alias});
        EXPECT_EQ(get.status, 0) << get.err;
        // EXPECT_TRUE keeps binary content out of the failure message; only the sizes are printed.
        EXPECT_TRUE(get.out == piped) << alias << ": " << get.out.size() << " bytes back of " << piped.size();
    }
}

TEST_F(vlmsh_test, a_large_piped_content_round_trips)
{
    // 8 << 20 words of 8 bytes each make 64 MiB. The fixed seed gives the same content on every
    // run.
    std::vector<std::uint64_t> words(8u << 20);
    std::mt19937_64 generator(42);
    for (auto &word : words)
        word = generator();
    const std::string content(reinterpret_cast<const char *>(words.data()), words.size() * sizeof words[0]);
    const process_result put = vlmsh({"put", "large"}, content);
    EXPECT_EQ(put.status, 0) << put.err;
    const process_result get = vlmsh({"get", "large"});
    EXPECT_EQ(get.status, 0) << get.err;
    // Sizes are compared with EXPECT_EQ so a failure reports both lengths. The full comparison
    // uses EXPECT_TRUE so that 64 MiB is never printed.
    EXPECT_EQ(get.out.size(), content.size());
    EXPECT_TRUE(get.out == content);
}

TEST_F(vlmsh_test, an_interactive_session_shows_the_status_of_each_command)
{
    // Each line read, blank or not, is answered by one prompt. The three ko prompts in a row
    // follow get missing, the empty line and the line of blanks. get a still answers hello with
    // carriage returns before its line end, and put a without content fails.
    const process_result session = vlmsh_on_terminal("put a hello\n"
                                                     "get a\n"
                                                     "get missing\n"
                                                     "\n"
                                                     "   \n"
                                                     "get a\r\r\n"
                                                     "\r\n"
                                                     "hop\n"
                                                     "put a\n"
                                                     "version\n"
                                                     "exit\n"
                                                     "put after exit\n");
    EXPECT_EQ(session.out, banner() + prompt_ok + prompt_ok + "hello" + prompt_ok + prompt_ko + prompt_ko + prompt_ko +
                               "hello" + prompt_ok + prompt_ko + "Moi, je n'aime pas les hops!\n" + prompt_ok +
                               prompt_ko + "vlmsh version " + vlm_version() + " build " + vlm_build() + "\n" +
                               prompt_ok + farewell);
    EXPECT_EQ(session.err, "alias not found\n" + unparsed + "parse error, expecting: <content>\n" + unparsed);
    EXPECT_EQ(session.status, 0);
    // Had the line after exit run, alias "after" would hold "exit". Its absence shows that nothing
    // was read after exit.
    EXPECT_EQ(vlmsh({"get", "after"}).err, "alias not found\n") << "nothing runs after exit";
}

TEST_F(vlmsh_test, the_end_of_input_ends_a_session_as_exit_does)
{
    // The end of input after a complete line ends the session with the farewell and status 0, as
    // exit does, even though the last command failed.
    const process_result after_line_end = vlmsh_on_terminal("get missing\n"s + end_of_input);
    EXPECT_EQ(after_line_end.out, banner() + prompt_ok + prompt_ko + farewell);
    EXPECT_EQ(after_line_end.err, "alias not found\n");
    EXPECT_EQ(after_line_end.status, 0);

    // A last line without a line end is not run.
    const process_result cut_short = vlmsh_on_terminal("put c x\nput d y"s + end_of_input + end_of_input);
    // Only two prompts appear, the first one and the one after put c: the cut-short line prints
    // nothing before the farewell.
    EXPECT_EQ(cut_short.out, banner() + prompt_ok + prompt_ok + farewell);
    EXPECT_EQ(cut_short.err, "");
    EXPECT_EQ(cut_short.status, 0);
    EXPECT_EQ(vlmsh({"get", "c"}).out, "x");
    EXPECT_EQ(vlmsh({"get", "d"}).err, "alias not found\n");

    // Standard input that is empty but no terminal: an interactive session that ends at once.
    expect_runs({{{}, "", banner() + prompt_ok + farewell, "", 0}});
}

TEST_F(vlmsh_test, a_result_that_cannot_be_written_is_a_failure)
{
    // ASSERT stops the test if the content was not stored, because the check below needs it.
    ASSERT_EQ(vlmsh({"put", "a", "hello"}).status, 0);
    const process_result full =
        run({"/bin/sh", "-c", "exec \"$0\" --daemon \"$1\" get a > /dev/full", bin_path("vlmsh"), node_.endpoint()}, {},
            input_mode::dev_null);
    // Every write to /dev/full fails with ENOSPC. vlmsh must report it and exit 1 rather than lose
    // the result silently.
    EXPECT_EQ(full.err, "a system call failed: No space left on device\n");
    EXPECT_EQ(full.status, 1);
}

// A reader that leaves early ends the shell by SIGPIPE, as it ends cat: the
// shell that ran the pipe reports 141, and nothing else is said. (These
// tests ignore SIGPIPE, which their children would inherit.)
TEST_F(vlmsh_test, a_result_whose_reader_has_gone_ends_by_sigpipe)
{
    // 1 MiB is far more than head reads, so vlmsh is still writing when head exits after one byte.
    ASSERT_EQ(vlmsh({"put", "big"}, std::string(1u << 20, 'b')).status, 0);
    const process_result cut =
        run({"/bin/bash", "-c",
             "env --default-signal=PIPE \"$0\" --daemon \"$1\" get big | head -c1; exit \"${PIPESTATUS[0]}\"",
             bin_path("vlmsh"), node_.endpoint()},
            {}, input_mode::dev_null);
    // PIPESTATUS[0] is vlmsh's status in the pipeline. A death by signal shows as 128 plus the
    // signal number: 141 for SIGPIPE.
    EXPECT_EQ(cut.out, "b");
    EXPECT_EQ(cut.err, "");
    EXPECT_EQ(cut.status, 128 + SIGPIPE);
}

// A standard stream closed when the shell starts must not become the
// connection: what the shell writes there would reach the node as requests.
// The stored content is a request to stop the node.
TEST_F(vlmsh_test, a_closed_standard_stream_never_becomes_the_connection)
{
    // The stored content is a valid stop_node request. A get that wrote it to a descriptor holding
    // the connection would stop the node.
    std::string stop_request;
    ASSERT_TRUE(
        protocol::encode_request({protocol::operation::stop_node, 0, "written into the node", {}, {}}, stop_request));
    ASSERT_EQ(vlmsh({"put", "stop"}, stop_request).status, 0);
    struct closed_case {
        const char *redirection;
        std::string alias;
        std::string out;
        std::string err;
        int status;
    };
    // With standard output closed, the write fails with EBADF. With standard error closed, get
    // still writes the content and a failure only shows in the status. With standard input closed,
    // reading input fails before the command runs.
    const closed_case table[] = {
        {">&-", "stop", "", "a system call failed: Bad file descriptor\n", 1},
        {"2>&-", "stop", stop_request, "", 0},
        {"2>&-", "missing", "", "", 1},
        {"<&-", "stop", options_text, "Could not read from input: Bad file descriptor\nError: i/o error\n", 1},
    };
    for (const closed_case &row : table) {
        const process_result result =
            run({"/bin/sh", "-c", "exec \"$0\" --daemon \"$1\" get \"$2\" "s + row.redirection, bin_path("vlmsh"),
                 node_.endpoint(), row.alias},
                {}, input_mode::dev_null);
        EXPECT_TRUE(result.out == row.out) << row.redirection << " " << row.alias;
        EXPECT_EQ(result.err, row.err) << row.redirection << " " << row.alias;
        EXPECT_EQ(result.status, row.status) << row.redirection << " " << row.alias;
    }
    // The node still runs and never logged closing a connection, so nothing vlmsh wrote reached
    // it.
    EXPECT_TRUE(node_.process().running());
    EXPECT_EQ(node_.process().log().find("closing connection"), std::string::npos) << node_.process().log();
}

TEST(vlmsh_start, the_banner_names_the_version_and_the_build)
{
    // Dots in the version tag are escaped to match only dots. The build is seven hex digits, then
    // a date, a time and a UTC offset.
    const std::string version_tag = vlm::version::version_tag;
    EXPECT_TRUE(std::regex_match(
        banner(), std::regex("velmora shell version " + std::regex_replace(version_tag, std::regex("\\."), "\\.") +
                             " build [0-9a-f]{7} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\n"
                             "Part of the velmora tools, by the velmora developers\\. Use at your own risk\\.\n")))
        << banner();
}

TEST(vlmsh_start, help_and_version_options_print_and_end_with_zero)
{
    // Help wins over version in either order. Version alone prints only the banner and ignores the
    // command after it.
    const expected_run table[] = {
        {{"--help"}, "", banner() + "\n" + options_text, "", 0},
        {{"-h"}, "", banner() + "\n" + options_text, "", 0},
        {{"--version", "--help"}, "", banner() + "\n" + options_text, "", 0},
        {{"--version"}, "", banner(), "", 0},
        {{"-v", "get", "a"}, "", banner(), "", 0},
    };
    for (const auto &row : table) {
        std::vector<std::string> argv{bin_path("vlmsh")};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const process_result result = run(argv, {}, input_mode::dev_null);
        EXPECT_EQ(result.out, row.out) << row.arguments[0];
        EXPECT_EQ(result.err, row.err) << row.arguments[0];
        EXPECT_EQ(result.status, row.status) << row.arguments[0];
    }
}

TEST(vlmsh_start, help_and_version_that_cannot_be_written_end_with_one)
{
    // Help and version whose output cannot be written must report it and exit 1, not 0.
    for (const char *option : {"--help", "--version"}) {
        const process_result result = run(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", bin_path("vlmsh"), option}, {}, input_mode::dev_null);
        EXPECT_EQ(result.err, "cannot write to standard output: No space left on device\n") << option;
        EXPECT_EQ(result.status, 1) << option;
    }
}

TEST(vlmsh_start, wrong_options_unreadable_input_and_no_temporary_directory_end_with_one)
{
    // Each bad use of --daemon prints the options text on standard output and the error on
    // standard error. 65536 is one past the largest port, and an address without a port is also
    // refused.
    const expected_run table[] = {
        {{"--daemon"}, "", options_text, "Error: the required argument for option '--daemon' is missing\n", 1},
        {{"--daemon", "127.0.0.1:65536"},
         "",
         options_text,
         "Error: the argument for option '--daemon' is invalid\n",
         1},
        {{"--daemon", "127.0.0.1"}, "", options_text, "Error: the argument for option '--daemon' is invalid\n", 1},
        {{"--daemon", "127.0.0.1:1", "--daemon", "127.0.0.1:2"},
         "",
         options_text,
         "Error: option '--daemon' cannot be specified more than once\n",
         1},
    };
    for (const auto &row : table) {
        std::vector<std::string> argv{bin_path("vlmsh")};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const process_result result = run(argv, {}, input_mode::dev_null);
        EXPECT_EQ(result.out, row.out) << testing::PrintToString(row.arguments);
        EXPECT_EQ(result.err, row.err) << testing::PrintToString(row.arguments);
        EXPECT_EQ(result.status, row.status) << testing::PrintToString(row.arguments);
    }

    // A TMPDIR naming a missing directory fails even --version, before any output. env sets it for
    // vlmsh only.
    const process_result no_temporary =
        run({"/usr/bin/env", "TMPDIR=/nonexistent", bin_path("vlmsh"), "--version"}, {}, input_mode::dev_null);
    EXPECT_EQ(no_temporary.out, "");
    EXPECT_EQ(no_temporary.err, "cannot get temporary directory: No such file or directory\n");
    EXPECT_EQ(no_temporary.status, 1);

    // Reading a directory fails with EISDIR, and vlmsh reports it as an input error.
    const process_result directory = run({"/bin/sh", "-c", "exec \"$0\" get a < /", bin_path("vlmsh")});
    EXPECT_EQ(directory.out, options_text);
    EXPECT_EQ(directory.err, "Could not read from input: Is a directory\nError: i/o error\n");
    EXPECT_EQ(directory.status, 1);
}

// Input without end, read into memory that runs out: an error of the input,
// not a crash or a message that names no cause.
TEST(vlmsh_start, endless_input_that_fills_the_memory_limit_ends_with_one)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    const process_result endless =
        run({"/bin/sh", "-c", "ulimit -v 400000 && exec \"$0\" put a < /dev/zero", bin_path("vlmsh")});
    // ulimit -v 400000 caps the address space at 400000 KiB. /dev/zero never ends, so reading it
    // whole runs out of memory, which vlmsh reports as a failure to read input.
    EXPECT_EQ(endless.out, options_text);
    EXPECT_EQ(endless.err, "Could not read from input: Cannot allocate memory\nError: i/o error\n");
    EXPECT_EQ(endless.status, 1);
}

TEST(vlmsh_start, a_node_that_is_not_there_ends_with_one)
{
    // Both a one-shot command and an interactive start (no arguments) fail before printing
    // anything, with the refusal reported as a caught exception.
    const std::string nobody = "127.0.0.1:" + std::to_string(free_port());
    for (const auto &arguments : {std::vector<std::string>{"get", "a"}, std::vector<std::string>{}}) {
        std::vector<std::string> argv{bin_path("vlmsh"), "--daemon", nobody};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const process_result result = run(argv, {}, input_mode::dev_null);
        EXPECT_EQ(result.out, "") << "no banner before connecting";
        EXPECT_EQ(result.err, "exception caught: connection refused by the node\n");
        EXPECT_EQ(result.status, 1);
    }
}

} // namespace
} // namespace vlm::test
