// Warnings about areas of the medium a pass could not read. The report keeps each one; the status
// line of a finished scan only counts them, as a damaged disk can give hundreds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bcx {

inline constexpr std::string_view kResidualUnreadablePrefix = "Residual MFT record scan could not read ";
inline constexpr std::string_view kSignatureUnreadablePrefix = "File signature scan skipped ";
inline constexpr std::string_view kSignatureUnreadableMark = " unreadable bytes of free space at offset ";

bool is_unreadable_area_warning(std::string_view warning);

// The other warnings joined with "; ", then "N unreadable area(s) skipped, see the warnings" when
// there are any of those. Empty for no warnings.
std::string warnings_status_line(const std::vector<std::string>& warnings);

}  // namespace bcx
