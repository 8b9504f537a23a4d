/*
 * Decides which directories' indexes are read and in which order by matching a directory's path
 * components, trimmed and ASCII lower-cased, against fixed word lists. A directory's path is
 * rebuilt from its $FILE_NAME parent chain through the DirectoryNameMap and split with any drive
 * prefix removed. directory_rank and is_skipped_directory both start from those components.
 * sort_entries_by_rank works out each rank once and reorders the pointers by it.
 */
#include "ntfs/path_order.h"

#include <algorithm>
#include <numeric>

#include "ntfs/names.h"
#include "records/utf16.h"

namespace bcx {

namespace {

using Words = std::span<const std::string_view>;

// Compared only against the first volume-relative component, so "\Data\Windows" is neither ranked
// as a system folder nor skipped.
constexpr std::string_view kSystemFolders[] = {
    "efi",          "boot",          "winsxs",           "$extend",  "windows",  "recovery", "msocache",
    "perflogs",     "assembly",      "system32",         "syswow64", "prefetch", "servicing", "config.msi",
    "programdata",  "program files", "microsoft.net",    "packageresources",     "program files (x86)",
    "softwaredistribution",          "system volume information"};

// Matched against every component at any depth, without the extra trim done by normalized;
// components from lowercase_path_components are already lower-cased.
constexpr std::string_view kDeveloperFolders[] = {".hg",     ".git",    ".svn",        ".npm",        ".yarn",       ".nuget",
                                     ".cargo",  ".gradle", ".rustup",     "__pycache__", ".pnpm-store", "node_modules"};

// The folder right after AppData\Local.
constexpr std::string_view kSkippedLocalFolders[] = {"tmp", "temp", "packages", "microsoft", "crashdumps"};

// Consulted only for the components from the folder after AppData onward, so "\Users\x\Logs" is
// neither skipped nor down-ranked. "tmp" and "temp" here match at any depth under AppData, not
// only right after Local.
constexpr std::string_view kLowValueFolders[] = {
    "tmp",          "logs",          "temp",          "cache",           "caches",          "cache2",
    "tcache",       "network",       "storage",       "gpucache",        "crashpad",        "tmpcache",
    "dawncache",    "indexeddb",     "databases",     "code cache",      "shadercache",     "file system",
    "startupcache", "blob_storage",  "grshadercache", "local storage",   "safe browsing",   "service worker",
    "session storage", "shared_proto_db", "officefilecache", "webservicecache", "solutionpackages",
    "optimizationguidepredictionmodels"};

// A linear scan with exact, whole-string equality: "codecache" does not match "code cache".
bool is_one_of(std::string_view word, Words words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Trims before lower-casing, so " $Extend " becomes "$extend" and matches.
std::string normalized(std::string_view component) { return ascii_lower(trim_white_space(component)); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Callers must check directory.file_name first, because it is dereferenced unchecked.
std::vector<std::string> directory_components(const MftEntry& directory, const DirectoryNameMap& map) {
    const FileNameInfo& fn = *directory.file_name;
    return volume_relative_components(build_path(fn.name, fn.parent_record, map).path);
}

// The user name at c[1] can be anything; only the first and third components are tested.
bool is_user_appdata(const std::vector<std::string>& c) { return c.size() >= 3 && c[0] == "users" && c[2] == "appdata"; }

}  // namespace

// Example: "\\D:/Data" loses both backslashes, then "D:", then "/", leaving {"data"}. "C:" alone
// leaves nothing and yields no components.
std::vector<std::string> volume_relative_components(std::string_view path) {
    while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    // Any character before the colon counts as a drive letter. The check runs only after the
    // leading separators have been stripped.
    if (path.size() >= 2 && path[1] == ':') {
        path.remove_prefix(2);
        while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    }
    return lowercase_path_components(path);
}

bool is_system_folder_name(std::string_view component) { return is_one_of(normalized(component), kSystemFolders); }

// An empty span gives false.
bool has_low_value_component(std::span<const std::string> components) {
    return std::any_of(components.begin(), components.end(),
                       [](const std::string& c) { return is_one_of(normalized(c), kLowValueFolders); });
}

// Lower ranks are read first. A directory with no name or no components falls into the last rank,
// with system folders and AppData.
uint8_t directory_rank(const MftEntry& directory, const DirectoryNameMap& map) {
    if (!directory.file_name) return 2;
    const auto c = directory_components(directory, map);
    if (c.empty()) return 2;
    // "\Users" alone has one component, so is_user_appdata fails and it ranks 0.
    // "\Users\x\AppData\Roaming" ranks 2.
    if (c[0] == "users") return is_user_appdata(c) ? 2 : 0;
    return is_system_folder_name(c[0]) ? 2 : 1;
}

bool is_skipped_directory(const MftEntry& directory, const DirectoryNameMap& map) {
    if (!directory.file_name) return false;
    const auto c = directory_components(directory, map);
    if (c.empty()) return false;
    // Checked before the other rules, so everything under a top-level system folder is skipped
    // whatever follows it.
    if (is_system_folder_name(c[0])) return true;
    if (std::any_of(c.begin(), c.end(), [](const std::string& x) { return is_one_of(x, kDeveloperFolders); }))
        return true;
    // Requires at least one folder below AppData, so "\Users\x\AppData" itself is never skipped by
    // this rule.
    if (c.size() >= 4 && is_user_appdata(c)) {
        // Example: "\Users\x\AppData\Local\Temp\sub" has c[3] "local" and c[4] "temp", so it is
        // skipped. "\Users\x\AppData\Local" has only four components and falls through.
        if (c[3] == "local" && c.size() >= 5 && is_one_of(c[4], kSkippedLocalFolders)) return true;
        // The subspan starts at "local" or "roaming", so that folder and every deeper one are
        // checked.
        return has_low_value_component(std::span<const std::string>(c).subspan(3));
    }
    return false;
}

void sort_entries_by_rank(std::vector<const MftEntry*>& directories, const DirectoryNameMap& map) {
    // Empty and single-element lists are already in order.
    if (directories.size() < 2) return;
    // Each rank walks a parent chain: work it out once per directory, not once per comparison.
    std::vector<uint8_t> ranks;
    ranks.reserve(directories.size());
    for (const MftEntry* d : directories) ranks.push_back(directory_rank(*d, map));
    // Sorts positions rather than pointers so the comparator can look up the precomputed rank of
    // each element.
    std::vector<size_t> order(directories.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // A stable sort keeps the caller's order within a rank. For ranks 2, 0, 1, 0 the order becomes
    // the two 0s in their original order, then 1, then 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    std::vector<const MftEntry*> sorted;
    sorted.reserve(directories.size());
    for (size_t i : order) sorted.push_back(directories[i]);
    // Replaces the caller's vector wholesale with the reordered copy.
    directories = std::move(sorted);
}

}  // namespace bcx
