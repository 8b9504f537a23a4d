/*
 * Decides, for each recovered file row, whether it stays in the results. Rows in use, volume-root
 * metadata names, system root folders, installer and store-shaped names, developer tool folders,
 * caches under AppData, and known temporary or generated file names are dropped; every other row
 * is kept. classify_path first cuts the path down to its part below the mount point and drive
 * prefix. It then lowercases the path components into per-thread buffers and applies the rules in
 * a fixed order, so an earlier rule overrides a later one. filter_results_by_path_class runs
 * classify_path over a whole list, on one thread or across shares, and then compacts the survivors
 * in order.
 */
#include "scanner/path_class.h"

#include <algorithm>
#include <array>

#include "ntfs/names.h"
#include "records/thread_shares.h"
#include "records/utf16.h"

namespace bcx {

namespace {

// Lists below twice this many rows are classified on the calling thread.
constexpr size_t kRowsPerShare = 32768;

using Names = std::initializer_list<std::string_view>;

// The match is exact and case-sensitive. Callers pass text that is already lowercased, so the
// lowercase lists match whatever case the row had.
bool is_one_of(std::string_view s, Names names) {
    for (std::string_view n : names)
        if (s.size() == n.size() && s == n) return true;
    return false;
}
bool starts_with_any(std::string_view s, Names names) {
    for (std::string_view n : names)
        if (s.starts_with(n)) return true;
    return false;
}
bool ends_with_any(std::string_view s, Names names) {
    for (std::string_view n : names)
        if (s.ends_with(n)) return true;
    return false;
}
bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower_letter(c) || (c >= 'A' && c <= 'Z'); }
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Empty pieces are kept: "a--b" split on '-' gives "a", "", "b", and an empty input gives one
// empty piece. So the piece count reflects every separator, which is_guid relies on.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t stop = s.find(sep, start);
        if (stop == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, stop - start));
        start = stop + 1;
    }
}

// Leading separators, then a "X:" drive prefix with the separators after it.
std::string_view without_drive_prefix(std::string_view path) {
    while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    // Any character is accepted as the drive letter. "C:\\" reduces to an empty path, after which
    // root_name falls back to the file name.
    if (path.size() >= 2 && path[1] == ':') {
        path.remove_prefix(2);
        while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    }
    return path;
}

// Returns the first non-empty segment between separators, or name when there is none. So a "$MFT"
// row whose path is only "C:\\" is judged by "$MFT" itself.
std::string_view root_name(std::string_view stripped, std::string_view name) {
    size_t start = 0;
    while (start < stripped.size()) {
        size_t stop = start;
        while (stop < stripped.size() && !is_separator(stripped[stop])) ++stop;
        if (stop > start) return stripped.substr(start, stop - start);
        start = stop + 1;
    }
    return name;
}

bool is_metadata_root(std::string_view root) {
    // The length window of 4 to 8 spans the shortest and longest listed names ("$mft",
    // "$usnjrnl"), so roots of any other length skip the lowercase copy.
    if (root.empty() || root.size() < 4 || root.size() > 8) return false;
    const std::string lower = ascii_lower(root);
    return is_one_of(lower, {"$mft", "$boot", "$objid", "$quota", "$volume", "$bitmap", "$secure", "$upcase",
                             "$extend", "$mftmirr", "$logfile", "$attrdef", "$badclus", "$reparse", "$usnjrnl"});
}

bool is_resource_language_file(std::string_view m) {
    return ends_with_any(m, {".dll.mui", ".exe.mui"}) ||
           (m.starts_with("windows.") && ends_with_any(m, {".mui", ".pri"}));
}

