/*
 * Builds the texts of scan warnings and tells which warnings stand for unreadable areas.
 * warnings_status_line keeps every other warning in its order and folds all unreadable-area
 * warnings into one count at the end, using is_unreadable_area_warning to sort them.
 * walk_cap_warning and the past-source text put their numbers into fixed sentences, and
 * walk_cap_warning prints its limit with thousands separators.
 */
#include "records/scan_warnings.h"

#include <fmt/format.h>

namespace bcx {

namespace {

// 20001 as "20,001".
std::string with_thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    // Commas are inserted from the right, so positions to the left stay valid: for "20001", i=5
    // inserts at 2 giving "20,001", then i=2 ends the loop; three digits or fewer get none.
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
    return digits;
}

}  // namespace

bool is_unreadable_area_warning(std::string_view warning) {
    if (warning.starts_with(kResidualUnreadablePrefix)) return true;
    // A signature-scan warning counts as an area only when it also holds the unreadable-bytes
    // words, so other signature warnings stay in the joined text.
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
    // With no areas the joined text is returned as it is, so an empty list gives an empty line.
    if (areas == 0) return out;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} unreadable {} skipped, see the warnings", areas, areas == 1 ? "area" : "areas");
    return out;
}

std::string file_system_past_source_warning_text(std::string_view fs_type, uint64_t counted, uint64_t held) {
    return fmt::format("The {} file system counts {} bytes, more than the {} bytes its partition (or image, or "
                       "device) holds; the volume is taken to end there, and data past it cannot be read",
                       fs_type, counted, held);
}

std::string walk_cap_warning(std::string_view pass, WalkCap cap, uint64_t limit) {
    switch (cap) {
        case WalkCap::Folders:
            return fmt::format("{} stopped at its limit of {} folders; removed files in folders past it are not listed",
                               pass, with_thousands(limit));
        case WalkCap::WaitingFolders:
            return fmt::format("{} stopped at its limit of {} waiting folders; removed files in folders past it are "
                               "not listed",
                               pass, with_thousands(limit));
        case WalkCap::Entries:
            // Entries breaks out to the return below, which also serves any value outside the
            // three named caps.
            break;
    }
    return fmt::format("{} stopped at its limit of {} directory entries; removed files in entries and folders past "
                       "it are not listed",
                       pass, with_thousands(limit));
}

}  // namespace bcx
