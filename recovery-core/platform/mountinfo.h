// The mount table of this process's mount namespace, as the kernel writes it in
// /proc/self/mountinfo (one line per mount; see proc(5)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bcx {

struct MountEntry {
    uint32_t major = 0;       // device number the kernel gives the mounted file system
    uint32_t minor = 0;
    std::string root;         // the directory of the file system mounted here ("/" unless a bind mount)
    std::string mount_point;  // where it is mounted
    std::string fs_type;      // the kernel's name, with ".subtype" for FUSE ("fuseblk.ntfs-3g")
    std::string source;       // "/dev/sda1", or "none", "tmpfs", ...
    uint64_t id = 0;          // the mount's id, as statx reports it for a file reached through it
    std::string super_options;  // the file system's own options, escaped as the kernel wrote them

    bool operator==(const MountEntry&) const = default;
};

// The mounts in table order. Lines that do not have the documented shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The value of `key` among the mount's super options ("upperdir" of an overlay), unescaped;
// nothing when the option is absent.
std::optional<std::string> super_option(const MountEntry& mount, std::string_view key);

// The kernel writes space, tab, newline and backslash in paths as \040, \011, \012 and \134.
std::string unescape_mount_field(std::string_view field);

}  // namespace bcx
