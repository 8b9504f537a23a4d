/*
 * Formats step durations and writes debug timing lines to stderr when enabled.
 */
#include "records/elapsed_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bcx {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // Negative durations print as 0ns.
    const uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    struct Unit {
        uint64_t ns_per_unit;
        int fraction_digits;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    for (const Unit& u : kUnits) {
        // Units run largest first: 1500000000 ns is 1 s with fraction "500000000", trimmed to "5",
        // giving "1.5s". Under 1000 ns no unit matches, so the plain ns form follows.
        if (ns < u.ns_per_unit) continue;
        std::string fraction = fmt::format("{:0{}}", ns % u.ns_per_unit, u.fraction_digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}{}{}{}", ns / u.ns_per_unit, fraction.empty() ? "" : ".", fraction, u.suffix);
    }
    return fmt::format("{}ns", ns);
}

// The variable is read once here; setting it later does not affect this timer.
StepTimer::StepTimer() : m_enabled(std::getenv("BCX_DEBUG_TIMING") != nullptr) {}

void StepTimer::line(std::string_view step, Clock::time_point started, std::string_view details) const {
    if (!m_enabled) return;
    const std::string text = fmt::format("bcx timing: {} {}{}\n", step, format_elapsed(Clock::now() - started), details);
    std::fputs(text.c_str(), stderr);
}

}  // namespace bcx
