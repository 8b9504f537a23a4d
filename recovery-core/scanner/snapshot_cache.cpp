/*
 * Copies the bytes of deleted files that a scan found into a private per-scan folder under the
 * snapshot cache root, so that recovery can read the copy before the original data location.
 * write_scan_snapshots filters rows with is_snapshot_eligible and checks the count and byte
 * budgets. On the first eligible row it opens the folder through open_private_dir and
 * open_scan_folder, and it refuses a folder that lies on the scanned volume. Each file is copied
 * in pieces from its raw range or its data runs, and statistics are gathered on the bytes. Kept
 * copies stay open until use_flushed_copies sets each row's snapshot_path; failed copies are
 * unlinked and noted on the row. ScanSnapshotFolder carries the chosen name, device and inode
 * between calls, and folder_in_snapshot_cache tells whether a folder lies inside the cache by
 * walking up its parents.
 */
#include "scanner/snapshot_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "content/content_samples.h"
#include "content/content_stats.h"
#include "platform/flush_files.h"
#include "platform/scanned_volume.h"
#include "records/byte_reader.h"
#include "records/utf8.h"
#include "scanner/progress_math.h"
#include "scanner/snapshot_lifecycle.h"
#include "windows_sources/fnv1a.h"

namespace bcx {
namespace {

// Each read and write moves at most 1 MiB, so the buffer never grows past that whatever the file
// size.
constexpr size_t kCopyPieceBytes = 1u << 20;
// Counted in characters, meaning whole UTF-8 sequences plus stray bytes one each, not in bytes.
constexpr size_t kMaxSafeNameChars = 180;
// snapshot_file_name keeps 17 of these bytes for the hash and the "-", leaving 238 for the name.
constexpr size_t kMaxFileNameBytes = 255;
// Scans of one millisecond on one cache: far more than ever start together.
constexpr int kMaxFolderAttempts = 1000;

// Kept as one text so that push_unique_warning folds the repeats from several checks into a single
// warning.
constexpr std::string_view kTempOnVolume =
    "scan-time snapshot cache skipped because the temp directory is on the scanned volume";

// A linear search, so the list keeps its first-seen order and each distinct text appears once.
void push_unique_warning(std::vector<std::string>& list, std::string text) {
    for (const auto& t : list)
        if (t == text) return;
    list.push_back(std::move(text));
}

// Rejects C0 controls, DEL and C1 controls, plus the characters reserved in Windows file names,
// '/' among them.
bool is_unsafe_char(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '\\' || c == '|';
}

// Takes a length of 1 to 4 from utf8_sequence_length and joins the payload bits. For example, C3
// A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_utf8(std::string_view s, size_t i, size_t len) {
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    if (len == 1) return b(0);
    if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (len == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The name's first 180 characters, unsafe ones replaced, spaces and dots trimmed from both ends.
std::string safe_snapshot_name(std::string_view name) {
    std::string out;
    size_t i = 0;
    for (size_t chars = 0; i < name.size() && chars < kMaxSafeNameChars; ++chars) {
        const size_t len = utf8_sequence_length(name, i);
        if (len == 0) {  // a stray byte stands for itself
            out.push_back('_');
            ++i;
            continue;
        }
        const char32_t c = decode_utf8(name, i, len);
        if (is_unsafe_char(c)) out.push_back('_');
        else out.append(name.substr(i, len));
        i += len;
    }
    // Trimming happens after the 180-character cut. A name made only of spaces and dots, or an
    // empty one, becomes "snapshot.bin".
    const size_t first = out.find_first_not_of(" .");
    if (first == std::string::npos) return "snapshot.bin";
    out.erase(0, first);
    // Cannot be npos here, since `first` found a byte that is neither a space nor a dot.
    out.erase(out.find_last_not_of(" .") + 1);
    return out;
}

// The nearest folder of `path` that exists, for its place.
std::optional<FilePlace> nearest_existing_place(std::string path) {
    // Drops one component per round, so "/a/b/c" goes to "/a/b", then "/a", then "/". A path with
    // no slash gives nullopt.
    while (!path.empty()) {
        if (auto place = place_of_path(path)) return place;
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return std::nullopt;
        path.resize(slash == 0 ? 1 : slash);
        if (path == "/") return place_of_path("/");
    }
    return std::nullopt;
}

// Opens (creating with mode 0700) every folder of an absolute path in turn, never through a link,
// and insists that the program's own folders belong to this user.
Result<int, std::string> open_private_dir(const std::string& path, size_t owned_from_depth) {
    if (path.empty() || path.front() != '/') return err(std::string("the cache folder is not an absolute path"));
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(std::string(std::strerror(errno)));
    // `start` = 1 skips the leading slash. Empty components from "//" are skipped and do not raise
    // the depth.
    size_t depth = 0, start = 1;
    while (start < path.size()) {
        size_t stop = path.find('/', start);
        if (stop == std::string::npos) stop = path.size();
        const std::string name = path.substr(start, stop - start);
        start = stop + 1;
        if (name.empty()) continue;
        ++depth;
        // An existing folder is accepted as it is; its mode is not changed to 0700.
        if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            const int e = errno;
            ::close(fd);
            return err(std::string(std::strerror(e)));
        }
        // With O_NOFOLLOW a component that is a symbolic link fails to open. errno is saved before
        // close can overwrite it.
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        ::close(fd);
        if (next < 0) return err(std::string(std::strerror(e)));
        fd = next;
        struct stat st {};
        // Only components at depth owned_from_depth or deeper must belong to the effective user.
        // The parents above them may belong to anyone.
        if (depth >= owned_from_depth && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
            ::close(fd);
            return err(std::string("the folder ") + path.substr(0, stop) + " belongs to another user");
        }
    }
    return fd;
}

// Counts the path's non-empty components, so "/a//b/" gives 2.
size_t depth_of(std::string_view path) {
    size_t n = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++n;
    return n;
}

// For example, started_ms 5000 gives "scan-5000" on attempt 1 and "scan-5000-2" on attempt 2.
std::string scan_folder_name(int64_t started_ms, int attempt) {
    return attempt == 1 ? fmt::format("scan-{}", started_ms) : fmt::format("scan-{}-{}", started_ms, attempt);
}

// Makes the scan's folder under the root open as `root_fd` with the first free name, or opens the
// one it made before, refusing whatever has taken that name's place since.
Result<int, std::string> open_scan_folder(int root_fd, ScanSnapshotFolder& folder) {
    // A non-empty name means an earlier call made the folder, so the loop is skipped and that name
    // is reopened.
    const bool made_before = !folder.name.empty();
    for (int attempt = 1; !made_before; ++attempt) {
        // Once 1000 names are taken, the failure is reported as EEXIST.
        if (attempt > kMaxFolderAttempts) return err(std::string(std::strerror(EEXIST)));
        const std::string name = scan_folder_name(folder.started_ms, attempt);
        if (::mkdirat(root_fd, name.c_str(), 0700) == 0) {
            folder.name = name;
            break;
        }
        if (errno != EEXIST) return err(std::string(std::strerror(errno)));
    }
    const int fd = ::openat(root_fd, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(std::string(std::strerror(errno)));
    struct stat st {};
    // The owner is checked every time. The device and inode are compared only on a reopen, so a
    // folder swapped in under the same name is refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
        (made_before && (st.st_dev != folder.device || st.st_ino != folder.inode))) {
        ::close(fd);
        return err("the folder " + folder.name + " is no longer the one this scan made");
    }
    // Recorded so that the next call on this folder can tell it is still the same one.
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    return fd;
}

// `copied` counts bytes that were fully written, and `stats` covers exactly those bytes for the
// degenerate check.
struct CopyOutcome {
    uint64_t copied = 0;
    ContentStats stats;
};

// Each piece is read whole and then written until done, retrying on EINTR and on short writes.
// `copied`, `offset` and `length` advance only after a full piece, and `buffer` is reused across
// calls.
Result<void, CoreError> copy_range_to_snapshot(const ScanSource& source, int fd, ContentStats& stats,
                                               uint64_t offset, uint64_t length, uint64_t& copied,
                                               std::vector<uint8_t>& buffer) {
    while (length > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kCopyPieceBytes));
        buffer.resize(piece);
        BCX_TRY_VOID(read_at(source, offset, buffer));
        size_t written = 0;
        while (written < piece) {
            const ssize_t n = ::write(fd, buffer.data() + written, piece - written);
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 is reported as EIO so that the loop cannot spin.
            if (n <= 0) return err(CoreError::from_errno(n < 0 ? errno : EIO));
            written += static_cast<size_t>(n);
        }
        stats.update({buffer.data(), piece});
        copied += piece;
        offset += piece;
        length -= piece;
    }
    return {};
}

