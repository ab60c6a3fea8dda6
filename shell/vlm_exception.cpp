#include "vlm_exception.hpp"

#include <cerrno>
#include <cstring>

namespace vlm::sh {

vlm_exception::vlm_exception(vlm_error_t error_code) noexcept : code(error_code)
{
    // errno is taken before the library writes the message, which may change it.
    if (code == vlm_error_system)
        saved_errno = errno;
    vlm_error(code, message, sizeof message);
}

vlm_exception::~vlm_exception() noexcept = default;

void translate_result(vlm_error_t code)
{
    if (code != vlm_error_success)
        throw vlm_exception(code);
}

std::string system_error_text(int saved_errno, vlm_error_t code)
{
    if (code != vlm_error_system)
        return {};
    return std::strerror(saved_errno);
}

} // namespace vlm::sh
