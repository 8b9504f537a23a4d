#include "records/scan_warnings.h"

#include <fmt/format.h>

namespace bcx {

bool is_unreadable_area_warning(std::string_view warning) {
    if (warning.starts_with(kResidualUnreadablePrefix)) return true;
    return warning.starts_with(kSignatureUnreadablePrefix) && warning.find(kSignatureUnreadableMark) != std::string_view::npos;
}

std::string warnings_status_line(const std::vector<std::string>& warnings) {
    std::string out;
    size_t areas = 0;
    for (const std::string& w : warnings) {
        if (is_unreadable_area_warning(w)) {
            ++areas;
            continue;
        }
        if (!out.empty()) out += "; ";
        out += w;
    }
    if (areas == 0) return out;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} unreadable {} skipped, see the warnings", areas, areas == 1 ? "area" : "areas");
    return out;
}

}  // namespace bcx
