// Texts the system hands over as bytes (device strings, labels) on their way to the user.
#pragma once

#include <string>
#include <string_view>

// Kept in their own namespace: other directories have helpers of the same names.
namespace bcx::platform_text {

bool is_valid_utf8(std::string_view s);
// Each byte that does not start a well-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace bcx::platform_text
