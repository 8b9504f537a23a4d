/*
 * Reads a Recycle Bin "$I" file. The header gives the size and deletion time, and then up to two
 * path candidates are read: first the terminated text at 24, then the length-prefixed text at 28.
 * The first plausible candidate is the starting choice, and a later plausible one at least as long
 * replaces it. The file name is then cut from the winning path, and the deletion time is converted
 * to Unix milliseconds.
 */
#include "records/recycle_bin_info.h"

#include <vector>

#include "records/filetime.h"
#include "records/utf16.h"
#include "records/field_reader.h"

namespace bcx {

namespace {

constexpr size_t kHeaderBytes = 24;
constexpr size_t kVersion2PathOffset = 28;
constexpr uint32_t kMaxVersion2Units = 4095;

std::string last_component(const std::string& path) {
    size_t end = path.size();
    // Trailing separators are stepped over: "C:\Data\Reports\" names "Reports".
    while (end > 0) {
        // Searching from end - 1 passes over separators already stepped past. For "C:\", the first
        // pass finds the trailing '\' and yields nothing, and the second returns "C:".
        const size_t sep = path.find_last_of("\\/", end - 1);
        const size_t start = sep == std::string::npos ? 0 : sep + 1;
        if (start < end) return path.substr(start, end - start);
        if (sep == std::string::npos) break;
        end = sep;
    }
    // Reached when the path is empty or made only of separators, as with "\\\", which comes back
    // whole.
    return path;
}

}  // namespace

bool is_plausible_path(std::string_view text) {
    if (text.size() < 3) return false;
    bool has_separator = false;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = next_code_point(text, pos);
        // The check runs on decoded code points, so é (two bytes) passes while U+0085, also two
        // bytes, fails.
        if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) return false;
        if (cp == '\\' || cp == '/' || cp == ':') has_separator = true;
    }
    return has_separator;
}

std::string pick_longest_plausible_path(std::string chosen, std::span<const std::string> later) {
    for (const auto& candidate : later)
        if (is_plausible_path(candidate) && candidate.size() >= chosen.size()) chosen = candidate;
    return chosen;
}

std::optional<RecycleBinInfo> parse_recycle_bin_info(std::span<const uint8_t> bytes) {
    FieldReader header{ByteReader(bytes)};
    header.bytes(0, kHeaderBytes, "header");
    const uint64_t size = header.le64(8, "original size");
    const uint64_t deleted = header.le64(16, "deletion time");
    // A single check after the three reads; input shorter than 24 bytes gives no result at all.
    if (!header.ok()) return std::nullopt;

    std::vector<std::string> candidates;
    if (auto v1 = read_utf16z(bytes, kHeaderBytes, false, 0)) candidates.push_back(std::move(*v1));
    FieldReader v2_header{ByteReader(bytes)};
    const uint32_t units = v2_header.le32(kHeaderBytes, "path length");
    // A length of 0, or one above 4095, leaves only the version 1 candidate.
    if (v2_header.ok() && units >= 1 && units <= kMaxVersion2Units) {
        if (auto v2 = read_utf16z(bytes, kVersion2PathOffset, true, units)) candidates.push_back(std::move(*v2));
    }

    // Version 1 comes first, so when both candidates are plausible and equal in length, the
    // version 2 text wins the tie.
    size_t first = 0;
    while (first < candidates.size() && !is_plausible_path(candidates[first])) ++first;
    if (first == candidates.size()) return std::nullopt;

    RecycleBinInfo info;
    info.original_path = pick_longest_plausible_path(
        candidates[first], std::span<const std::string>(candidates).subspan(first + 1));
    info.file_name = last_component(info.original_path);
    info.size = size;
    info.deleted_ms = filetime_to_unix_ms(deleted);
    return info;
}

}  // namespace bcx
