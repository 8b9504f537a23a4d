// Windows FILETIME (100 ns units since 1601-01-01 UTC) to Unix milliseconds.
#pragma once

#include <cstdint>

namespace bcx {

// 1970-01-01 as a FILETIME.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// Times before 1970 (0 included) become 0; sub-millisecond parts are dropped.
constexpr int64_t filetime_to_unix_ms(uint64_t filetime) {
    if (filetime < kFiletimeUnixEpoch) return 0;
    return static_cast<int64_t>((filetime - kFiletimeUnixEpoch) / 10000);
}

}  // namespace bcx
