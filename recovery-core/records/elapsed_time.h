// Step durations for the debug timing lines of the NTFS passes.
#pragma once

#include <chrono>
#include <string>

namespace bcx {

// The largest unit that gives a whole part of at least 1 (s, ms, µs, ns), then every fraction digit
// down to the nanosecond without trailing zeros: "1.5s", "12.25ms", "980ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace bcx