// Two shapes match. For .pak, dashes become underscores, and the stem must start with "copilot_"
// and contain or end with "_strings". For any listed extension, the text after the last underscore
// must be 24 or more hex digits, and the text before it must start with "officeaicopilot" or
// contain both "copilot" and "strings". Example: "word-copilot-strings_" plus 32 hex digits plus
// ".json" gives p "word-copilot-strings", so it matches.
bool is_copilot_string_bundle(std::string_view m) {
    const size_t dot = m.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = m.substr(dot + 1);
    if (!is_one_of(ext, {"json", "js", "css", "pak"})) return false;
    const std::string_view before = m.substr(0, dot);
    if (ext == "pak") {
        std::string underscored(before);
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        if (underscored.starts_with("copilot_") &&
            (underscored.find("_strings_") != std::string::npos || underscored.ends_with("_strings")))
            return true;
    }
    const size_t underscore = before.rfind('_');
    if (underscore == std::string_view::npos) return false;
    const std::string_view p = before.substr(0, underscore);
    const std::string_view h = before.substr(underscore + 1);
    if (h.size() < 24 || !all_of(h, is_hex)) return false;
    return p.starts_with("officeaicopilot") ||
           (p.find("copilot") != std::string_view::npos && p.find("strings") != std::string_view::npos);
}

// Matches short names with a '~'. "file~1.log" has the stem "file~1": six characters, containing
// '~', all alphanumeric or '~'. Its extension is listed, so it matches. "abcdefghi~.log" fails
// because its stem has 10 characters, more than 8.
bool is_short_name_temp_file(std::string_view m) {
    const size_t dot = m.rfind('.');
    if (dot == std::string_view::npos) return false;
    if (!is_one_of(m.substr(dot + 1), {"cat", "tmp", "etl", "log", "chk"})) return false;
    const std::string_view stem = m.substr(0, dot);
    if (stem.empty() || stem.size() > 8 || stem.find('~') == std::string_view::npos) return false;
    return all_of(stem, [](char c) { return is_alnum(c) || c == '~'; });
}

// Needs an extensionless name of 16 or more characters, all digits or a to f, with both kinds
// present and digits making up at least half. "3f2a9c0b7d1e4a5f" has 8 digits and 8 letters, and
// 2×8 ≥ 16, so it matches. "deadbeefdeadbeef" has no digit and does not.
bool is_hash_named_file(std::string_view m) {
    if (m.size() < 16 || m.find('.') != std::string_view::npos) return false;
    size_t digits = 0, letters = 0;
    for (char c : m) {
        if (is_digit(c)) ++digits;
        else if (c >= 'a' && c <= 'f') ++letters;
        else return false;
    }
    return digits > 0 && letters > 0 && 2 * digits >= m.size();
}

// Expects the trimmed, lowercased file name, so " Thumbs.db " matches "thumbs.db". It checks exact
// names, prefixes and suffixes, and then the pattern helpers above.
bool is_dropped_file_name(std::string_view m) {
    return is_one_of(m, {"thumbs.db", "ntuser.dat", "desktop.ini", "iconcache.db", "usrclass.dat", "pagefile.sys",
                         "hiberfil.sys", "swapfile.sys", "bootstat.dat", "dumpstack.log.tmp"}) ||
           starts_with_any(m, {"ntuser.dat.log", "usrclass.dat.log", "~$"}) ||
           ends_with_any(m, {".tmp", ".temp", ".etl", ".pf", ".blf", ".cat", ".mum", ".manifest", ".regtrans-ms"}) ||
           is_resource_language_file(m) || is_copilot_string_bundle(m) || is_short_name_temp_file(m) ||
           is_hash_named_file(m);
}

// Braces are stripped from both ends, and then exactly five dash-separated hex groups of
// 8-4-4-4-12 are required. "{0a1b2c3d-1111-2222-3333-444455556666}" matches.
bool is_guid(std::string_view c) {
    while (!c.empty() && (c.front() == '{' || c.front() == '}')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == '{' || c.back() == '}')) c.remove_suffix(1);
    const auto pieces = split(c, '-');
    static constexpr std::array<size_t, 5> kLengths = {8, 4, 4, 4, 12};
    if (pieces.size() != kLengths.size()) return false;
    for (size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].size() != kLengths[i] || !all_of(pieces[i], is_hex)) return false;
    return true;
}

// GoOn means the root rule neither keeps nor drops the row, so classify_path goes on with its
// later rules.
enum class Decision { Keep, Drop, GoOn };

