/*
 * Manages the lifetime of scan folders under the snapshot cache root. A folder is claimed by an
 * owner marker file holding "pid starttime", read from /proc, so a later process that reuses the
 * pid does not count as the owner. Removal comes in several forms: the folders a report's copies
 * point into, every folder this process owns, folders whose owner has ended (or, when unmarked,
 * that are older than a grace period), and the oldest folders until the cache fits its cap. Only
 * real directories named "scan-{ms}" or "scan-{ms}-{n}" are considered, and filesystem errors are
 * ignored.
 */
#include "scanner/snapshot_lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace bcx {
namespace {

constexpr std::string_view kScanPrefix = "scan-";
// A marker is one short line; anything longer is not ours.
constexpr size_t kMaxMarkerBytes = 64;

// Field 22 of /proc/<pid>/stat, counted after the command name, which may hold spaces and ")".
std::optional<std::string> process_start_time(std::string_view pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

// Only a regular file is read, never through a link nor by waiting on a FIFO, and only its head:
// anything put in the cache under that name is not a valid owner.
std::optional<std::string> read_marker(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kSnapshotOwnerFile;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    char head[kMaxMarkerBytes + 2];
    ssize_t got = -1;
    // Up to 66 bytes are read: one more than the longest line allowed plus its newline. This is
    // enough to tell an over-long marker apart.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string_view text(head, static_cast<size_t>(got));
    const size_t end = text.find('\n');
    // A marker with no newline is accepted only if it has at most 64 bytes. A marker with a
    // newline is accepted only if the newline is at position 64 or earlier. For example, "12 34\n"
    // gives "12 34", while 66 bytes with no newline are rejected.
    if (end == std::string_view::npos ? text.size() > kMaxMarkerBytes : end > kMaxMarkerBytes) return std::nullopt;
    return std::string(text.substr(0, end));
}

bool is_own_folder(const std::filesystem::path& folder) {
    const auto marker = read_marker(folder);
    const auto own = current_process_owner();
    // This is false if either value is missing, so an unreadable /proc entry never makes a folder
    // look like its own.
    return marker && own && *marker == *own;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "scan-{ms}", or "scan-{ms}-{n}" for a later scan of the same millisecond.
std::optional<int64_t> scan_started_ms(std::string_view name) {
    if (!name.starts_with(kScanPrefix)) return std::nullopt;
    name.remove_prefix(kScanPrefix.size());
    // "scan-1700-2" gives 1700. "scan-1700-" is rejected because its suffix is empty. "scan--5" is
    // rejected because the part left for from_chars is empty.
    if (const size_t dash = name.find('-'); dash != std::string_view::npos) {
        if (!all_digits(name.substr(dash + 1))) return std::nullopt;
        name = name.substr(0, dash);
    }
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), ms);
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return ms;
}

struct ScanFolder {
    std::filesystem::path path;
    int64_t started_ms = 0;
};

// The scan folders under root, oldest first; links and other entries are not ours to touch.
std::vector<ScanFolder> scan_folders(const std::string& root) {
    std::vector<ScanFolder> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto ms = scan_started_ms(it->path().filename().string());
        if (ms && it->is_directory(ec) && !it->is_symlink(ec)) out.push_back({it->path(), *ms});
    }
    // std::sort is not stable, so folders with the same start time, such as "scan-X" and
    // "scan-X-2", come out in no fixed order.
    std::sort(out.begin(), out.end(), [](const ScanFolder& a, const ScanFolder& b) { return a.started_ms < b.started_ms; });
    return out;
}

uint64_t folder_bytes(const std::filesystem::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // Only regular files directly inside the folder are counted, the owner marker included.
        // Links and subfolders add nothing.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

int64_t modified_ms(const std::filesystem::path& folder) {
    struct stat st {};
    // If lstat fails, the result is 0, so that folder looks very old to the grace-period test.
    if (::lstat(folder.c_str(), &st) != 0) return 0;
    return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void remove_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // links inside are removed, never followed
}

}  // namespace

