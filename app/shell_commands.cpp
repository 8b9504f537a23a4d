/*
 * Cleans up file extensions for icon lookups and decides which web addresses may be passed to the
 * external opener. open_external_url first refuses addresses holding a backslash, a control byte,
 * a space or DEL. It then takes the lower-cased host of an https address and requires it to match
 * an entry of kLinkHosts exactly before spawning the opener. A refusal and a spawn failure both
 * become open_url command errors. get_default_file_icon gives an empty optional when the state has
 * no icon source.
 */
#include "app/shell_commands.h"

#include <algorithm>

#include "app/file_icons.h"
#include "app/result_paging.h"
#include "app/url_opener.h"

namespace bcx {
namespace {

constexpr size_t kMaxIconExtensionBytes = 24;
constexpr std::string_view kHttps = "https://";

// Matches the C locale's white-space set without depending on the locale or on whether char is
// signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Browsers read "\" as "/" in https addresses and drop white space and control characters, so an
// address holding any of them could reach another host than the one the check saw.
bool has_ambiguous_url_bytes(std::string_view url) {
    // Reading bytes as unsigned keeps UTF-8 bytes above 0x7F from comparing as negative, so only
    // 0x00 to 0x20 and 0x7F are refused.
    for (const unsigned char c : url)
        if (c == '\\' || c <= 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

std::optional<std::string> icon_extension(std::string_view extension) {
    while (!extension.empty() && is_space(extension.front())) extension.remove_prefix(1);
    while (!extension.empty() && is_space(extension.back())) extension.remove_suffix(1);
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    // The limit applies after trimming, so " .pdf" counts as three bytes, while 25 letters give
    // nothing.
    if (extension.empty() || extension.size() > kMaxIconExtensionBytes) return std::nullopt;
    std::string out = ascii_lower(extension);
    for (char c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return out;
}

std::optional<std::string> https_url_host(std::string_view url) {
    if (url.size() <= kHttps.size() || !url.starts_with(kHttps)) return std::nullopt;
    std::string_view rest = url.substr(kHttps.size());
    // With no '/', '?' or '#', find returns npos and substr keeps the rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The search stays inside the authority, so an '@' after a '#' cannot move the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // "Host.App:443" becomes "host.app".
    return ascii_lower(authority.substr(0, authority.find(':')));
}

Result<std::optional<std::string>, CommandError> get_default_file_icon(AppState& state, const std::string& extension) {
    if (!state.file_icons) return std::optional<std::string>{};
    return file_icon_data_url(*state.file_icons, extension);
}

bool is_allowed_external_url(std::string_view url) {
    if (has_ambiguous_url_bytes(url)) return false;
    const auto host = https_url_host(url);
    // Exact equality means subdomains and names with a suffix added are refused.
    return host && std::find(std::begin(kLinkHosts), std::end(kLinkHosts), *host) != std::end(kLinkHosts);
}

Result<void, CommandError> open_external_url(AppState&, const std::string& url) {
    if (!is_allowed_external_url(url)) return err(CommandError::open_url(std::string(kUrlNotAllowed)));
    if (auto spawned = spawn_url_opener(url); !spawned) return err(CommandError::open_url(spawned.error()));
    return {};
}

}  // namespace bcx
