// Loaded into vlmsh by its tests with LD_PRELOAD: the signal named by
// VLM_TEST_SIGNAL is sent to the calling thread once, while a large result
// (64 MiB or more) is handled: with VLM_TEST_AT=copy in the middle of its
// copy (a memcpy, half of it done), with VLM_TEST_AT=free as the library's
// buffer is handed back (vlm_free_buffer, before the block is freed).
//
// No C library header declares memcpy here: theirs is non-throwing, and the
// handler's exception is to pass through this one as through the C library's.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr std::size_t large = std::size_t{64} << 20;

// Through a plain pointer: tgkill is declared non-throwing.
int (*volatile send_signal)(pid_t, pid_t, int) = tgkill;

bool first_at(const char *point)
{
    static std::atomic<bool> sent{false};
    const char *const at = std::getenv("VLM_TEST_AT");
    const char *const signal_number = std::getenv("VLM_TEST_SIGNAL");
    return at != nullptr && signal_number != nullptr && std::string_view(at) == point && !sent.exchange(true);
}

void send() { send_signal(getpid(), gettid(), std::atoi(std::getenv("VLM_TEST_SIGNAL"))); }

} // namespace

extern "C" void *memmove(void *target, const void *source, std::size_t size) noexcept;

extern "C" void *memcpy(void *target, const void *source, std::size_t size) noexcept(false)
{
    if (size < large || !first_at("copy"))
        return memmove(target, source, size);
    const std::size_t half = size / 2;
    memmove(target, source, half);
    send();
    memmove(static_cast<char *>(target) + half, static_cast<const char *>(source) + half, size - half);
    return target;
}

extern "C" void vlm_free_buffer(void *handle, const void *buffer) noexcept(false)
{
    if (buffer != nullptr && malloc_usable_size(const_cast<void *>(buffer)) >= large && first_at("free"))
        send();
    using free_function = void (*)(void *, const void *);
    static const auto next = reinterpret_cast<free_function>(dlsym(RTLD_NEXT, "vlm_free_buffer"));
    next(handle, buffer);
}
