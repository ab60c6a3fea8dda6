// The test-suite file: an INFO property tree whose node "tests" lists the
// tests in order, each child named by its kind with the sub-keys "count"
// (iterations) and "size" (bytes of each value):
//
//   tests
//   {
//       multiple_put { count 1000
//                      size 64 }
//   }
#pragma once

#include "comparison/test_kinds.hpp"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace bench {

// The tests of the file at path, in file order. Throws, and returns nothing,
// when the file cannot be read or is not INFO text, when "tests" is missing,
// on an unknown kind ("unknown test type"), and on a missing or non-numeric
// "count" or "size". See read_suite_tree for the file itself.
std::vector<test> load_test_suites(std::string path);

namespace detail {

// The INFO tree of the file at path and of the files it includes, each read
// once (a pipe or a FIFO works, also when included twice); a file past 64
// MiB fails with "FILE: larger than 67108864 bytes". Throws the INFO
// reader's error where it fails, for an included file with that file's name
// and line; a file that includes itself, by any name, fails at once, as the
// reader does after 100 includes ("include depth too large, probably
// recursive include"). Before any of it is read into a tree, braces that
// nest deeper than 100 levels, counted across includes, fail with
// "FILE(LINE): nested deeper than 100 levels", and included text past 4 MiB,
// counted each time a file is included, with "FILE(LINE): includes expand
// to more than 4194304 bytes".
boost::property_tree::ptree read_suite_tree(const std::string &path);

// One child of "tests": its key names the kind.
struct test_config_parser {
    test operator()(const boost::property_tree::ptree::value_type &entry) const;
};

} // namespace detail
} // namespace bench
