// Which scan results a user looking for lost work wants to see: metadata files, files in use,
// system stores, temporary files and caches are dropped.
#pragma once

#include <vector>

#include "records/records.h"

namespace bcx {

// True keeps the result. Reads only the result's own fields.
bool classify_path(const RecoverableFile& file);
// Removes every result that classify_path drops; survivors keep their order.
void filter_results_by_path_class(std::vector<RecoverableFile>& results);

}  // namespace bcx
