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
// "count" or "size", and, before reading any of it into a tree, when its
// braces nest deeper than 100 levels ("FILE(LINE): nested deeper than 100
// levels").
std::vector<test> load_test_suites(std::string path);

namespace detail {

// One child of "tests": its key names the kind.
struct test_config_parser {
    test operator()(const boost::property_tree::ptree::value_type &entry) const;
};

} // namespace detail
} // namespace bench
