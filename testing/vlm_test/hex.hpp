// Bytes as lower-case hexadecimal text, two digits a byte, for comparing
// frames with captured ones and for readable failure messages.
#pragma once

#include <string>

namespace vlm::test {

inline std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        text.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(byte) & 0xf]);
    }
    return text;
}

} // namespace vlm::test