// Needs a non-empty c, which classify_path checks first. Under "users", only the default profile
// folders are dropped. Under "windows.old", only a "users" second component goes on, so a bare
// "windows.old" is dropped. Under "installer", any later component with a package extension or a
// GUID shape drops the row, while "installer\\readme.txt" goes on.
Decision root_folder_decision(const std::vector<std::string>& c) {
    const std::string& root = c[0];
    if (is_one_of(root, {"efi", "boot", "windows", "winsxs", "recovery", "msocache", "perflogs", "assembly",
                         "system32", "syswow64", "prefetch", "servicing", "config.msi", "programdata",
                         "$windows.~bt", "$windows.~ws", "program files", "microsoft.net", "packageresources",
                         "program files (x86)", "softwaredistribution", "system volume information"}))
        return Decision::Drop;
    if (root == "users")
        return c.size() >= 2 && is_one_of(c[1], {"default", "all users", "default user"}) ? Decision::Drop
                                                                                          : Decision::GoOn;
    if (root == "windows.old") return c.size() >= 2 && c[1] == "users" ? Decision::GoOn : Decision::Drop;
    if (root == "installer") {
        for (size_t i = 1; i < c.size(); ++i)
            if (ends_with_any(c[i], {".msi", ".msp", ".mst", ".ipi"}) || is_guid(c[i])) return Decision::Drop;
    }
    return Decision::GoOn;
}

// Only dots and digits are allowed, with at least two dots and three digits. "10.0.19041.1"
// qualifies and "1.2" does not.
bool is_version_piece(std::string_view p) {
    if (p.empty()) return false;
    size_t dots = 0, digits = 0;
    for (char ch : p) {
        if (ch == '.') ++dots;
        else if (is_digit(ch)) ++digits;
        else return false;
    }
    return dots >= 2 && digits >= 3;
}

// Matches a lowercase tag such as "en-us". The input is already lowercased, so "EN-US" from the
// row also matches.
bool is_culture_piece(std::string_view p) {
    return p.size() == 5 && p[2] == '-' && is_lower_letter(p[0]) && is_lower_letter(p[1]) &&
           is_lower_letter(p[3]) && is_lower_letter(p[4]);
}

// Some run between '-', '_' and '~' is at least 12 hexadecimal digits long.
bool has_long_hex_run(std::string_view c) {
    // Looping while start <= size also checks the last piece after the final delimiter; start then
    // moves past size, which ends the loop.
    size_t start = 0;
    while (start <= c.size()) {
        size_t stop = start;
        while (stop < c.size() && c[stop] != '-' && c[stop] != '_' && c[stop] != '~') ++stop;
        const std::string_view piece = c.substr(start, stop - start);
        if (piece.size() >= 12 && all_of(piece, is_hex)) return true;
        start = stop + 1;
    }
    return false;
}

// Every step must pass: at least 40 characters, an architecture prefix before the first
// underscore, a version piece among the underscore pieces, a hex run of 12 or more, and then a
// "neutral", "none" or culture piece or one of the listed tokens.
// "amd64_microsoft-windows-foo_31bf3856ad364e35_10.0.19041.1_none_0123456789abcdef" passes and
// returns at "none". The same shape cut to 39 characters fails the first check.
bool is_assembly_store_name(std::string_view c) {
    if (c.size() < 40) return false;
    const size_t underscore = c.find('_');
    if (underscore == std::string_view::npos || underscore + 1 == c.size()) return false;
    if (!is_one_of(c.substr(0, underscore), {"x86", "msil", "amd64", "wow64", "arm64"})) return false;
    const auto pieces = split(c, '_');
    if (std::none_of(pieces.begin(), pieces.end(), is_version_piece)) return false;
    if (!has_long_hex_run(c)) return false;
    for (std::string_view p : pieces)
        if (p == "neutral" || p == "none" || is_culture_piece(p)) return true;
    for (std::string_view token : {"31bf3856ad364e35", "b03f5f7f11d50a3a", "microsoft-windows", "netfx"})
        if (c.find(token) != std::string_view::npos) return true;
    return false;
}

