#include "recover/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "recover/path_resolution.h"
#include "recover/unique_fd.h"

namespace bcx {
namespace {

Result<void, CoreError> check_place(const FilePlace& place, const VolumeInfo& volume, const SystemRoot& system) {
    if (place_holds_scanned_volume(place, volume, system)) return err(CoreError::output_on_source_volume());
    return {};
}

// Where the entry `name` in the folder leads, links followed: the folder it is, or the folder that
// holds the file it is. Nothing when it leads nowhere.
UniqueFd folder_of_link_target(int dir_fd, const std::string& name) {
    UniqueFd target(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!target.valid() || ::fstat(target.get(), &st) != 0) return UniqueFd();
    if (S_ISDIR(st.st_mode)) return target;
    // A file has no ".." to walk up from; the kernel names the path it was reached by.
    std::string where(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(target.get());
    const ssize_t n = ::readlink(self.c_str(), where.data(), where.size());
    if (n <= 0 || static_cast<size_t>(n) >= where.size()) return UniqueFd();
    where.resize(static_cast<size_t>(n));
    const size_t slash = where.rfind('/');
    if (slash == std::string::npos) return UniqueFd();
    where.resize(slash == 0 ? 1 : slash);
    return UniqueFd(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Result<void, CoreError> refuse_parent_steps(std::string_view path) {
    for (size_t at = 0; at <= path.size();) {
        size_t next = path.find('/', at);
        if (next == std::string_view::npos) next = path.size();
        if (path.substr(at, next - at) == "..")
            return err(CoreError::message("An output path may not contain \"..\": " + std::string(path)));
        at = next + 1;
    }
    return {};
}

Result<std::string, CoreError> check_output_folder(std::string_view folder, const VolumeInfo& volume,
                                                   const SystemRoot& system) {
    if (folder.empty()) return err(CoreError::from_io(IoError::plain("no output folder given")));
    std::string resolved = resolve_path(folder);
    // Judged by the folder as opened: its mount is the one that folder was reached through.
    const UniqueFd existing(::open(nearest_existing_ancestor(resolved).c_str(), O_PATH | O_CLOEXEC));
    struct stat ancestor;
    const bool have_ancestor = existing.valid() && ::fstat(existing.get(), &ancestor) == 0;
    if (have_ancestor) {
        const auto place = place_of_fd(existing.get());
        BCX_TRY_VOID(check_place(place.value_or(FilePlace{ancestor.st_dev, std::nullopt}), volume, system));
    }

    if (!volume.mount_point.empty() && volume.mount_point.front() == '/') {
        std::string mount = resolve_path(volume.mount_point);
        if (path_within(resolved, mount)) {
            // Mount points nest on Linux: below "/" may lie a different disk. When both can be asked,
            // only the same file system counts; when either cannot, the text alone decides.
            struct stat mount_st;
            const bool other_fs =
                have_ancestor && ::stat(mount.c_str(), &mount_st) == 0 && mount_st.st_dev != ancestor.st_dev;
            if (!other_fs) return err(CoreError::output_on_source_volume());
        }
    }
    return resolved;
}

Result<void, CoreError> check_open_output_folder(int dir_fd, const VolumeInfo& volume, const SystemRoot& system) {
    const auto place = place_of_fd(dir_fd);
    if (!place) return err(CoreError::from_errno(errno));
    return check_place(*place, volume, system);
}

Result<void, CoreError> hold_folder(WriterPlaces& places, int fd) {
    const auto place = place_of_fd(fd);
    if (!place) return err(CoreError::from_errno(errno));
    return places.hold(*place);
}

Result<void, CoreError> refuse_snapshot_cache(int dir_fd, std::string_view name, std::string_view refusal,
                                              std::string_view shown, const std::string& root) {
    auto refused = [&] { return err(CoreError::message(std::string(refusal) + std::string(shown))); };
    if (folder_in_snapshot_cache(dir_fd, root)) return refused();
    if (name.empty()) return {};
    struct stat st;
    const std::string entry(name);
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return {};
    const UniqueFd leads_to = folder_of_link_target(dir_fd, entry);
    if (leads_to.valid() && folder_in_snapshot_cache(leads_to.get(), root)) return refused();
    return {};
}

}  // namespace bcx
