// The Recycle Bin "$I" metadata file: where a deleted file came from, its size and deletion time.
// Shared by the NTFS, FAT and exFAT passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bcx {

struct RecycleBinInfo {
    std::string original_path;  // the accepted path candidate
    std::string file_name;      // its last component after the last '\' or '/'
    uint64_t size = 0;          // u64 at offset 8
    int64_t deleted_ms = 0;     // FILETIME at offset 16 in Unix ms, 0 when before 1970
    bool from_usn_rename = false;  // name and path came from a USN rename record, not an "$I" file
    bool operator==(const RecycleBinInfo&) const = default;
};

// Nothing when fewer than 24 bytes or no acceptable path. Both layouts are tried on every file: the
// 0-terminated path at offset 24 (version 1) and, when the u32 at 24 is 1..4095, that many units at
// 28 (version 2); the longest plausible candidate wins, the later one on a tie.
std::optional<RecycleBinInfo> parse_recycle_bin_info(std::span<const uint8_t> bytes);

// At least 3 bytes, no control character but tab (below U+0020, or U+007F..U+009F), and at least one
// '\', '/' or ':'.
bool is_plausible_path(std::string_view text);

// `chosen`, or the last of `later` that is plausible and at least as long in bytes as the path chosen
// so far.
std::string pick_longest_plausible_path(std::string chosen, std::span<const std::string> later);

}  // namespace bcx
