// The name rule of a native save dialog: a typed name without an extension takes the extension
// of the filter chosen in the dialog, so that "report" saved as a CSV report is "report.csv".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bcx {

// `path` with "." + `filter_extension` added when its last component has no extension; unchanged
// when it has one or when no filter extension is given.
std::string with_filter_extension(std::string_view path, std::string_view filter_extension);

// A glob that matches "*.<ext>" in any letter case ("*.[vV][hH][dD]").
std::string any_case_pattern(std::string_view extension);

}  // namespace bcx
