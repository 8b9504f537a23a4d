/*
 * Turns the .lnk files in each user profile's Recent folder into clue rows for targets that are
 * gone. scan_recent_shortcuts lists the profiles under Users, and read_profile_shortcuts walks
 * each one to its Recent folder and takes one absolute target per shortcut through
 * shortcut_path_strings and first_absolute_path. volume_letter then picks the drive letter that
 * stood for this volume. Targets on that letter are looked up on the mounted volume component by
 * component, and only those not found become rows through clue_row. Each folder is checked with
 * inside before it is listed, and each shortcut before it is read.
 */
#include "windows_sources/recent_shortcuts.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "records/ascii_text.h"
#include "windows_sources/fnv1a.h"
#include "windows_sources/volume_files.h"

namespace bcx {
namespace {

// A shortcut is a few KiB; anything far larger is not one and is not read.
constexpr size_t kMaxShortcutBytes = 4u << 20;

// Printable ASCII, space included; any of the four excluded bytes ends a path run, so a"b yields
// only a.
bool is_path_byte(uint8_t b) {
    if (b < 0x20 || b > 0x7E) return false;
    return b != '"' && b != '<' && b != '>' && b != '|';
}
bool is_ascii_letter(uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

// Exactly three characters must follow the last dot, compared lower-cased: SHOUT.LNK passes, while
// x.lnk~ and notes.url do not.
bool has_lnk_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.size() - dot == 4 && ascii_lower(name.substr(dot + 1)) == "lnk";
}

std::optional<std::vector<uint8_t>> read_small_regular_file(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO; fstat then turns away anything that is not a
    // regular file of at most kMaxShortcutBytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxShortcutBytes) {
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A short read, from an early end of file or an error, gives nothing rather than a
        // truncated buffer.
        if (done == bytes.size()) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// Splits on both separator kinds and drops empty pieces, so a run of separators or a trailing one
// adds no empty component, and an empty path gives none.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The <= lets the piece after the last separator be taken; start passes the size only once
    // stop has reached the end.
    while (start <= path.size()) {
        size_t stop = start;
        while (stop < path.size() && !is_separator(path[stop])) ++stop;
        if (stop > start) out.push_back(path.substr(start, stop - start));
        start = stop + 1;
    }
    return out;
}

// The last component, or the whole path when it ends in a separator, "." or "..".
std::string target_name(std::string_view path) {
    size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    const std::string_view last = path.substr(cut);
    if (last.empty() || last == "." || last == ".." || (cut == 0 && path.size() >= 2 && path[1] == ':'))
        return std::string(path);
    return std::string(last);
}

std::optional<std::string> extension_of_name(std::string_view name) {
    // rfind gives the last dot, so only a name whose single dot is its first character, such as
    // .profile, is refused here.
    if (name.rfind('.') == 0) return std::nullopt;  // a dot file has no extension here
    return extension_of(name);
}

struct Shortcut {
    std::string file;  // the shortcut's own path
    std::string target;
    int64_t created_ms = 0;
    int64_t modified_ms = 0;
};

// The drive letter this volume had on its Windows system: the one that the profile's own shortcuts
// use for the profile's folder ("X:\Users\<profile>\..."), else C.
char volume_letter(const std::vector<Shortcut>& shortcuts, std::string_view profile) {
    const std::string wanted = "users\\" + ascii_lower(profile) + "\\";
    for (const Shortcut& s : shortcuts) {
        const std::string lower = ascii_lower(s.target);
        // The size test requires something after the profile folder, and the first shortcut that
        // matches decides the letter.
        if (lower.size() > 3 + wanted.size() && lower[1] == ':' && is_separator(lower[2]) &&
            lower.compare(3, wanted.size(), wanted) == 0)
            return lower[0];
    }
    // The default is lower case, like a letter taken from a lowered target, because the caller
    // compares its prefix with lower-cased targets.
    return 'c';
}

RecoverableFile clue_row(const Shortcut& s) {
    RecoverableFile row;
    // The id hashes the target exactly as written, so targets that differ only in case get
    // different ids, and two shortcuts to one target give two rows with the same id.
    row.id = "recent-" + fnv1a64_hex(s.target);
    row.name = target_name(s.target);
    row.path = s.target;
    // When target_name fell back to the whole path, an empty name is passed so that no extension
    // is read out of the path itself.
    row.extension = extension_of_name(row.name == s.target ? std::string_view{} : std::string_view(row.name));
    row.size = 0;
    row.state = FileState::Deleted;
    row.quality = RecoveryQuality::Unsupported;
    row.source = DiscoverySource::RecentShortcut;
    row.created_ms = s.created_ms;
    row.modified_ms = s.modified_ms;
    row.notes = {fmt::format("Recent shortcut points to this path, but the target file does not currently exist: {}",
                             s.file),
                 "This is a deletion clue without file content; use residual MFT or signature scan to recover content"};
    return row;
}

std::vector<Shortcut> read_profile_shortcuts(const VolumeFiles& files, const std::string& profile_dir) {
    std::vector<Shortcut> out;
    std::string dir = profile_dir;
    // Any step that is missing means this profile has no Recent folder and so yields no shortcuts.
    for (std::string_view c : {"AppData", "Roaming", "Microsoft", "Windows", "Recent"}) {
        auto next = files.child(dir, c);
        if (!next) return out;
        dir = std::move(*next);
    }
    if (!files.inside(dir)) return out;
    const auto entries = files.list(dir);
    if (!entries) return out;
    for (const auto& e : *entries) {
        if (!has_lnk_extension(e.name) || !files.inside(e.path)) continue;
        const auto bytes = read_small_regular_file(e.path);
        if (!bytes) continue;
        auto target = first_absolute_path(shortcut_path_strings(*bytes));
        if (!target) continue;
        struct stat st {};
        // A shortcut that disappears between the read and this stat is skipped; a modification
        // time before the epoch is stored as 0.
        if (stat(e.path.c_str(), &st) != 0) continue;
        const int64_t modified = unix_ms(st.st_mtim);
        out.push_back({e.path, std::move(*target), birth_time_ms(e.path), modified < 0 ? 0 : modified});
    }
    return out;
}

}  // namespace

std::vector<std::string> shortcut_path_strings(std::span<const uint8_t> bytes) {
    std::vector<std::string> out;
    size_t p = 0;
    // A candidate needs at least one byte after its letter, colon and separator, so a match in the
    // last three bytes is never taken.
    while (p + 3 < bytes.size()) {
        // Colons and spaces count as path bytes, so a second drive path inside one run stays part
        // of the first string.
        if (is_ascii_letter(bytes[p]) && bytes[p + 1] == ':' && (bytes[p + 2] == '\\' || bytes[p + 2] == '/')) {
            size_t end = p + 3;
            while (end < bytes.size() && is_path_byte(bytes[end])) ++end;
            if (end > p + 3) {
                out.emplace_back(reinterpret_cast<const char*>(bytes.data() + p), end - p);
                // Scanning resumes at the byte that ended the run: C:\a<b E:\c|d gives C:\a,
                // restarts at '<', and then finds E:\c.
                p = end;
                continue;
            }
            p += 3;
            continue;
        }
        ++p;
    }
    return out;
}

std::optional<std::string> first_absolute_path(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        const bool absolute = p.size() >= 3 && is_ascii_letter(static_cast<uint8_t>(p[0])) && p[1] == ':' &&
                              is_separator(p[2]);
        // Either separator passes the prefix test, but the string must also contain a backslash
        // somewhere; C:/only/forward is passed over.
        if (absolute && p.find('\\') != std::string::npos) return p;
    }
    return std::nullopt;
}