// Matches exact, lowercase folder names. It is consulted only for components from the AppData
// subfolder on.
bool is_app_cache_folder(std::string_view c) {
    return is_one_of(c, {"tmp", "logs", "temp", "cache", "caches", "cache2", "tcache", "network", "storage",
                         "gpucache", "crashpad", "tmpcache", "dawncache", "indexeddb", "databases", "code cache",
                         "file system", "shadercache", "startupcache", "blob_storage", "grshadercache",
                         "local storage", "safe browsing", "service worker", "session storage", "shared_proto_db",
                         "optimizationguidepredictionmodels"});
}

bool any_from(const std::vector<std::string>& c, size_t from, bool (*pred)(std::string_view)) {
    for (size_t i = from; i < c.size(); ++i)
        if (pred(c[i])) return true;
    return false;
}

// Needs c.size() >= 4 with c[2] == "appdata", which classify_path checks before the call; c[3] is
// the AppData subfolder. Local temp and crash folders, the listed caches under local\\microsoft,
// cache folders under local\\packages and two roaming Recent folders drop the row. Failing those,
// any cache-named component from index 3 on drops it.
// "local\\packages\\app_8x\\localstate\\photo.jpg" matches nothing and is kept; "localcache" in
// place of "localstate" drops it.
bool is_dropped_app_data(const std::vector<std::string>& c) {
    const size_t n = c.size();
    const bool local = c[3] == "local";
    if (local && n >= 5 && is_one_of(c[4], {"tmp", "temp", "crashdumps"})) return true;
    if (local && n >= 5 && c[4] == "microsoft" &&
        any_from(c, 5, [](std::string_view s) {
            return is_one_of(s, {"wef", "forms", "officefilecache", "webservicecache", "solutionpackages",
                                 "office telemetry", "office telemetry agent"});
        }))
        return true;
    if (local && n >= 5 && c[4] == "packages" &&
        any_from(c, 5, [](std::string_view s) {
            return is_one_of(s, {"ac", "cache", "caches", "tempstate", "localcache", "systemappdata"});
        }))
        return true;
    if (c[3] == "roaming" && n >= 8 && c[4] == "microsoft" && c[5] == "windows" && c[6] == "recent" &&
        is_one_of(c[7], {"customdestinations", "automaticdestinations"}))
        return true;
    return any_from(c, 3, is_app_cache_folder);
}

// A host path below the mount point, without the mount point; any other path as it is.
std::string_view without_mount_point(std::string_view path, std::string_view mount_point) {
    while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.remove_suffix(1);
    // Trailing slashes are trimmed first, so "/media/usb/" acts as "/media/usb". A mount point of
    // "" or "/" leaves the path unchanged. The remainder must be empty or start with '/', so
    // "/media/usb2/..." is not taken as lying below "/media/usb".
    if (mount_point.size() <= 1 || !path.starts_with(mount_point)) return path;
    const std::string_view rest = path.substr(mount_point.size());
    return rest.empty() || rest.front() == '/' ? rest : path;
}

// Rows are classified several times on their way to a report: the lowercase pieces live in buffers
// of the thread, reused, instead of new strings per row.
struct ClassifyScratch {
    std::vector<std::string> components;
    std::string lower;
};

// thread_local gives each thread its own buffers, so rows classified at the same time by
// filter_results_by_path_class never share them.
ClassifyScratch& scratch() {
    thread_local ClassifyScratch s;
    return s;
}

// As lowercase_path_components, into `out`.
void lowercase_components_into(std::string_view path, std::vector<std::string>& out) {
    // Strings already in out are overwritten in place, and new ones are appended only when out
    // runs short. out is then resized to the count found, so later calls reuse the allocations.
    // Pieces that come out empty from trim_white_space, such as those between doubled separators,
    // are skipped.
    size_t n = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t stop = path.find_first_of("\\/", start);
        if (stop == std::string_view::npos) stop = path.size();
        const std::string_view piece = trim_white_space(path.substr(start, stop - start));
        if (!piece.empty()) {
            if (n == out.size()) out.emplace_back();
            std::string& c = out[n++];
            c.assign(piece);
            for (char& ch : c) ch = ascii_lower(ch);
        }
        start = stop + 1;
    }
    out.resize(n);
}

