// Which scan results a user looking for lost work wants to see: metadata files, files in use,
// system stores, temporary files and caches are dropped.
#pragma once

#include <string_view>
#include <vector>

#include "records/records.h"

namespace bcx {

// True keeps the result. Reads only the result's own fields. A path below `mount_point` (rows found
// through the mounted volume carry host paths) is judged by its part below the mount point.
bool classify_path(const RecoverableFile& file, std::string_view mount_point = {});
// Removes every result that classify_path drops; survivors keep their order.
void filter_results_by_path_class(std::vector<RecoverableFile>& results);

}  // namespace bcx
