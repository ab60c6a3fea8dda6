// Pieces of the console and file line formats, written into fixed buffers
// without allocating.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

namespace vlm::log::detail {

// Writes `text` centred in `width` columns: width - (size + width) / 2 spaces
// before it, so that an odd remainder puts the larger half on the left, then
// spaces up to the width. A text of `width` characters or more is written
// whole, unpadded.
inline char *write_centred(char *out, std::string_view text, std::size_t width)
{
    const std::size_t before = text.size() >= width ? 0 : width - (text.size() + width) / 2;
    out = std::fill_n(out, before, ' ');
    out = std::copy(text.begin(), text.end(), out);
    const std::size_t written = before + text.size();
    return std::fill_n(out, written < width ? width - written : 0, ' ');
}

// The decimal digits of `value`, into `digits` (20 characters hold any
// 64-bit value); returns their count.
inline std::size_t decimal_digits(unsigned long value, char (&digits)[20])
{
    return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

// `value` in decimal, padded on the left with "0" to `width` digits; a
// longer value is written whole.
inline char *write_zero_padded(char *out, unsigned long value, std::size_t width)
{
    char digits[20];
    const std::size_t count = decimal_digits(value, digits);
    out = std::fill_n(out, count < width ? width - count : 0, '0');
    return std::copy_n(digits, count, out);
}

} // namespace vlm::log::detail
