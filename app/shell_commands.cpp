#include "app/shell_commands.h"

#include <algorithm>

#include "app/result_paging.h"

namespace bcx {
namespace {

constexpr size_t kMaxIconExtensionBytes = 24;
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kNoOpener = "No program to open web pages is available";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> icon_extension(std::string_view extension) {
    while (!extension.empty() && is_space(extension.front())) extension.remove_prefix(1);
    while (!extension.empty() && is_space(extension.back())) extension.remove_suffix(1);
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    if (extension.empty() || extension.size() > kMaxIconExtensionBytes) return std::nullopt;
    std::string out = ascii_lower(extension);
    for (char c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return out;
}

std::optional<std::string> https_url_host(std::string_view url) {
    if (url.size() <= kHttps.size() || !url.starts_with(kHttps)) return std::nullopt;
    std::string_view rest = url.substr(kHttps.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return ascii_lower(authority.substr(0, authority.find(':')));
}

Result<std::optional<std::string>, CommandError> get_default_file_icon(AppState&, const std::string& extension) {
    (void)icon_extension(extension);
    return std::optional<std::string>{};
}

Result<void, CommandError> open_external_url(AppState&, const std::string& url) {
    const auto host = https_url_host(url);
    if (!host || std::find(std::begin(kLinkHosts), std::end(kLinkHosts), *host) == std::end(kLinkHosts))
        return err(CommandError::open_url(std::string(kUrlNotAllowed)));
    return err(CommandError::open_url(std::string(kNoOpener)));
}

}  // namespace bcx