Result<void, CoreError> copy_result_data(const ScanSource& source, const RecoverableFile& file, int fd,
                                         CopyOutcome& out) {
    std::vector<uint8_t> buffer;
    // A raw range is copied as one span, capped at the file size even when raw_length is larger.
    if (file.raw_offset) {
        const uint64_t length = std::min(file.size, file.raw_length.value_or(file.size));
        return copy_range_to_snapshot(source, fd, out.stats, *file.raw_offset, length, out.copied, buffer);
    }
    uint64_t remaining = file.size;
    // Runs are taken in order until the size is covered. For example, size 5000 over runs of 4096
    // and 4096 takes 4096 and then 904.
    for (const DataRun& run : file.data_runs) {
        if (remaining == 0) break;
        if (!run.byte_offset)
            return err(CoreError::recover_failed(fmt::format("{} has an unreadable sparse data run", file.path)));
        const uint64_t take = std::min(remaining, run.byte_len);
        BCX_TRY_VOID(copy_range_to_snapshot(source, fd, out.stats, *run.byte_offset, take, out.copied, buffer));
        remaining -= take;
    }
    return {};
}

struct FolderKey {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderKey&) const = default;
};

// The cache root and the folders directly in it: scan folders hold the copies, and a bind mount of
// one of them alone reaches them without passing the root.
std::vector<FolderKey> snapshot_cache_folders(const std::string& root) {
    // When the root cannot be opened the list is empty, and folder_in_snapshot_cache then answers
    // false.
    std::vector<FolderKey> keys;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return keys;
    struct stat st {};
    // The root itself is included, so any folder inside the cache is matched at the root at the
    // latest.
    if (::fstat(fd, &st) == 0) keys.push_back({st.st_dev, st.st_ino});
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return keys;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // AT_SYMLINK_NOFOLLOW leaves out links to folders. Only folders directly in the root are
        // listed, not deeper ones.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            keys.push_back({st.st_dev, st.st_ino});
    }
    ::closedir(dir);
    return keys;
}

