// Where a file or folder lives, as the kernel names it: the device number its file system reports
// and the mount it was reached through. The device number alone does not find the mount: a btrfs
// subvolume or an overlay reports a number that no line of the mount table shows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bcx {

struct FilePlace {
    dev_t dev = 0;
    std::optional<uint64_t> mount_id;  // mountinfo's first field; nothing when the kernel does not say

    bool operator==(const FilePlace&) const = default;
};

// The place of what is open as `fd` (a folder, a file, or an O_PATH handle).
std::optional<FilePlace> place_of_fd(int fd);

// The place of what `path` leads to, links followed.
std::optional<FilePlace> place_of_path(const std::string& path);

}  // namespace bcx
