// The result browser's categories: what kind of file each result is, from its content or its
// extension, and the directory rows of file systems that list them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/records.h"

namespace bcx {

enum class ResultCategory : uint8_t {
    Directory,
    Image,
    Video,
    Audio,
    Document,
    Spreadsheet,
    Presentation,
    Archive,
    Code,
    Executable,
    Other,
};
inline constexpr size_t kResultCategoryCount = 11;

std::string_view category_name(ResultCategory c);
ResultCategory result_category(const RecoverableFile& file);

}  // namespace bcx
