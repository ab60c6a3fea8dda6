// Copies of node answers handed to the caller in memory it gives back with
// vlm_free_buffer or vlm_free_results (both release it with free()).
#pragma once

#include "vlm_api.h"

#include <string_view>
#include <vector>

namespace vlm::api {

// An empty content is handed out as a null pointer and a size of 0.
vlm_error_t hand_out_content(std::string_view content, const void **out, size_t *size);

// A NUL-terminated copy; length counts the terminator.
vlm_error_t hand_out_text(std::string_view text, const char **out, size_t *length);

// One allocation: the pointer array followed by the NUL-terminated texts.
// No aliases: a null list and a count of 0.
vlm_error_t hand_out_aliases(const std::vector<std::string_view> &aliases, const char ***list, size_t *count);

} // namespace vlm::api
