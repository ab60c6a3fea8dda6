// Loaded into vlmsh by its tests with LD_PRELOAD: sync() never returns, as
// on a file system that hangs.
#include <unistd.h>

extern "C" void sync() noexcept
{
    for (;;)
        pause();
}
