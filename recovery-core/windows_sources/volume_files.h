// Reading files of the scanned volume through its mount point, as Windows paths would name them:
// each component is looked up without regard to ASCII case, and nothing that resolves outside the
// volume (through a link or "..") is ever used: a crafted medium must not make the scan report, or
// recovery copy, files of the host.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

class VolumeFiles {
public:
    // Nothing for a volume without a mount point, or mounted at "/" (whose root would be empty).
    static std::optional<VolumeFiles> open(std::string_view mount_point);

    // The mount point without its trailing "/".
    const std::string& root() const { return m_root; }

    // `dir`/`name`, the name matched without regard to ASCII case when no exact entry exists.
    std::optional<std::string> child(const std::string& dir, std::string_view name) const;
    // root joined with each component in turn, each looked up as `child` does.
    std::optional<std::string> find(const std::vector<std::string_view>& components) const;

    // True when the path, every link resolved, lies inside the resolved mount point.
    bool inside(const std::string& path) const;

    struct Entry {
        std::string name;
        std::string path;
        struct stat link_stat;  // the entry itself (lstat)
        bool is_real_dir() const { return S_ISDIR(link_stat.st_mode); }
        bool is_link() const { return S_ISLNK(link_stat.st_mode); }
    };
    // The folder's entries in listing order (without "." and ".."); nothing when it cannot be read.
    // At most `limit` entries.
    std::optional<std::vector<Entry>> list(const std::string& dir, size_t limit = SIZE_MAX) const;

private:
    VolumeFiles(std::string root, std::string resolved) : m_root(std::move(root)), m_resolved(std::move(resolved)) {}
    std::string m_root;
    std::string m_resolved;
};

// Unix milliseconds of a file time; negative (before 1970) stays negative for the caller to judge.
int64_t unix_ms(const struct timespec& t);
// The birth time of a file (statx), 0 when the file system keeps none.
int64_t birth_time_ms(const std::string& path);

}  // namespace bcx
