#include "comparison/test_suite.hpp"

#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/info_parser.hpp>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class test_suite_file : public ::testing::Test {
protected:
    std::string write(const std::string &content) { return write_file("suite.info", content); }

    // A file of the temporary folder; returns its path.
    std::string write_file(const std::string &name, const std::string &content)
    {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }

    // An #include line for a file of the temporary folder.
    std::string include(const std::string &name) const { return "#include \"" + dir.path() + "/" + name + "\"\n"; }

    // What loading path raises; empty when it loads.
    static std::string load_error(const std::string &path)
    {
        try {
            bench::load_test_suites(path);
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    }

    vlm::test::temp_dir dir;
};

struct kind_and_settings {
    int which;
    std::uint64_t size;
    std::uint64_t count;
};

kind_and_settings describe(const bench::test &t)
{
    return boost::apply_visitor(
        [&](const auto &kind) {
            return kind_and_settings{t.which(), kind.size, kind.count};
        },
        t);
}

TEST_F(test_suite_file, every_kind_in_file_order)
{
    const auto suite =
        bench::load_test_suites(write("; a comment\n"
                                      "tests\n"
                                      "{\n"
                                      "  multiple_put_get_update_delete { count 5\n size 6 }\n"
                                      "  single_put_multiple_get { size 1024\n count 1000 }\n"
                                      "  multiple_put { count \" 3 \"\n size 4\n comment ignored }\n"
                                      "  multiple_put_remain \"own value not read\" { count 7\n size 0 }\n"
                                      "  multiple_put_get_delete { count 0\n size 18446744073709551615 }\n"
                                      "  multiple_put { count 1\n size 2 }\n"
                                      "}\n"));
    ASSERT_EQ(suite.size(), 6u);
    const kind_and_settings expected[] = {
        {4, 6, 5}, {0, 1024, 1000}, {1, 4, 3}, {2, 0, 7}, {3, 18446744073709551615ull, 0}, {1, 2, 1}};
    for (std::size_t i = 0; i < suite.size(); ++i) {
        const auto got = describe(suite[i]);
        EXPECT_EQ(got.which, expected[i].which) << i;
        EXPECT_EQ(got.size, expected[i].size) << i;
        EXPECT_EQ(got.count, expected[i].count) << i;
    }
}

TEST_F(test_suite_file, tests_without_children)
{
    EXPECT_TRUE(bench::load_test_suites(write("tests\n{\n}\n")).empty());
    EXPECT_TRUE(bench::load_test_suites(write("tests\n")).empty());
}

TEST_F(test_suite_file, errors)
{
    struct row {
        const char *content;
        const char *error;
    };
    const row rows[] = {
        {"other { }\n", "No such node (tests)"},
        {"tests { Multiple_put { count 1\n size 1 } }\n", "unknown test type"},
        {"tests { multiple_put { } }\n", "No such node (count)"},
        {"tests { multiple_put { size 1 } }\n", "No such node (count)"},
        {"tests { multiple_put { count 1 } }\n", "No such node (size)"},
        {"tests { multiple_put { count 1000x\n size 1 } }\n", "conversion of data to type"},
        {"tests { multiple_put { count 1\n size 1.5 } }\n", "conversion of data to type"},
        {"tests { multiple_put { count -1\n size 1 } }\n", "conversion of data to type"},
        {"tests { multiple_put { count 18446744073709551616\n size 1 } }\n", "conversion of data to type"},
        {"tests { multiple_put { count 1\n size 1 } } { \n", "suite.info(2): unexpected {"},
    };
    for (const auto &r : rows) {
        try {
            bench::load_test_suites(write(r.content));
            ADD_FAILURE() << "loaded: " << r.content;
        } catch (const std::exception &e) {
            EXPECT_THAT(e.what(), HasSubstr(r.error)) << r.content;
        }
    }
}

// levels braces opened under "tests", each by a child "a", then closed.
std::string nested(int levels)
{
    std::string text = "tests\n";
    for (int i = 0; i < levels; ++i)
        text += i == 0 ? "{\n" : "a {\n";
    for (int i = 0; i < levels; ++i)
        text += "}\n";
    return text;
}

// levels braces opened, each by a child "a", then closed.
std::string nested_below(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "a {\n";
    for (int i = 0; i < levels; ++i)
        text += "}\n";
    return text;
}