// Only rows from these discovery sources are copied; every other source is left to read its
// original data.
bool is_cacheable_source(DiscoverySource s) {
    switch (s) {
        case DiscoverySource::Mft:
        case DiscoverySource::MftCarved:
        case DiscoverySource::RecycleBin:
        case DiscoverySource::NtfsIndex:
        case DiscoverySource::NtfsUsn:
        case DiscoverySource::NtfsMftSlack:
        case DiscoverySource::FatDirectory:
        case DiscoverySource::ExFatDirectory:
        case DiscoverySource::ExtDirectory:
        case DiscoverySource::Signature: return true;
        default: return false;
    }
}

}  // namespace

// Uses XDG_CACHE_HOME when it is absolute, else $HOME/.cache, else /root/.cache. Relative values
// are ignored.
std::string snapshot_root_dir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache != nullptr && cache[0] == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') base = std::string(home) + "/.cache";
    else base = "/root/.cache";
    return base + "/brindlecrest/snapshots";
}

std::optional<std::string> snapshot_cache_dir(const VolumeInfo& volume, const ScanSnapshotFolder& folder,
                                              std::vector<std::string>& warnings, const std::string& root,
                                              const SystemRoot& system) {
    // Before the folder is made, this predicts the first-attempt name. write_scan_snapshots
    // replaces it once open_scan_folder has picked a free name.
    const std::string dir =
        root + "/" + (folder.name.empty() ? scan_folder_name(folder.started_ms, 1) : folder.name);
    // A folder of that name not yet made is another's.
    const auto place = nearest_existing_place(folder.name.empty() ? root : dir);
    // Gives nullopt with one shared warning when the cache would land on the volume being scanned.
    if (place && place_holds_scanned_volume(*place, volume, system)) {
        push_unique_warning(warnings, std::string(kTempOnVolume));
        return std::nullopt;
    }
    return dir;
}

