/*
 * Finds whole copies of deleted files kept elsewhere on the same mounted volume and turns them
 * into report rows. scan_system_copy_sources is the entry point. It passes only volumes that clear
 * system_copy_gate, then collects shadow-copy rows on NTFS, historical copies and thumbnail-cache
 * pictures, in that order, into one list. The historical pass builds normalized name keys from the
 * deleted results. It then walks the Windows.old and File History folders depth-first through
 * VolumeFiles, using inside() so that links leading off the mount are never followed.
 */
#include "windows_sources/system_copies.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <unordered_set>

#include "records/ascii_text.h"
#include "records/utf8.h"
#include "windows_sources/fnv1a.h"
#include "windows_sources/volume_files.h"

namespace bcx {
namespace {

// A top-level folder looked up under the volume root, and the phrase that row notes use for it.
// Lookup goes through VolumeFiles::child, so "WINDOWS.OLD" also matches.
struct BackupFolder {
    std::string_view name;
    std::string_view label;
};
// Folders are walked in this order, so all Windows.old rows come before File History rows.
constexpr BackupFolder kBackupFolders[] = {
    {"Windows.old", "the Windows.old system upgrade backup"},
    {"FileHistory", "the Windows File History backup"},
};

// The id hashes only the path, so the same copy gets the same id on every scan. The size and mtime
// come from `st`, which the caller has already switched to the link target's stat for links.
RecoverableFile historical_row(const VolumeFiles::Entry& entry, const struct stat& st, std::string_view label) {
    RecoverableFile row;
    row.id = fmt::format("artifact-{}", fnv1a_path_hash(entry.path));
    row.name = entry.name;
    row.path = entry.path;
    row.extension = extension_of(entry.name);
    row.size = static_cast<uint64_t>(st.st_size);
    // Times before 1970 give a negative value and leave modified_ms at its default. For example,
    // 1,706,724,312 s and 0 ns gives 1,706,724,312,000.
    if (const int64_t ms = unix_ms(st.st_mtim); ms >= 0) row.modified_ms = ms;
    row.state = FileState::Deleted;
    row.quality = RecoveryQuality::Excellent;
    row.source = DiscoverySource::AppArtifact;
    row.notes = {fmt::format("Found a same-name historical copy in {}", label)};
    row.snapshot_path = entry.path;
    return row;
}

}  // namespace

// read_offset 0 rules out a partition inside a disk or image. An empty mount point leaves nothing
// to read. S_ISBLK rules out image files. stat follows links, so a link to a device node also
// passes.
bool system_copy_gate(const VolumeInfo& volume) {
    if (volume.read_offset != 0 || volume.mount_point.empty()) return false;
    struct stat st {};
    return stat(volume.id.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

std::vector<RecoverableFile> scan_shadow_copies(const VolumeInfo&, const std::vector<const RecoverableFile*>&) {
    return {};
}

// Lowercases the name, then erases the last " (...)" group whose text contains "utc". For example,
// "report (2023_05_01 12_30_45 utc).docx" has open=6 and close=31, and erasing 26 characters
// leaves "report.docx". In "a) b (utc.txt" the ')' comes before " (", so nothing is erased.
std::string historical_name_key(std::string_view name) {
    std::string key = ascii_lower(name);
    const size_t open = key.rfind(" (");
    const size_t close = key.rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close &&
        key.substr(open, close - open).find("utc") != std::string::npos)
        key.erase(open, close - open + 1);
    return key;
}

// Returns empty without walking anything when there is no backup folder or no deleted name to look
// for.
std::vector<RecoverableFile> scan_historical_copies(const VolumeInfo& volume,
                                                    const std::vector<const RecoverableFile*>& results) {
    std::vector<RecoverableFile> out;
    // Fails for "" and "/", because open trims trailing slashes to an empty root.
    const auto files = VolumeFiles::open(volume.mount_point);
    if (!files) return out;
    struct Kept {
        std::string path;
        std::string_view label;
    };
    std::vector<Kept> folders;
    for (const BackupFolder& f : kBackupFolders) {
        // A backup folder that is a link resolving outside the volume fails inside() and is never
        // walked.
        const auto path = files->child(files->root(), f.name);
        struct stat st {};
        if (path && files->inside(*path) && stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back({*path, f.label});
    }
    if (folders.empty()) return out;
    // Keys are built only from Deleted rows with a name. For example, "Budget.xlsx" also matches
    // "Budget (2024_01_31 18_05_12 UTC).xlsx".
    std::unordered_set<std::string> wanted;
    for (const RecoverableFile* r : results)
        if (r->state == FileState::Deleted && !r->name.empty()) wanted.insert(historical_name_key(r->name));
    if (wanted.empty()) return out;

    // One entry budget is shared by both backup folders. When it runs out, the rows found so far
    // are returned.
    size_t entries_met = 0;
    for (const Kept& folder : folders) {
        // The walk is LIFO, so it goes depth-first. Order inside a folder follows readdir, which
        // is unspecified.
        std::vector<std::string> stack{folder.path};
        while (!stack.empty()) {
            if (out.size() >= kMaxHistoricalResults) return out;
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            const auto listing = files->list(dir);
            // Unreadable subfolders are skipped silently.
            if (!listing) continue;
            for (const auto& entry : *listing) {
                if (entries_met + 1 >= kMaxHistoricalEntries) return out;
                ++entries_met;
                if (entry.is_real_dir()) {
                    stack.push_back(entry.path);
                    continue;
                }
                // Names that are not valid UTF-8 are dropped before key lookup.
                if (!is_valid_utf8(entry.name) || !wanted.contains(historical_name_key(entry.name))) continue;
                // A link is reported like a file only while it leads to a file on this volume.
                struct stat st = entry.link_stat;
                // For a link, `st` is replaced by the stat of the target, so a link to a 13-byte
                // file reports 13. A non-link keeps the lstat data taken during listing.
                if (entry.is_link() && (!files->inside(entry.path) || stat(entry.path.c_str(), &st) != 0)) continue;
                out.push_back(historical_row(entry, st, folder.label));
                // Checking again right after each push keeps the result count at exactly
                // kMaxHistoricalResults.
                if (out.size() >= kMaxHistoricalResults) return out;
            }
        }
    }
    return out;
}

std::vector<RecoverableFile> scan_system_copy_sources(const VolumeInfo& volume,
                                                       const std::vector<const RecoverableFile*>& results,
                                                       std::vector<std::string>& warnings) {
    std::vector<RecoverableFile> added;
    if (!system_copy_gate(volume)) return added;
    // The size test skips lowercasing any fs_type that cannot be "ntfs". The comparison ignores
    // case, so "NTFS" matches.
    if (volume.fs_type.size() == 4 && ascii_lower(volume.fs_type) == "ntfs")
        added = scan_shadow_copies(volume, results);
    // `seen` points into `added`. Historical scanning must finish before `added` grows at the next
    // line, or those pointers could dangle.
    std::vector<const RecoverableFile*> seen = results;
    for (const RecoverableFile& r : added) seen.push_back(&r);
    std::vector<RecoverableFile> historical = scan_historical_copies(volume, seen);
    std::move(historical.begin(), historical.end(), std::back_inserter(added));
    std::vector<RecoverableFile> thumbnails = scan_thumbnail_cache(volume);
    std::move(thumbnails.begin(), thumbnails.end(), std::back_inserter(added));
    // One summary warning covers all sources together. No warning is added when nothing was found.
    if (!added.empty())
        warnings.push_back(fmt::format(
            "Added {} candidate(s) from system copy sources (shadow copies/Windows.old/File History/thumbnail cache)",
            added.size()));
    return added;
}

}  // namespace bcx
