// Memory that a thread's allocator keeps for that thread alone: the node's
// allocator gives each thread heaps of its own, and a block freed by another
// thread waits there until its owner looks at it again.
#pragma once

namespace vlm::node {

// Takes back into the calling thread's heaps what other threads freed in
// them, and hands the heaps' empty parts to the whole process (or the
// system), so that any thread can use them. Cheap enough for once a second.
void release_thread_memory();

} // namespace vlm::node