std::string snapshot_file_name(const RecoverableFile& file) {
    std::string name = safe_snapshot_name(file.name);
    // File names hold 255 bytes: the hash, "-" and the name cut on a character boundary.
    size_t keep = std::min(name.size(), kMaxFileNameBytes - 17);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    // Backs off past continuation bytes (10xxxxxx), so the cut falls before a whole character and
    // never inside one.
    name.resize(keep);
    // The hash of the file id keeps rows that share a name apart. Two rows with the same id would
    // share a name, and O_EXCL then refuses the second.
    return fnv1a64_hex(file.id) + "-" + name;
}

bool is_snapshot_eligible(const RecoverableFile& file) {
    // Rows already cached, rows not deleted and unsupported rows are never copied.
    if (file.snapshot_path || file.state != FileState::Deleted || file.quality == RecoveryQuality::Unsupported)
        return false;
    if (file.size == 0 || file.size > kSnapshotMaxFileBytes || !is_cacheable_source(file.source)) return false;
    // Data held inside the record has no location on the volume to copy from.
    if (file.resident_data) return false;
    // An absent raw_length is taken to cover the whole size.
    if (file.raw_offset) return !file.raw_length || *file.raw_length >= file.size;
    // Zero-length runs are ignored. Every run before coverage must have an offset, and
    // saturating_add keeps the sum from wrapping. For example, size 10000 over runs of 8192 and
    // 4096 reaches 12288 at the second run and returns true.
    uint64_t covered = 0;
    for (const DataRun& run : file.data_runs) {
        if (run.byte_len == 0) continue;
        if (!run.byte_offset) return false;
        covered = saturating_add(covered, run.byte_len);
        if (covered >= file.size) return true;
    }
    return false;
}

// Matches by device and inode, so a cache folder reached through another mount or path is still
// found.
bool folder_in_snapshot_cache(int dir_fd, const std::string& root) {
    const std::vector<FolderKey> cache = snapshot_cache_folders(root);
    if (cache.empty()) return false;
    // A path holds at most PATH_MAX / 2 folders; the walk ends sooner, at the top, where ".." is
    // the folder itself.
    constexpr int kMaxDepth = 2048;
    // O_PATH opens a folder for stat and openat only, so a folder without read permission can
    // still be walked.
    int fd = ::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < kMaxDepth; ++depth) {
        struct stat here {};
        if (::fstat(fd, &here) != 0) break;
        if (std::find(cache.begin(), cache.end(), FolderKey{here.st_dev, here.st_ino}) != cache.end()) {
            ::close(fd);
            return true;
        }
        const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        // The walk stops when ".." cannot be opened, cannot be stat'ed, or is the folder itself,
        // as at the file system's top.
        const bool at_top = up < 0 || ::fstat(up, &above) != 0 || (above.st_dev == here.st_dev && above.st_ino == here.st_ino);
        ::close(fd);
        fd = up;
        if (at_top) break;
    }
    // Closes the last descriptor when the loop ended on the depth cap or a failed fstat.
    if (fd >= 0) ::close(fd);
    return false;
}

