// Clues from the Recent folders of the volume's user profiles: shortcuts whose target lay on this
// volume and no longer exists name a lost file (no content; other passes may find its bytes).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace bcx {

// The ASCII path strings of a shortcut file's bytes, in file order: a letter, ':', a separator,
// then the longest run of printable ASCII or spaces other than '"', '<', '>' and '|'.
std::vector<std::string> shortcut_path_strings(std::span<const uint8_t> bytes);
// The first string that holds a backslash and is absolute; nothing when none does.
std::optional<std::string> first_absolute_path(const std::vector<std::string>& paths);

// Reads Users/*/AppData/Roaming/Microsoft/Windows/Recent/*.lnk below the volume's mount point.
std::vector<RecoverableFile> scan_recent_shortcuts(const VolumeInfo& volume);

}  // namespace bcx
