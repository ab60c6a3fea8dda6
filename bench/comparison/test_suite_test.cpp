#include "comparison/test_suite.hpp"

#include "vlm_test/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class test_suite_file : public ::testing::Test {
protected:
    std::string write(const std::string &content)
    {
        const std::string path = dir.path() + "/suite.info";
        std::ofstream(path) << content;
        return path;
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

// A suite nested deeper than any suite needs is refused before a tree is
// built: freeing a tree of 200000 levels overflowed the stack.
TEST_F(test_suite_file, nesting_deeper_than_a_suite_needs)
{
    const std::string braces_not_counted = "tests { \"{{{{\" { count 1\n size 1 } ; {{{{{{{{\n"
                                           "  multiple_put { count 2\n size 3 } key{{{{ \"{\\\"{{{\" }\n";
    struct row {
        std::string content;
        std::string error;
    };
    const row rows[] = {
        {nested(100), "unknown test type"}, // deep enough to reach the kinds
        {nested(101), "suite.info(102): nested deeper than 100 levels"},
        {nested(200000), "suite.info(102): nested deeper than 100 levels"},
        {"#include \"" + dir.path() + "/deep.info\"\n", "deep.info(102): nested deeper than 100 levels"},
        {"tests {\n# include \"" + dir.path() + "/deep.info\"\n}\n", "deep.info(101): nested deeper than 100 levels"},
        {braces_not_counted, "unknown test type"},
    };
    std::ofstream(dir.path() + "/deep.info") << nested(101);
    for (const auto &r : rows) {
        try {
            bench::load_test_suites(write(r.content));
            ADD_FAILURE() << "loaded: " << r.content.substr(0, 100);
        } catch (const std::exception &e) {
            EXPECT_THAT(e.what(), HasSubstr(r.error)) << r.content.substr(0, 100);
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