// The returned view points into out and is valid only until out is next assigned, which the next
// lower_into call on this thread does.
std::string_view lower_into(std::string_view text, std::string& out) {
    out.assign(text);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

}  // namespace

bool classify_path(const RecoverableFile& file, std::string_view mount_point) {
    // In-use rows are dropped before any other rule, even rows from the recycle bin or from the
    // signature scan.
    if (file.state == FileState::InUse) return false;
    const std::string_view stripped = without_drive_prefix(without_mount_point(file.path, mount_point));
    // Metadata names count only as the root, so "\\$Extend\\$UsnJrnl" is dropped by its root
    // "$Extend".
    if (is_metadata_root(root_name(stripped, file.name))) return false;
    // Recycle-bin and signature rows that passed the two checks above are kept before any name or
    // folder rule runs, so a signature hit under "\\Windows" stays.
    if (file.source == DiscoverySource::RecycleBin || file.source == DiscoverySource::Signature) return true;

    ClassifyScratch& buffers = scratch();
    // c is bound to the scratch vector before that vector is refilled. The reference stays valid
    // because the vector object itself never moves.
    const std::vector<std::string>& c = buffers.components;
    lowercase_components_into(stripped, buffers.components);
    // Inside a recycle-bin root, only names starting with "$i" and empty files are dropped. This
    // runs before the dropped-name rule, so a "desktop.ini" there is kept.
    if (!c.empty() && (c[0] == "$recycle.bin" || c[0] == "recycler")) {
        const std::string_view lower_name = lower_into(file.name, buffers.lower);
        return !(lower_name.starts_with("$i") || file.size == 0);
    }

    const std::string_view trimmed = trim_white_space(file.name);
    // A name that is empty or only white space after trimming drops the row.
    if (trimmed.empty()) return false;
    if (is_dropped_file_name(lower_into(trimmed, buffers.lower))) return false;

    // A row with no path components, such as one with an empty path, is kept once its name has
    // passed.
    if (c.empty()) return true;
    switch (root_folder_decision(c)) {
        case Decision::Drop: return false;
        case Decision::Keep: return true;
        case Decision::GoOn: break;
    }
    // Any component at any depth that has the store-name shape drops the row.
    for (const std::string& component : c)
        if (is_assembly_store_name(component)) return false;
    for (const std::string& component : c)
        if (is_one_of(component, {".hg", ".git", ".svn", ".npm", ".yarn", ".nuget", ".cargo", ".gradle", ".rustup",
                                  "__pycache__", ".pnpm-store", "node_modules"}))
            return false;
    // The size check guards is_dropped_app_data, which reads c[3] without checking.
    if (c.size() >= 4 && c[0] == "users" && c[2] == "appdata") return !is_dropped_app_data(c);
    return true;
}

// Rows are judged with no mount point. With a single share, std::erase_if removes the dropped rows
// in place and keeps the order.
void filter_results_by_path_class(std::vector<RecoverableFile>& results) {
    if (share_count(results.size(), kRowsPerShare) == 1) {
        std::erase_if(results, [](const RecoverableFile& f) { return !classify_path(f); });
        return;
    }
    // Rows are classified independently of each other: a few threads decide, one pass removes.
    std::vector<char> keep(results.size(), 0);
    in_shares(results.size(), kRowsPerShare, [&](size_t i) { keep[i] = classify_path(results[i]) ? 1 : 0; });
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); ++i)
        if (keep[i]) {
            // Survivors are moved down in index order, which keeps their order. The kept != i
            // check avoids moving an element onto itself.
            if (kept != i) results[kept] = std::move(results[i]);
            ++kept;
        }
    // Every element from kept on is either moved-from or dropped, so they are erased together.
    results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
}

}  // namespace bcx
