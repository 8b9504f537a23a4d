// The folder each result is shown under in the result browser, and directory texts made
// comparable.
#pragma once

#include <string>
#include <string_view>

#include "records/records.h"

namespace bcx {

// The folder a result is shown under: "\Path Lost" for carved rows and broken parent chains.
std::string result_parent_directory(const RecoverableFile& file);
// The same key into `out`, whose buffer can be reused from row to row.
void parent_directory_into(const RecoverableFile& file, std::string& out);
// A directory text made comparable: '/' as '\', a bare drive as its root, no trailing '\'.
std::string normalize_directory(std::string_view directory);

}  // namespace bcx
