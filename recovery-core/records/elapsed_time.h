// Step durations for the debug timing lines of a scan ("bcx timing: ..." on stderr when
// BCX_DEBUG_TIMING is set).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bcx {

// The largest unit that gives a whole part of at least 1 (s, ms, µs, ns), then every fraction digit
// down to the nanosecond without trailing zeros: "1.5s", "12.25ms", "980ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The timing lines of one scan step after another, written only when BCX_DEBUG_TIMING was set
// when the timer was made.
class StepTimer {
public:
    using Clock = std::chrono::steady_clock;
    StepTimer();
    bool enabled() const { return m_enabled; }
    // "bcx timing: <step> <time since started><details>" and a newline.
    void line(std::string_view step, Clock::time_point started, std::string_view details) const;

private:
    bool m_enabled;
};

}  // namespace bcx
