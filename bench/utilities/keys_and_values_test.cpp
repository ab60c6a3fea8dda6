/*
 * Checks both generators: a value is a fixed text per length, the same in every thread and drawn
 * from the 62 allowed characters; a key is the unpadded lower-case hexadecimal text of its four
 * numbers, starts with this process and thread, and changes with the microsecond and the thread.
 */
#include "utilities/keys_and_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using ::testing::MatchesRegex;

TEST(generate_input, texts_are_fixed_by_length)
{
    EXPECT_EQ(bench::generate_input(0), "");
    EXPECT_EQ(bench::generate_input(5), "Yi5Zh");
    EXPECT_EQ(bench::generate_input(10), "Yi5Zh95nNt");
    // Each call builds a new generator with the default seed, so asking for a length again gives
    // the same text.
    EXPECT_EQ(bench::generate_input(5), "Yi5Zh") << "a second call starts from the same state";

    const std::string long_value = bench::generate_input(100000);
    EXPECT_EQ(long_value.size(), 100000u);
    // All values come from the same draw sequence, so a longer value starts with every shorter
    // one.
    EXPECT_EQ(long_value.substr(0, 10), "Yi5Zh95nNt");
    EXPECT_EQ(long_value.find_first_not_of(bench::allowed_chars), std::string::npos);
}

TEST(generate_input, same_text_in_another_thread)
{
    std::string in_thread;
    std::thread([&] { in_thread = bench::generate_input(10); }).join();
    EXPECT_EQ(in_thread, "Yi5Zh95nNt");
}

TEST(generate_input, alphabet_ends_with_the_zero_digit)
{
    ASSERT_EQ(bench::allowed_chars.size(), 62u);
    EXPECT_EQ(bench::allowed_chars, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
}

TEST(generate_unique_alias, text_of_the_four_numbers)
{
    struct row {
        std::uint32_t process, thread;
        std::uint64_t micros, n;
        const char *key;
    };
    // Zero gives single digits with no padding. The all-ones row is the longest key:
    // 8+1+8+1+16+1+16 = 51 characters, which fits compose_alias's 64-character buffer.
    const row rows[] = {
        {4660, 4661, 1400000000ull * 1000000 + 5, 2000, "1234/1235/4f94ae6af8005/7d0"},
        {4660, 4661, 1400000000ull * 1000000 + 5, 0, "1234/1235/4f94ae6af8005/0"},
        {0, 0, 0, 0, "0/0/0/0"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull, ~0ull, "ffffffff/ffffffff/ffffffffffffffff/ffffffffffffffff"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(bench::detail::compose_alias(r.process, r.thread, r.micros, r.n), r.key);
}

TEST(generate_unique_alias, names_this_process_and_thread)
{
    char prefix[32];
    // The trailing "/" keeps a process id such as 12 from matching a key that starts with 123.
    std::snprintf(prefix, sizeof prefix, "%x/%x/", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(syscall(SYS_gettid)));
    const std::string key = bench::generate_unique_alias(0);
    EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
    EXPECT_THAT(key, MatchesRegex("[0-9a-f]+/[0-9a-f]+/[0-9a-f]+/0"));
}

TEST(generate_unique_alias, differs_by_microsecond_and_by_thread)
{
    const std::string first = bench::generate_unique_alias(7);
    // Process, thread and n are equal, so only the microsecond field can set the two keys apart.
    // The 2 ms pause lets the clock move.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string later = bench::generate_unique_alias(7);
    EXPECT_NE(first, later);

    std::string other_thread;
    std::thread([&] { other_thread = bench::generate_unique_alias(7); }).join();
    // Takes the text up to the second "/": the process and thread fields. The process is shared,
    // so any difference comes from the thread id.
    const auto second_field = [](const std::string &key) { return key.substr(0, key.find('/', key.find('/') + 1)); };
    EXPECT_NE(second_field(first), second_field(other_thread));
}

} // namespace
