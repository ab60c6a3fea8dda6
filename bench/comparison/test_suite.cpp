#include "comparison/test_suite.hpp"

#include <boost/property_tree/info_parser.hpp>

#include <algorithm>
#include <stdexcept>

namespace bench {

namespace detail {

namespace {

// The property tree's own conversion, except that a minus sign is refused:
// the stream would turn "-1" into the largest count instead of failing.
struct unsigned_translator {
    using internal_type = std::string;
    using external_type = unsigned long;

    boost::optional<unsigned long> get_value(const std::string &text) const
    {
        if (text.find('-') != std::string::npos)
            return boost::none;
        return boost::property_tree::translator_between<std::string, unsigned long>::type().get_value(text);
    }
};

template <typename Kind>
test make(const boost::property_tree::ptree &settings)
{
    Kind kind;
    kind.count = settings.get<unsigned long>("count", unsigned_translator());
    kind.size = settings.get<unsigned long>("size", unsigned_translator());
    return kind;
}

} // namespace

test test_config_parser::operator()(const boost::property_tree::ptree::value_type &entry) const
{
    const std::string &kind = entry.first;
    if (kind == "single_put_multiple_get")
        return make<single_put_multiple_get>(entry.second);
    if (kind == "multiple_put")
        return make<multiple_put>(entry.second);
    if (kind == "multiple_put_remain")
        return make<multiple_put_remain>(entry.second);
    if (kind == "multiple_put_get_delete")
        return make<multiple_put_get_delete>(entry.second);
    if (kind == "multiple_put_get_update_delete")
        return make<multiple_put_get_update_delete>(entry.second);
    throw std::runtime_error("unknown test type");
}

} // namespace detail

std::vector<test> load_test_suites(std::string path)
{
    boost::property_tree::ptree file;
    boost::property_tree::read_info(path, file);
    const auto &tests = file.get_child("tests");
    std::vector<test> suite(tests.size());
    std::transform(tests.begin(), tests.end(), suite.begin(), detail::test_config_parser());
    return suite;
}

} // namespace bench
