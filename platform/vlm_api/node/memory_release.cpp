/*
 * Asks the scalable allocator, when built in, to clean the calling thread's buffers; otherwise
 * does nothing.
 */
#include "memory_release.hpp"

#if VLM_NODE_SCALABLE_ALLOCATOR
#include <oneapi/tbb/scalable_allocator.h>
#endif

namespace vlm::node {

void release_thread_memory()
{
#if VLM_NODE_SCALABLE_ALLOCATOR
    scalable_allocation_command(TBBMALLOC_CLEAN_THREAD_BUFFERS, nullptr);
#endif
}

} // namespace vlm::node
