#include <vlm/standard_streams.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace vlm::sys {

namespace {

// Passes std::cout's output on to the buffer the stream had, and keeps the
// errno of the last write that failed: once the stream has failed, its state
// no longer tells why, and errno has long been overwritten.
class error_keeping_buffer : public std::streambuf {
public:
    explicit error_keeping_buffer(std::streambuf *target) : target_(target) {}

    // The errno of the last failed write; 0 while none failed.
    int last_error() const { return last_error_; }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        return pass_on([&] { return target_->sputc(traits_type::to_char_type(c)); },
                       [](int_type result) { return traits_type::eq_int_type(result, traits_type::eof()); });
    }

    std::streamsize xsputn(const char *text, std::streamsize count) override
    {
        return pass_on([&] { return target_->sputn(text, count); },
                       [count](std::streamsize written) { return written < count; });
    }

    int sync() override
    {
        return pass_on([&] { return target_->pubsync(); }, [](int result) { return result != 0; });
    }

private:
    // Runs one write on the target. errno is the caller's again after a
    // write that succeeds (an output expression may still read it), and the
    // write's own after one that fails.
    template <typename Write, typename Failed>
    auto pass_on(Write write, Failed failed) -> decltype(write())
    {
        const int caller_errno = errno;
        errno = 0;
        const auto result = write();
        if (failed(result))
            last_error_ = errno != 0 ? errno : EIO;
        else
            errno = caller_errno;
        return result;
    }

    std::streambuf *const target_;
    int last_error_ = 0;
};

// Put in place before main, so that no failed write goes unseen. Never
// destroyed: the stream is flushed through it up to the very end.
error_keeping_buffer *const kept_errors = [] {
    auto *const buffer = new error_keeping_buffer(std::cout.rdbuf());
    std::cout.rdbuf(buffer);
    return buffer;
}();

} // namespace

void reserve_standard_descriptors() noexcept
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are all open by now, so open takes this one.
        const int placeholder = ::open("/dev/null", descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (placeholder >= 0 && placeholder != descriptor)
            ::close(placeholder);
    }
}

namespace {

// The reason of a write to std::cout that failed just now, errno cleared before it.
std::error_code output_error()
{
    // The stream's buffer is another one once something replaced it (the
    // logger's console sink, say): then only this write's errno is known.
    const int error = std::cout.rdbuf() == kept_errors ? kept_errors->last_error() : errno;
    return {error != 0 ? error : EIO, std::generic_category()};
}

} // namespace

std::error_code flush_standard_output()
{
    errno = 0;
    if (std::cout && std::cout.flush())
        return {};
    return output_error();
}

void exit_after_output(int status) { std::exit(status_after_output(status, flush_standard_output())); }

std::error_code write_standard_output(const std::string &text)
{
    auto &out = *std::cout.rdbuf();
    const auto size = static_cast<std::streamsize>(text.size());
    errno = 0;
    if (out.sputn(text.data(), size) == size && out.pubsync() == 0)
        return {};
    return output_error();
}

int status_after_output(int status, std::error_code error)
{
    if (!error)
        return status;
    std::cerr << "cannot write to standard output: " << error.message() << std::endl;
    return 1;
}

} // namespace vlm::sys
