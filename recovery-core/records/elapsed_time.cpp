#include "ntfs/elapsed_time.h"

#include <fmt/format.h>

#include <cstdint>

namespace bcx {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    struct Unit {
        uint64_t ns_per_unit;
        int fraction_digits;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    for (const Unit& u : kUnits) {
        if (ns < u.ns_per_unit) continue;
        std::string fraction = fmt::format("{:0{}}", ns % u.ns_per_unit, u.fraction_digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}{}{}{}", ns / u.ns_per_unit, fraction.empty() ? "" : ".", fraction, u.suffix);
    }
    return fmt::format("{}ns", ns);
}

}  // namespace bcx
