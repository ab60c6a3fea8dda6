#include "utilities/keys_and_values.hpp"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace bench {

const std::string allowed_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

namespace {

// One index below bound by downscaling, drawing again from the top remainder
// of the generator's range. Written out rather than left to a standard
// distribution, whose method the standard library may change: the values
// must be the same texts with every build.
std::uint32_t draw_index(std::mt19937 &generator, std::uint32_t bound)
{
    const std::uint32_t scaling = 0xFFFFFFFFu / bound;
    const std::uint32_t limit = bound * scaling;
    std::uint32_t drawn;
    do {
        drawn = static_cast<std::uint32_t>(generator());
    } while (drawn >= limit);
    return drawn / scaling;
}

} // namespace

std::string generate_input(std::uint64_t length)
{
    std::mt19937 generator; // the default seed, on purpose: equal lengths give equal texts
    const auto bound = static_cast<std::uint32_t>(allowed_chars.size());
    std::string value(length, ' ');
    for (auto &c : value)
        c = allowed_chars[draw_index(generator, bound)];
    return value;
}

std::string generate_unique_alias(std::uint64_t n)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const auto thread = static_cast<std::uint32_t>(syscall(SYS_gettid));
    const auto process = static_cast<std::uint32_t>(getpid());
    const auto micros = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_usec);
    return detail::compose_alias(process, thread, micros, n);
}

namespace detail {

std::string compose_alias(std::uint32_t process, std::uint32_t thread, std::uint64_t micros, std::uint64_t n)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%x/%x/%llx/%llx", process, thread,
                                     static_cast<unsigned long long>(micros), static_cast<unsigned long long>(n));
    return std::string(text, static_cast<std::size_t>(length));
}

} // namespace detail
} // namespace bench
