// Handing freed heap pages back to the system after a step that held a lot of memory.
#pragma once

namespace bcx {

// Gives the heap's free pages back to the system. Safe from any thread at any time; does nothing
// where the heap is not the C library's (sanitizer builds bring their own allocator).
void give_freed_memory_back();

}  // namespace bcx
