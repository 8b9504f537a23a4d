// Warnings about areas of the medium a pass could not read. The report keeps each one; the status
// line of a finished scan only counts them, as a damaged disk can give hundreds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

inline constexpr std::string_view kResidualUnreadablePrefix = "Residual MFT record scan could not read ";
inline constexpr std::string_view kSignatureUnreadablePrefix = "File signature scan skipped ";
inline constexpr std::string_view kSignatureUnreadableMark = " unreadable bytes of free space at offset ";

bool is_unreadable_area_warning(std::string_view warning);

// The caps that end a folder walk of the FAT, exFAT and ext passes.
enum class WalkCap {
    Folders,         // folders walked
    WaitingFolders,  // folders waiting to be walked
    Entries,         // directory entries examined
};

// Said by a pass (`pass`: "ext deleted directory entry/inode scan") whose walk a cap stopped with
// something left: which cap, and what goes unlisted past it.
std::string walk_cap_warning(std::string_view pass, WalkCap cap, uint64_t limit);

// Said once by a scan whose file system (`fs_type`) counts `counted` bytes while its partition (or
// image, or device) holds `held`: the volume ends with what is held and nothing past it is read.
// Which files are listed all the same is for each pass to say, not this warning.
std::string file_system_past_source_warning_text(std::string_view fs_type, uint64_t counted, uint64_t held);

// The other warnings joined with "; ", then "N unreadable area(s) skipped, see the warnings" when
// there are any of those. Empty for no warnings.
std::string warnings_status_line(const std::vector<std::string>& warnings);

}  // namespace bcx
