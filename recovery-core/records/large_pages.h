// A hint for the large lists a scan fills at once.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace bcx {

// Fresh pages of a large list cost a fault each; in 2 MiB pages far fewer are taken. A hint only:
// where the system gives none, nothing changes.
template <class T>
void advise_large_pages(std::vector<T>& list) {
    constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(list.data());
    const uintptr_t end = begin + list.capacity() * sizeof(T);
    const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t last = end & ~(kLargePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace bcx
