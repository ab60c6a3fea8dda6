// Loaded into vlmsh by its tests with LD_PRELOAD: the first thread the
// program starts is started with the signal named by VLM_TEST_SIGNAL sent to
// the thread that starts it, as if the signal had come at that very moment.
#include <atomic>
#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) noexcept
{
    static std::atomic<bool> sent{false};
    const char *const signal_number = std::getenv("VLM_TEST_SIGNAL");
    if (signal_number != nullptr && !sent.exchange(true))
        tgkill(getpid(), gettid(), std::atoi(signal_number));
    using create_function = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto next = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}
