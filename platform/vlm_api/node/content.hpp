// The bytes of a stored entry, shared by the store and the answers that are
// still sending them: replacing or removing an entry never waits for a send,
// and a get hands out the stored bytes without copying them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace vlm::node {

class content {
public:
    content() = default;
    // A copy of bytes, in memory of its own.
    content(std::string_view bytes);
    content(const char *text) : content(std::string_view(text)) {}
    // bytes within memory that owner keeps alive, such as the frame a put
    // arrived in: no copy.
    content(std::shared_ptr<const void> owner, std::string_view bytes) : owner_(std::move(owner)), bytes_(bytes) {}

    std::string_view bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    friend bool operator==(const content &stored, std::string_view bytes) { return stored.bytes_ == bytes; }

private:
    std::shared_ptr<const void> owner_;
    std::string_view bytes_;
};

} // namespace vlm::node
