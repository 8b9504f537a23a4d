// Whole copies of deleted files kept elsewhere on the same volume: shadow copies (none exist on
// Linux), the Windows.old upgrade backup, File History folders, and pictures in the Explorer
// thumbnail cache. Read through the mounted volume, never off it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace bcx {

inline constexpr size_t kMaxHistoricalResults = 256;
inline constexpr size_t kMaxHistoricalEntries = 200'000;
inline constexpr size_t kMaxThumbnailResults = 256;

// A mounted whole volume (not a partition inside a disk or image, not an image file): the only
// kind whose copies belong to what is scanned.
bool system_copy_gate(const VolumeInfo& volume);

// Rows to append to the scan's results, and the summary warning when any was found.
std::vector<RecoverableFile> scan_system_copy_sources(const VolumeInfo& volume,
                                                       const std::vector<const RecoverableFile*>& results,
                                                       std::vector<std::string>& warnings);

// Linux has no volume shadow copies: always empty, without probing.
std::vector<RecoverableFile> scan_shadow_copies(const VolumeInfo& volume,
                                                const std::vector<const RecoverableFile*>& results);

// "Report (2023_05_01 12_30_45 UTC).docx" and "REPORT.docx" both give "report.docx".
std::string historical_name_key(std::string_view name);
std::vector<RecoverableFile> scan_historical_copies(const VolumeInfo& volume,
                                                    const std::vector<const RecoverableFile*>& results);

std::vector<RecoverableFile> scan_thumbnail_cache(const VolumeInfo& volume);

}  // namespace bcx
