#include "handed_out.hpp"

#include <cstdlib>
#include <cstring>

namespace vlm::api {

vlm_error_t hand_out_content(std::string_view content, const void **out, size_t *size)
{
    *out = nullptr;
    *size = 0;
    if (content.empty())
        return vlm_error_success;
    void *copy = std::malloc(content.size());
    if (!copy)
        return vlm_error_no_memory;
    std::memcpy(copy, content.data(), content.size());
    *out = copy;
    *size = content.size();
    return vlm_error_success;
}

vlm_error_t hand_out_text(std::string_view text, const char **out, size_t *length)
{
    *out = nullptr;
    *length = 0;
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy)
        return vlm_error_no_memory;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *out = copy;
    *length = text.size() + 1;
    return vlm_error_success;
}

vlm_error_t hand_out_aliases(const std::vector<std::string_view> &aliases, const char ***list, size_t *count)
{
    *list = nullptr;
    *count = 0;
    if (aliases.empty())
        return vlm_error_success;
    std::size_t bytes = aliases.size() * sizeof(const char *);
    for (const std::string_view alias : aliases)
        bytes += alias.size() + 1;
    void *block = std::malloc(bytes);
    if (!block)
        return vlm_error_no_memory;
    auto *pointers = static_cast<const char **>(block);
    char *text = static_cast<char *>(block) + aliases.size() * sizeof(const char *);
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        std::memcpy(text, aliases[i].data(), aliases[i].size());
        text[aliases[i].size()] = '\0';
        pointers[i] = text;
        text += aliases[i].size() + 1;
    }
    *list = pointers;
    *count = aliases.size();
    return vlm_error_success;
}

} // namespace vlm::api
