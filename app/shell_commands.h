// File-type icons for result rows and the maker's web pages in the user's browser.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.h"
#include "records/errors.h"

namespace bcx {

// The host names open_external_url accepts, compared exactly after lower-casing.
inline constexpr std::string_view kLinkHosts[] = {"brindlecrest.app", "www.brindlecrest.app"};
inline constexpr std::string_view kUrlNotAllowed = "Opening this URL is not allowed";

// The extension as an icon lookup uses it: trimmed, leading dots dropped, lower-case ASCII letters
// and digits, at most 24 bytes; nothing otherwise.
std::optional<std::string> icon_extension(std::string_view extension);
// The host of an https address, lower-cased: the authority after any user part, before any port.
std::optional<std::string> https_url_host(std::string_view url);

// An https address on a listed host, free of bytes that browsers read differently from us.
bool is_allowed_external_url(std::string_view url);

// A PNG data URL of the desktop theme's small icon for the extension, or null when none can be had.
Result<std::optional<std::string>, CommandError> get_default_file_icon(AppState& state, const std::string& extension);
Result<void, CommandError> open_external_url(AppState& state, const std::string& url);

}  // namespace bcx
