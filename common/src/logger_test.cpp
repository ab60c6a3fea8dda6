#include <vlm/logger.hpp>

#include <string>

#include <gtest/gtest.h>

namespace {

using vlm::log::log_level;

TEST(level_name, names_each_level_and_unknown_otherwise)
{
    struct name_case {
        int value;
        char const *name;
    };
    for (auto const &row : {name_case{0, "detailed"}, name_case{1, "debug"}, name_case{2, "info"},
                            name_case{3, "warning"}, name_case{4, "error"}, name_case{5, "panic"},
                            name_case{6, "unknown"}, name_case{-1, "unknown"}, name_case{1 << 30, "unknown"}})
        EXPECT_EQ(std::string(vlm::log::level_name(static_cast<log_level>(row.value))), row.name) << row.value;
}

// Neither program creates a logger: emit and flush must then be harmless for
// any level and any message, even one with too few arguments.
TEST(emit, without_a_logger_returns_at_once)
{
    ASSERT_EQ(vlm::log::__logger, nullptr);
    for (int level = -1; level <= 6; ++level) {
        EXPECT_NO_THROW(vlm::log::emit(static_cast<log_level>(level), boost::format("%s and %d") % "one"));
        EXPECT_NO_THROW(vlm::log::emit(static_cast<log_level>(level), boost::format(std::string(5000, 'x'))));
    }
    EXPECT_NO_THROW(vlm::log::flush());
}

} // namespace
