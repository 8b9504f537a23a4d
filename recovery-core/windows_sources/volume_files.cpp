/*
 * Reads a mounted volume by path. open keeps both the trimmed root and its realpath. child finds a
 * name in a directory exactly or ignoring ASCII case, and find chains child from the root.
 * inside() compares a path's realpath against the resolved root, so links leaving the mount fail.
 * list returns entries with lstat data. unix_ms and birth_time_ms convert times to milliseconds.
 */
#include "windows_sources/volume_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "records/ascii_text.h"

namespace bcx {
namespace {

// With a null buffer realpath allocates the result, which unique_ptr frees. A missing path gives
// nullopt.
std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

// "/mnt/c/" becomes "/mnt/c". "/" and "" become empty and are refused.
std::optional<VolumeFiles> VolumeFiles::open(std::string_view mount_point) {
    std::string root(mount_point);
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return std::nullopt;
    auto resolved = real_path(root);
    if (!resolved) return std::nullopt;
    return VolumeFiles(std::move(root), std::move(*resolved));
}

std::optional<std::string> VolumeFiles::child(const std::string& dir, std::string_view name) const {
    // Rejects names that would stay put, climb out or step into a subfolder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string exact = dir + "/" + std::string(name);
    struct stat st {};
    // lstat also accepts an exact name that is a dangling link, without following it.
    if (lstat(exact.c_str(), &st) == 0) return exact;
    const std::string wanted = ascii_lower(name);
    const auto entries = list(dir);
    if (!entries) return std::nullopt;
    // The first case-insensitive match in readdir order wins. Which one that is among names
    // differing only by case is unspecified.
    for (const Entry& e : *entries)
        if (ascii_lower(e.name) == wanted) return e.path;
    return std::nullopt;
}

std::optional<std::string> VolumeFiles::find(const std::vector<std::string_view>& components) const {
    std::string path = m_root;
    for (std::string_view c : components) {
        auto next = child(path, c);
        if (!next) return std::nullopt;
        path = std::move(*next);
    }
    return path;
}

bool VolumeFiles::inside(const std::string& path) const {
    const auto resolved = real_path(path);
    if (!resolved) return false;
    // When the root resolves to "/", every existing path counts as inside.
    if (m_resolved == "/") return true;
    // Requiring '/' after the prefix keeps "/mnt/c2" from counting as inside "/mnt/c".
    return *resolved == m_resolved ||
           (resolved->size() > m_resolved.size() && resolved->starts_with(m_resolved) && (*resolved)[m_resolved.size()] == '/');
}

std::optional<std::vector<VolumeFiles::Entry>> VolumeFiles::list(const std::string& dir, size_t limit) const {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* d = fdopendir(fd);
    // closedir closes the descriptor on success, so it is closed by hand only here.
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<Entry> out;
    while (out.size() < limit) {
        const dirent* e = readdir(d);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name), dir + "/" + std::string(name), {}};
        // link_stat is taken without following links. Entries whose lstat fails are dropped.
        if (fstatat(dirfd(d), e->d_name, &entry.link_stat, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(entry));
    }
    closedir(d);
    return out;
}

// Nanoseconds are truncated, so 999,999 ns adds 0 ms.
int64_t unix_ms(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Returns 0 when statx fails, when the filesystem reports no birth time, or when the time is
// before 1970, so 0 means unknown.
int64_t birth_time_ms(const std::string& path) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0) return 0;
    const int64_t ms = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : ms;
}

}  // namespace bcx
