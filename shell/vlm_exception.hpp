// Client-library failures as exceptions, and their messages.
#pragma once

#include <vlm_api.h>

#include <exception>
#include <string>

namespace vlm::sh {

// A non-zero library code with the library's message for it. For code 1 (a
// system error) the errno of the moment the exception was built is kept.
class vlm_exception : public std::exception {
public:
    explicit vlm_exception(vlm_error_t error_code) noexcept;
    ~vlm_exception() noexcept override;

    const char *what() const noexcept override { return message; }

    char message[100] = {};
    int saved_errno = 0;
    vlm_error_t code;
};

// Returns for 0; throws vlm_exception(code) for any other code.
void translate_result(vlm_error_t code);

// strerror of the saved errno for code 1 (a system error); empty otherwise.
std::string system_error_text(int saved_errno, vlm_error_t code);

} // namespace vlm::sh
