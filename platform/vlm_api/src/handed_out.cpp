/*
 * Copies parts of a node answer into blocks from malloc that the caller later gives back to free.
 * Each function first clears its outputs, so a failure leaves null and zero. Each allocates
 * through a pending_block that frees the memory if an exception leaves early, and hands ownership
 * to the outputs only once the copy is complete.
 */
#include "handed_out.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vlm::api {
namespace {

// A block on its way to the caller: freed when an exception (a fault signal's, thrown into the copy) leaves
// before it is handed out.
using pending_block = std::unique_ptr<void, decltype(&std::free)>;

pending_block allocate(std::size_t bytes) { return pending_block(std::malloc(bytes), &std::free); }

} // namespace

vlm_error_t hand_out_content(std::string_view content, const void **out, size_t *size)
{
    *out = nullptr;
    *size = 0;
    // Empty content allocates nothing, so a null result from malloc can only mean no memory.
    if (content.empty())
        return vlm_error_success;
    pending_block copy = allocate(content.size());
    if (!copy)
        return vlm_error_no_memory;
    std::memcpy(copy.get(), content.data(), content.size());
    *out = copy.release();
    *size = content.size();
    return vlm_error_success;
}

vlm_error_t hand_out_text(std::string_view text, const char **out, size_t *length)
{
    *out = nullptr;
    *length = 0;
    // Unlike content, an empty text still gets a one-byte block holding only the terminator, with
    // a length of 1.
    pending_block block = allocate(text.size() + 1);
    if (!block)
        return vlm_error_no_memory;
    auto *copy = static_cast<char *>(block.get());
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *out = static_cast<const char *>(block.release());
    *length = text.size() + 1;
    return vlm_error_success;
}

vlm_error_t hand_out_aliases(const std::vector<std::string_view> &aliases, const char ***list, size_t *count)
{
    *list = nullptr;
    *count = 0;
    if (aliases.empty())
        return vlm_error_success;
    // With 8-byte pointers, the aliases "ab" and "c" need 16 + 3 + 2 = 21 bytes, with the pointers
    // first and the texts packed after them.
    std::size_t bytes = aliases.size() * sizeof(const char *);
    for (const std::string_view alias : aliases)
        bytes += alias.size() + 1;
    pending_block block = allocate(bytes);
    if (!block)
        return vlm_error_no_memory;
    auto *pointers = static_cast<const char **>(block.get());
    char *text = static_cast<char *>(block.get()) + aliases.size() * sizeof(const char *);
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        std::memcpy(text, aliases[i].data(), aliases[i].size());
        text[aliases[i].size()] = '\0';
        pointers[i] = text;
        text += aliases[i].size() + 1;
    }
    *list = static_cast<const char **>(block.release());
    *count = aliases.size();
    return vlm_error_success;
}

} // namespace vlm::api
