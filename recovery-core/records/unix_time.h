// The wall clock as the records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace bcx {

// Wall-clock Unix milliseconds; 0 before 1970.
inline int64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace bcx
