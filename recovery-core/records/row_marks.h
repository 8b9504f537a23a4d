// What rows carry from the scanners to the layers that page, export and store them: the note that
// marks a path built from an incomplete directory chain, and the id prefixes of directory rows.
// Stored sessions hold these exact texts, so they never change.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "records/records.h"

namespace bcx {

inline constexpr std::string_view kIncompletePathNote =
    "Parent directory chain is incomplete; original path may be a fragment";

// A row's path is a fragment when one of its notes holds the incomplete-path note.
inline bool has_incomplete_path_note(const RecoverableFile& file) {
    return std::any_of(file.notes.begin(), file.notes.end(),
                       [](const std::string& note) { return note.find(kIncompletePathNote) != std::string::npos; });
}

// Directory rows of the FAT, exFAT and ext walks: "<prefix>-<number>".
inline constexpr std::string_view kFatDirectoryIdPrefix = "fat-dir";
inline constexpr std::string_view kExFatDirectoryIdPrefix = "exfat-dir";
inline constexpr std::string_view kExtDirectoryIdPrefix = "ext-dir";

inline bool is_directory_row_id(std::string_view id) {
    constexpr std::array kPrefixes{kFatDirectoryIdPrefix, kExFatDirectoryIdPrefix, kExtDirectoryIdPrefix};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) {
        return id.size() > p.size() && id.starts_with(p) && id[p.size()] == '-';
    });
}

}  // namespace bcx