std::optional<std::string> process_owner(long pid) {
    const std::string id = std::to_string(pid);
    const auto start = process_start_time(id);
    if (!start) return std::nullopt;
    // The owner string is "pid starttime", which is the format owner_is_running parses back.
    return id + " " + *start;
}

std::optional<std::string> current_process_owner() { return process_owner(::getpid()); }

bool owner_is_running(std::string_view marker) {
    const size_t space = marker.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    const std::string_view pid = marker.substr(0, space);
    // Allowing digits only means the text can only name an entry /proc/<digits>.
    if (pid.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto start = process_start_time(pid);
    // The process must still exist and have the same start time. A pid reused by a later process
    // fails this check.
    return start && *start == marker.substr(space + 1);
}

void mark_snapshot_folder_owned(int dir_fd) {
    const auto owner = current_process_owner();
    if (!owner) return;
    // O_EXCL leaves an existing marker in place, and O_NOFOLLOW refuses to write through a link
    // placed under the marker's name.
    const int fd = ::openat(dir_fd, std::string(kSnapshotOwnerFile).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // marked already
    const std::string line = *owner + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    // A partial write leaves no truncated marker. The folder then counts as unmarked and falls
    // under the grace period.
    if (!written) ::unlinkat(dir_fd, std::string(kSnapshotOwnerFile).c_str(), 0);
}

void remove_scan_snapshots(const std::string& root, const std::string& folder_name) {
    // The name must match the scan-folder pattern before it is joined to the root. lstat then
    // rules out links and non-directories, and the marker must be this process's.
    if (!scan_started_ms(folder_name)) return;
    const std::filesystem::path folder = std::filesystem::path(root) / folder_name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (is_own_folder(folder)) remove_folder(folder);
}

void remove_report_snapshots(const ScanReport& report, const std::string& root) {
    // Copies found by the system-copy collectors live on the volume and are never ours to remove;
    // the cache's are files directly in a scan folder.
    const std::string prefix = root + "/";
    std::vector<std::string> folders;
    for (const RecoverableFile& f : report.results) {
        if (!f.snapshot_path || !f.snapshot_path->starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(*f.snapshot_path).substr(prefix.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) continue;
        std::string name(rest.substr(0, slash));
        // Each folder is collected only once, however many rows point into it.
        if (std::find(folders.begin(), folders.end(), name) == folders.end()) folders.push_back(std::move(name));
    }
    for (const std::string& name : folders) remove_scan_snapshots(root, name);
}

void remove_own_snapshots(const std::string& root) {
    for (const ScanFolder& f : scan_folders(root))
        if (is_own_folder(f.path)) remove_folder(f.path);
}

void remove_orphaned_snapshots(const std::string& root, int64_t now_ms) {
    for (const ScanFolder& f : scan_folders(root)) {
        const auto marker = read_marker(f.path);
        // A marked folder is orphaned when its owner is no longer running. An unmarked one is
        // orphaned only once its modification time is more than kUnmarkedFolderGraceMs in the
        // past.
        const bool orphaned = marker ? !owner_is_running(*marker) : now_ms - modified_ms(f.path) > kUnmarkedFolderGraceMs;
        if (orphaned) remove_folder(f.path);
    }
}

void cap_snapshot_cache(const std::string& root, uint64_t cap_bytes, std::optional<int64_t> keep_started_ms) {
    const auto folders = scan_folders(root);
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (const ScanFolder& f : folders) {
        sizes.push_back(folder_bytes(f.path));
        total += sizes.back();
    }
    // The oldest folders are removed until the total is at most the cap. For example, with folders
    // of 100 and 200 MiB, a cap of 256 MiB and the second folder kept, only the first is removed.
    // If the kept folder alone is over the cap, the loop ends with the total still above it.
    for (size_t i = 0; i < folders.size() && total > cap_bytes; ++i) {
        // Every folder with the kept start time is skipped, including a "-2" folder from another
        // scan of the same millisecond.
        if (keep_started_ms && folders[i].started_ms == *keep_started_ms) continue;
        remove_folder(folders[i].path);
        total -= sizes[i];
    }
}

}  // namespace bcx
