// Loaded into vlmsh by its tests with LD_PRELOAD: the first recv that is to
// wait for bytes (one without MSG_DONTWAIT) writes through a null pointer
// before it reads anything, a real fault while the client library waits for
// an answer that is on its way. Every other recv is the system's.
#include <atomic>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

// Out of the sanitizers' reach: they would report the write instead of
// letting it fault.
__attribute__((no_sanitize("address", "undefined"))) void write_through_null()
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

} // namespace

extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    static std::atomic<bool> faulted{false};
    if ((flags & MSG_DONTWAIT) == 0 && !faulted.exchange(true))
        write_through_null();
    using recv_function = ssize_t (*)(int, void *, size_t, int);
    static const auto next = reinterpret_cast<recv_function>(dlsym(RTLD_NEXT, "recv"));
    return next(fd, buffer, size, flags);
}
