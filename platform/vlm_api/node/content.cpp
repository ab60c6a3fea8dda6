#include "content.hpp"

#include <cstring>

namespace vlm::node {

content::content(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // Not zero-filled: the bytes are written at once.
    std::shared_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    bytes_ = std::string_view(copy.get(), bytes.size());
    owner_ = std::move(copy);
}

} // namespace vlm::node
