// A text of bounded length built in place, for code that must neither
// allocate nor fail: fault descriptions and the emergency dump. Whatever does
// not fit is dropped without a mark.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vlm::sys::detail {

// Wrappers that say how a number is written.
struct unsigned_decimal {
    std::uint64_t value;
};
struct signed_decimal {
    std::int64_t value;
};
// Exactly 16 lower-case hexadecimal digits, zero-filled on the left.
struct hex16 {
    std::uint64_t value;
};

template <std::size_t Capacity>
class fixed_text {
public:
    fixed_text &operator<<(const char *text) { return append(text, std::strlen(text)); }

    fixed_text &operator<<(unsigned_decimal number)
    {
        char digits[20];
        std::size_t count = 0;
        do {
            digits[sizeof digits - ++count] = static_cast<char>('0' + number.value % 10);
            number.value /= 10;
        } while (number.value != 0);
        return append(digits + sizeof digits - count, count);
    }

    fixed_text &operator<<(signed_decimal number)
    {
        if (number.value >= 0)
            return *this << unsigned_decimal{static_cast<std::uint64_t>(number.value)};
        // Negated in unsigned arithmetic, so that the most negative value is written too.
        return *this << "-" << unsigned_decimal{0 - static_cast<std::uint64_t>(number.value)};
    }

    fixed_text &operator<<(hex16 number)
    {
        char digits[16];
        for (std::size_t i = sizeof digits; i-- > 0; number.value >>= 4)
            digits[i] = "0123456789abcdef"[number.value & 0xf];
        return append(digits, sizeof digits);
    }

    const char *data() const { return chars_.data(); }
    std::size_t size() const { return size_; }

private:
    fixed_text &append(const char *text, std::size_t length)
    {
        const auto kept = std::min(length, Capacity - size_);
        std::memcpy(chars_.data() + size_, text, kept);
        size_ += kept;
        return *this;
    }

    std::array<char, Capacity> chars_;
    std::size_t size_ = 0;
};

} // namespace vlm::sys::detail
