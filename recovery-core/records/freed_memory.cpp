#include "records/freed_memory.h"

#include <malloc.h>

namespace bcx {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsTheCLibrarys = false;
#else
constexpr bool kHeapIsTheCLibrarys = true;
#endif

}  // namespace

void give_freed_memory_back() {
    // Under a sanitizer the C library's heap was never set up by a malloc; its first trim sets it
    // up without a lock, so two threads trimming at once could walk half-made bins.
    if constexpr (kHeapIsTheCLibrarys) ::malloc_trim(0);
}

}  // namespace bcx
