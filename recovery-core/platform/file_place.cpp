#include "platform/file_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// Older C libraries leave the mount id out of their statx flags; the kernel has had it since 5.8.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif

namespace bcx {
namespace {

std::optional<FilePlace> place_at(int dir_fd, const char* path, int flags) {
    struct statx st {};
    if (::statx(dir_fd, path, flags, STATX_MNT_ID, &st) != 0) return std::nullopt;
    FilePlace place{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    if (st.stx_mask & STATX_MNT_ID) place.mount_id = st.stx_mnt_id;
    return place;
}

}  // namespace

std::optional<FilePlace> place_of_fd(int fd) { return place_at(fd, "", AT_EMPTY_PATH); }

std::optional<FilePlace> place_of_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return place_at(AT_FDCWD, path.c_str(), 0);
}

}  // namespace bcx