// A suite nested deeper than any suite needs is refused before a tree is
// built: freeing a tree of 200000 levels overflowed the stack. The levels
// count across includes, in the files that the INFO reader reads.
TEST_F(test_suite_file, nesting_deeper_than_a_suite_needs)
{
    const std::string braces_not_counted = "tests { \"{{{{\" { count 1\n size 1 } ; {{{{{{{{\n"
                                           "  multiple_put { count 2\n size 3 } key{{{{ \"{\\\"{{{\" }\n";
    std::ofstream(dir.path() + "/deep.info") << nested(101);
    std::ofstream(dir.path() + "/deeper.info") << nested(200000);
    std::ofstream(dir.path() + "/99.info") << nested_below(99);
    std::ofstream(dir.path() + "/100.info") << nested_below(100);
    // Named x\"y in the include: the reader opens x"y, never x\.
    std::ofstream(dir.path() + "/x\"y") << nested(1000000);
    std::ofstream(dir.path() + "/x\\") << "tests\n";
    // A chain of 101 includes, as many as the reader follows, to a deep suite.
    for (int i = 1; i <= 100; ++i)
        std::ofstream(dir.path() + "/chain" + std::to_string(i)) << include("chain" + std::to_string(i + 1));
    std::ofstream(dir.path() + "/chain101") << nested(200000);
    struct row {
        std::string content;
        std::string error;
    };
    const row rows[] = {
        {nested(100), "unknown test type"}, // deep enough to reach the kinds
        {nested(101), "suite.info(102): nested deeper than 100 levels"},
        {nested(200000), "suite.info(102): nested deeper than 100 levels"},
        {include("deep.info"), "deep.info(102): nested deeper than 100 levels"},
        {"tests {\n# include \"" + dir.path() + "/deep.info\"\n}\n", "deep.info(101): nested deeper than 100 levels"},
        {"tests {\n" + include("99.info") + "}\n", "unknown test type"},
        {"tests {\n" + include("100.info") + "}\n", "100.info(100): nested deeper than 100 levels"},
        {"tests {\n" + include("99.info") + "a {\n" + include("99.info") + "}\n}\n",
         "99.info(99): nested deeper than 100 levels"},
        {"#include \"" + dir.path() + "/x\\\"y\"\n", "x\"y(102): nested deeper than 100 levels"},
        {include("chain1"), "chain101(102): nested deeper than 100 levels"},
        {braces_not_counted, "unknown test type"},
    };
    for (const auto &r : rows)
        EXPECT_THAT(load_error(write(r.content)), HasSubstr(r.error)) << r.content.substr(0, 100);
}