namespace {

// `row` points into the caller's rows vector, so rows must not be resized while copies are
// pending. `name` is relative to the folder for unlinking, and `path` is what the row records.
struct UnflushedCopy {
    int fd;
    RecoverableFile* row;
    std::string name;
    std::string path;
    uint64_t bytes;
};

// A copy is used only once its bytes and its name are on the medium, before the pass lets go of
// the cache's file system; one the medium refused is removed, as any failed copy is.
void use_flushed_copies(int dir_fd, std::vector<UnflushedCopy>& copies) {
    std::vector<int> fds;
    // The fds are in the same order as `copies`, and file_errors is indexed in step with them.
    for (const UnflushedCopy& copy : copies) fds.push_back(copy.fd);
    FlushOutcome flushed = flush_files(dir_fd, fds);
    std::vector<int>& errors = flushed.file_errors;
    for (size_t i = 0; i < copies.size(); ++i)
        if (::close(copies[i].fd) != 0 && errors[i] == 0) errors[i] = errno;
    const int folder_error = flushed.folder_error;
    for (size_t i = 0; i < copies.size(); ++i) {
        UnflushedCopy& copy = copies[i];
        // A folder flush error falls on every copy without its own error, since their names may
        // not be on the medium.
        const int error = errors[i] ? errors[i] : folder_error;
        if (error) {
            ::unlinkat(dir_fd, copy.name.c_str(), 0);
            push_unique_warning(copy.row->notes, fmt::format("scan-time snapshot failed: {}",
                                                             core_error_display(CoreError::from_errno(error))));
            continue;
        }
        // snapshot_path is set only here, after a successful flush.
        copy.row->snapshot_path = copy.path;
        push_unique_warning(copy.row->notes, fmt::format("scan-time snapshot cached {}; recovery will use the snapshot "
                                                         "before the original data location",
                                                         format_size(copy.bytes)));
    }
    // Cleared so that no descriptor is closed a second time.
    copies.clear();
}

}  // namespace

