// Loaded into vlmsh by its tests with LD_PRELOAD: the first flush of standard
// output faults (a store to an unmapped address) before it flushes, as a
// fault inside the C library would. Built with -fnon-call-exceptions, so the
// handler's exception passes through.
#include <atomic>
#include <cstdio>

#include <dlfcn.h>

extern "C" [[gnu::no_sanitize("address", "undefined")]] int fflush(FILE *stream)
{
    static std::atomic<bool> faulted{false};
    if (stream == stdout && !faulted.exchange(true)) {
        int *volatile target = reinterpret_cast<int *>(0x10);
        *target = 1;
    }
    static const auto next = reinterpret_cast<int (*)(FILE *)>(dlsym(RTLD_NEXT, "fflush"));
    return next(stream);
}