// Each file is read once, however often it is included: a FIFO is drained
// by its one read, and a file that includes itself is refused at once, not
// after the 2^100 paths of a file that includes itself twice. What the
// includes expand to is bounded, so no file is walked for ever.
TEST_F(test_suite_file, includes_read_once)
{
    const std::string tests = "tests { multiple_put { count 3\n size 4 } }\n";
    std::ofstream(dir.path() + "/tests.info") << tests;
    std::ofstream(dir.path() + "/kind.info") << "multiple_put { count 3\n size 4 }\n";
    const std::string self = dir.path() + "/self.info";
    std::ofstream(self) << "#include \"" + self + "\"\n#include \"" + self + "\"\n" + tests;
    std::ofstream(dir.path() + "/alias.info") << "#include \"" + dir.path() + "/./alias.info\"\n";
    std::ofstream(dir.path() + "/ping.info") << include("pong.info");
    std::ofstream(dir.path() + "/pong.info") << include("ping.info");
    // 100 files, each including the next twice, would be read 2^100 times:
    // what the includes expand to is refused past 4 MiB, here in the third
    // reading of the last file, one line of 1.5 MiB.
    for (int i = 1; i <= 100; ++i)
        std::ofstream(dir.path() + "/twice" + std::to_string(i))
            << include("twice" + std::to_string(i + 1)) + include("twice" + std::to_string(i + 1));
    std::ofstream(dir.path() + "/twice101") << "; " + std::string(1536 * 1024, 'x');
    // Included text counts with a line break for each line, the last too.
    const std::size_t limit = 4 * 1024 * 1024;
    std::ofstream(dir.path() + "/at_limit.info") << tests + "; " + std::string(limit - 1 - tests.size() - 2, 'x');
    std::ofstream(dir.path() + "/past_limit.info") << tests + "; " + std::string(limit - tests.size() - 2, 'x');
    const std::string too_much = "): includes expand to more than 4194304 bytes";
    struct row {
        std::string path;
        std::string error;
    };
    const row rows[] = {
        {write_file("twice_main.info", include("twice1")), dir.path() + "/twice101(1" + too_much},
        {write_file("zero_main.info", "#include \"/dev/zero\"\n"), "/dev/zero(1" + too_much},
        {write_file("at_limit_main.info", include("at_limit.info")), ""},
        {write_file("past_limit_main.info", include("past_limit.info")), dir.path() + "/past_limit.info(3" + too_much},
        {self, self + "(1): include depth too large, probably recursive include"},
        {dir.path() + "/alias.info",
         dir.path() + "/alias.info(1): include depth too large, probably recursive include"},
        {write_file("ping_main.info", include("ping.info")),
         dir.path() + "/pong.info(1): include depth too large, probably recursive include"},
        {write(include("suite.info")),
         dir.path() + "/suite.info(1): include depth too large, probably recursive include"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(load_error(r.path), r.error) << r.path;

    const std::string fifo = dir.path() + "/tests.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const vlm::test::background_process writer(
        {"/bin/sh", "-c", "cat \"$0\" > \"$1\"", dir.path() + "/kind.info", fifo}, "suite_fifo_writer");
    const auto twice =
        bench::load_test_suites(write("tests {\n#include \"" + fifo + "\"\n#include \"" + fifo + "\"\n}\n"));
    EXPECT_EQ(twice.size(), 2u);
}

// The tree read from a suite and its includes is the INFO reader's, and so
// is every error, named by the file and line where the reader fails.
TEST_F(test_suite_file, includes_as_the_reader_reads_them)
{
    const std::string tests = "multiple_put { count 1\n size 2 }\n";
    std::ofstream(dir.path() + "/tests.info") << tests;
    std::ofstream(dir.path() + "/q\"uote.info") << tests;
    std::ofstream(dir.path() + "/key.info") << "k v\n";
    std::ofstream(dir.path() + "/nul.info") << std::string("k v\0 {\n", 7);
    std::ofstream(dir.path() + "/continued.info") << "k \"v\" \\\n";
    std::ofstream(dir.path() + "/opens.info") << "{\n}\n";
    std::ofstream(dir.path() + "/unclosed.info") << "a {\n";
    std::ofstream(dir.path() + "/closes.info") << "}\n";
    std::ofstream(dir.path() + "/bad.info") << "a {\n b \\q\n}\n";
    for (int i = 1; i <= 101; ++i)
        std::ofstream(dir.path() + "/link" + std::to_string(i)) << include("link" + std::to_string(i + 1));
    std::ofstream(dir.path() + "/link102") << tests;
    const std::string contents[] = {
        // Trees
        "tests {\n" + include("tests.info") + "}\n",
        "tests {\n" + include("tests.info") + include("tests.info") + "}\n",
        "tests {\n#include \"" + dir.path() + "/q\\\"uote.info\"\n}\n",
        // An include leaves its includer as it was: a "{" opens the key before it,
        "tests\n" + include("key.info") + "{\n" + tests + "}\n",
        // and a value goes on after it.
        "tests \"a\" \\\n" + include("key.info") + "   \"b\"\n",
        "tests {\n" + include("continued.info") + "}\n",
        "tests {\n" + include("nul.info") + "}\n",
        "tests {\n" + include("link2") + "}\n", // 101 includes
        "  #  include   \"" + dir.path() + "/tests.info\"  \r\n",
        // Errors
        include("link1"), // 102 includes
        "tests {\n" + include("missing.info") + "}\n",
        include("tests.info").substr(0, include("tests.info").size() - 1) + " x\n",
        "#includes \"" + dir.path() + "/tests.info\"\n",
        "#\n",
        "#include " + dir.path() + "/tests.info\n",
        "#include \"a\\qb\"\n",
        "#include \"unterminated\n",
        include("opens.info"),
        "tests {\n" + include("unclosed.info") + "}\n",
        "tests {\n" + include("closes.info") + "}\n",
        include("bad.info"),
        "tests \"a\" \\ x\n",
        "\"k\" \\\n",
        "k \"v\" \\\nnext\n",
        "k \"v\" \\\n}\n",
        "}\n",
        "{\n",
        "a {\n\n",
        "a\\",
        "a \"b\n",
        "a {\n b }\n } c\n",
    };
    for (const auto &content : contents) {
        const std::string path = write(content);
        boost::property_tree::ptree expected;
        std::string expected_error;
        try {
            boost::property_tree::read_info(path, expected);
        } catch (const std::exception &e) {
            expected_error = e.what();
        }
        try {
            const auto tree = bench::detail::read_suite_tree(path);
            EXPECT_EQ(expected_error, "") << content;
            EXPECT_TRUE(tree == expected) << content;
        } catch (const std::exception &e) {
            EXPECT_EQ(e.what(), expected_error) << content;
        }
    }
}

TEST_F(test_suite_file, unreadable_file)
{
    const std::string missing = dir.path() + "/missing.info";
    try {
        bench::load_test_suites(missing);
        ADD_FAILURE();
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()), missing + ": cannot open file for reading");
    }
    try {
        bench::load_test_suites(dir.path());
        ADD_FAILURE();
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()), dir.path() + ": cannot read file");
    }
}

} // namespace
