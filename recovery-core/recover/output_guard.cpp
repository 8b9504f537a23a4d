#include "recover/output_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "recover/path_resolution.h"

namespace bcx {
namespace {

Result<void, CoreError> check_device(dev_t folder_dev, const VolumeInfo& volume, const SystemRoot& system,
                                     std::span<const ScannedMedium> also_read) {
    if (device_holds_scanned_volume(folder_dev, volume, system)) return err(CoreError::output_on_source_volume());
    for (const ScannedMedium& medium : also_read)
        if (device_holds_medium(folder_dev, medium, system)) return err(CoreError::output_on_source_volume());
    return {};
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
                                                   const SystemRoot& system, std::span<const ScannedMedium> also_read) {
    if (folder.empty()) return err(CoreError::from_io(IoError::plain("no output folder given")));
    std::string resolved = resolve_path(folder);
    struct stat ancestor;
    const bool have_ancestor = ::stat(nearest_existing_ancestor(resolved).c_str(), &ancestor) == 0;
    if (have_ancestor) BCX_TRY_VOID(check_device(ancestor.st_dev, volume, system, also_read));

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

Result<void, CoreError> check_open_output_folder(int dir_fd, const VolumeInfo& volume, const SystemRoot& system,
                                                 std::span<const ScannedMedium> also_read) {
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) return err(CoreError::from_errno(errno));
    return check_device(st.st_dev, volume, system, also_read);
}

}  // namespace bcx
