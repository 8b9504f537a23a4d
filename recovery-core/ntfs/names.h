// Tests on file names shared by the NTFS passes and the Recycle Bin readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ntfs/boot_sector.h"
#include "ntfs/file_record.h"
#include "records/ascii_text.h"

namespace bcx {

// 1 to 255 UTF-8 bytes, not ".", no control character (below U+0020 or U+007F..U+009F) and none of
// " / : < > \ |. "*", "?" and ".." pass.
bool is_valid_file_name(std::string_view name);

// Whether a $FILE_NAME carved from record slack can stand for a deleted file: not a directory, a
// valid name not starting with '$', an allocated size within the volume plus one cluster.
bool is_plausible_slack_file_name(const NtfsBootSector& boot, std::string_view name, uint32_t flags,
                                  uint64_t allocated_size);

// `name` is longer than `prefix`, the byte after the prefix starts a character, and the name begins
// with the prefix ignoring ASCII case.
bool text_has_prefix(std::string_view name, std::string_view prefix);
// The same test on the entry's kept file name (false without one).
bool name_has_prefix(const MftEntry& entry, std::string_view prefix);
// A Recycle Bin name: "$R..." or "$I..." in the sense above.
bool has_recycle_prefix(std::string_view name);

// The pieces of a path between '\' and '/', trimmed of white space, empty ones left out, ASCII
// lower-cased, in order.
std::vector<std::string> lowercase_path_components(std::string_view path);

}  // namespace bcx
