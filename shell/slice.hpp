// A non-owning range of bytes inside a buffer that someone else owns.
//
// Slices let a parsed command refer to its content in place, so that a large
// content is never copied by the parser. A slice is valid only as long as the
// buffer it points into lives unchanged.
#pragma once

#include <cstddef>

namespace vlm {

struct slice {
    const unsigned char *begin = nullptr;
    const unsigned char *end = nullptr; // one past the last byte

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool empty() const { return begin == end; }
};

} // namespace vlm