// Order per pass: choose the folder path, hold the writer places, copy the eligible rows, flush
// and record the kept copies, then cap the cache.
void write_scan_snapshots(const ScanSource& source, std::vector<RecoverableFile>& rows, ScanSnapshotFolder& folder,
                          std::vector<std::string>& warnings, const std::string& root, const SystemRoot& system,
                          MediaGuard* guard, const StopFlag* stop) {
    auto dir = snapshot_cache_dir(source.volume, folder, warnings, root, system);
    if (!dir) return;
    // Held while the copies are written: none lands on a volume another scan reads, and no scan of
    // the cache's volume starts meanwhile.
    WriterPlaces places(guard, "scan-time snapshots to " + *dir, system);
    size_t files_cached = 0;
    uint64_t bytes_cached = 0;
    int dir_fd = -1;
    std::vector<UnflushedCopy> unflushed;  // open until their bytes are on the medium
    for (RecoverableFile& row : rows) {
        if (!is_snapshot_eligible(row)) continue;
        // A stop request ends the loop, but the copies already made are still flushed below.
        if (stop_requested(stop)) break;
        if (files_cached >= kSnapshotMaxFiles) {
            warnings.push_back(fmt::format("scan-time snapshot cache limit reached after {} files", files_cached));
            break;
        }
        // The min keeps the subtraction from wrapping. For example, with 100 bytes of budget left,
        // a 200-byte row is skipped while a later 50-byte row still fits.
        if (row.size > kSnapshotBudgetBytes - std::min(bytes_cached, kSnapshotBudgetBytes)) {
            push_unique_warning(row.notes, fmt::format("scan-time snapshot skipped because the cache budget is limited to {}",
                                                       format_size(kSnapshotBudgetBytes)));
            continue;
        }
        // The folder is made only for the first eligible row, so a pass with none leaves no folder
        // behind.
        if (dir_fd < 0) {
            const auto place = nearest_existing_place(folder.name.empty() ? root : *dir);
            // Nothing has been copied yet, so returning here leaves nothing open.
            if (place && !places.hold(*place)) {
                push_unique_warning(warnings, std::string(kTempOnVolume));
                return;
            }
            // Only the program's own folders must be ours; the cache home above may be shared.
            auto root_fd = open_private_dir(root, depth_of(root) - 1);
            // If the root fails to open, its error becomes the result.
            auto opened = root_fd ? open_scan_folder(*root_fd, folder) : root_fd;
            // Only the scan folder's descriptor is kept; the root's is closed either way.
            if (root_fd) ::close(*root_fd);
            if (!opened) {
                warnings.push_back(fmt::format("scan-time snapshot cache could not be created: {}", opened.error()));
                // Later rows are not tried, and with dir_fd still -1 no flush or cap follows.
                break;
            }
            dir_fd = *opened;
            *dir = root + "/" + folder.name;
            // The folder as created: a mount put in its way meanwhile must not take the copies.
            const auto created = place_of_fd(dir_fd);
            // The check runs again on the opened descriptor, since a path check alone can be
            // overtaken by a mount.
            if (!created || place_holds_scanned_volume(*created, source.volume, system) || !places.hold(*created)) {
                ::close(dir_fd);
                push_unique_warning(warnings, std::string(kTempOnVolume));
                // This is the first eligible row, so `unflushed` is still empty.
                return;
            }
            mark_snapshot_folder_owned(dir_fd);
            // Another program's write-back error, met there before, would fail this pass's copies.
            (void)take_earlier_write_back_error(dir_fd);
        }
        const std::string name = snapshot_file_name(row);
        const std::string path = *dir + "/" + name;
        // O_EXCL and O_NOFOLLOW refuse any existing file or link under that name, which leaves a
        // note on the row.
        const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            push_unique_warning(row.notes,
                                fmt::format("scan-time snapshot failed: {}", core_error_display(CoreError::from_errno(errno))));
            continue;
        }
        CopyOutcome outcome;
        const auto copied = copy_result_data(source, row, fd, outcome);
        if (!copied) {
            ::close(fd);
            ::unlinkat(dir_fd, name.c_str(), 0);
            push_unique_warning(row.notes, fmt::format("scan-time snapshot failed: {}", core_error_display(copied.error())));
            continue;
        }
        const bool degenerate = is_degenerate(outcome.stats);
        // Only a full, non-degenerate copy is kept and counted toward the limits; its descriptor
        // stays open until the flush.
        if (outcome.copied == row.size && !degenerate) {
            ++files_cached;
            bytes_cached += outcome.copied;
            start_write_back(fd, 0);
            unflushed.push_back(UnflushedCopy{fd, &row, name, path, outcome.copied});
            continue;
        }
        ::close(fd);
        ::unlinkat(dir_fd, name.c_str(), 0);
        // A copy with bytes but degenerate content marks the row. Any other shortfall leaves a
        // note giving the bytes copied out of the size.
        if (outcome.copied != 0 && degenerate)
            mark_degenerate_content(row, "scan-time snapshot content is degenerate; original data was cleared before "
                                         "it could be cached");
        else
            push_unique_warning(row.notes, fmt::format("scan-time snapshot skipped because only {} of {} could be cached",
                                                       format_size(outcome.copied), format_size(row.size)));
    }
    // Runs only once the folder was opened. Copies are flushed before the folder is closed, and
    // the cap spares this scan by its started_ms.
    if (dir_fd >= 0) {
        use_flushed_copies(dir_fd, unflushed);
        ::close(dir_fd);
        cap_snapshot_cache(root, kSnapshotCacheCapBytes, folder.started_ms);
    }
}

}  // namespace bcx
