// Which directories' indexes are worth reading, and in which order: folders of user documents first,
// then ordinary folders, system folders and application data last; operating-system, developer and
// package folders, and caches, logs and temporary folders under application data, not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntfs/candidates.h"
#include "ntfs/file_record.h"

namespace bcx {

// The components of a path without its leading separators and "X:" drive prefix (see
// lowercase_path_components).
std::vector<std::string> volume_relative_components(std::string_view path);

// Whole-component comparisons after trimming and ASCII lower-casing.
bool is_system_folder_name(std::string_view component);
bool has_low_value_component(std::span<const std::string> components);

// 0: under \Users but not in a user's AppData; 1: anything else but a system folder; 2: the rest
// (system folders, AppData, no name, no components).
uint8_t directory_rank(const MftEntry& directory, const DirectoryNameMap& map);

// True when the directory's index is not read.
bool is_skipped_directory(const MftEntry& directory, const DirectoryNameMap& map);

// Stable sort by directory_rank, lower first; equal ranks keep their order.
void sort_entries_by_rank(std::vector<const MftEntry*>& directories, const DirectoryNameMap& map);

}  // namespace bcx