std::vector<RecoverableFile> scan_recent_shortcuts(const VolumeInfo& volume) {
    std::vector<RecoverableFile> out;
    const auto files = VolumeFiles::open(volume.mount_point);
    if (!files) return out;
    const auto users = files->child(files->root(), "Users");
    if (!users || !files->inside(*users)) return out;
    const auto profiles = files->list(*users);
    if (!profiles) return out;
    for (const auto& profile : *profiles) {
        if (!files->inside(profile.path)) continue;
        const std::vector<Shortcut> shortcuts = read_profile_shortcuts(*files, profile.path);
        if (shortcuts.empty()) continue;
        const std::string prefix = std::string(1, volume_letter(shortcuts, profile.name)) + ":";
        for (const Shortcut& s : shortcuts) {
            const std::string lower = ascii_lower(s.target);
            // Reading lower[2] stays in range because every target from first_absolute_path has at
            // least three characters; a target on another letter is skipped.
            if (!lower.starts_with(prefix) || !is_separator(lower[2])) continue;
            const std::string_view rest = std::string_view(s.target).substr(3);
            // Only the part after the drive prefix is looked up, from the volume root.
            const auto found = files->find(split_components(rest));
            if (found) {
                // It exists (nothing lost), or it leads off the volume (not ours to judge).
                continue;
            }
            out.push_back(clue_row(s));
        }
    }
    return out;
}

}  // namespace bcx
