// Loop devices and mounts for tests that need the real kernel (as root), let go in reverse order.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/shell_run.h"

namespace bcx::testing {

// An ext4 file system of `size` (as truncate reads it) made in a new file at `path`.
inline bool make_ext4_image(const std::string& path, const std::string& size) {
    return run_shell("truncate -s " + size + " '" + path + "' && mke2fs -q -F -t ext4 '" + path + "' >/dev/null 2>&1")
        .has_value();
}

class LoopDevices {
public:
    LoopDevices() = default;
    LoopDevices(const LoopDevices&) = delete;
    LoopDevices& operator=(const LoopDevices&) = delete;
    // Undone newest first: a loop over a file on a mount goes before that mount, a mount before its loop.
    ~LoopDevices() {
        for (auto u = m_undo.rbegin(); u != m_undo.rend(); ++u) (void)run_shell(u->command);
    }

    // A new loop device over `file` (an image, or another loop device), from `offset_bytes` on and
    // at most `size_bytes` long when given, with logical sectors of `sector_bytes` when given;
    // nothing when none can be had.
    std::optional<std::string> attach(const std::string& file, bool read_only = false, uint64_t offset_bytes = 0,
                                      uint64_t size_bytes = 0, uint32_t sector_bytes = 0) {
        std::string command = "losetup -f --show ";
        if (read_only) command += "-r ";
        if (sector_bytes) command += "--sector-size " + std::to_string(sector_bytes) + " ";
        if (offset_bytes) command += "-o " + std::to_string(offset_bytes) + " ";
        if (size_bytes) command += "--sizelimit " + std::to_string(size_bytes) + " ";
        auto loop = run_shell(command + "'" + file + "' 2>/dev/null");
        if (!loop || loop->empty()) return std::nullopt;
        m_undo.push_back({false, "losetup -d '" + *loop + "'"});
        return loop;
    }
    // Mounts `device` at `at`, made if missing.
    bool mount(const std::string& device, const std::string& at) {
        return mount_by("mount '" + device + "' '" + at + "'", at);
    }
    // Runs `command` (any mount: "mount -t overlay ...", a FUSE program) that mounts at `at`, made if
    // missing; `at` is unmounted with the rest.
    bool mount_by(const std::string& command, const std::string& at) {
        std::filesystem::create_directories(at);
        if (!run_shell(command + " 2>/dev/null")) return false;
        m_undo.push_back({true, "umount '" + at + "'"});
        return true;
    }
    // A new ext4 of `size` in the file `image`, on a loop device of its own, mounted at `at`: the
    // loop device, or nothing when any step fails.
    std::optional<std::string> mount_new_ext4(const std::string& image, const std::string& size, const std::string& at) {
        if (!make_ext4_image(image, size)) return std::nullopt;
        auto loop = attach(image);
        if (!loop || !mount(*loop, at)) return std::nullopt;
        return loop;
    }
    // Runs `command` when let go, after what is set up later is undone and before what was set up
    // earlier ("btrfs device scan --forget" between a btrfs's unmount and its loops' detach).
    void on_release(const std::string& command) { m_undo.push_back({false, command}); }
    // Unmounts everything mounted so far (the loops stay attached).
    void unmount_all() {
        for (auto u = m_undo.rbegin(); u != m_undo.rend(); ++u)
            if (u->is_mount) (void)run_shell(u->command);
        std::erase_if(m_undo, [](const Undo& u) { return u.is_mount; });
    }

private:
    struct Undo {
        bool is_mount;
        std::string command;
    };
    std::vector<Undo> m_undo;
};

// The bytes written to the block device `device` ("/dev/loop7") since it appeared, from its sysfs
// statistics; nothing when they cannot be read.
inline std::optional<uint64_t> device_written_bytes(const std::string& device) {
    const std::string name = std::filesystem::path(device).filename();
    std::ifstream stat("/sys/block/" + name + "/stat");
    uint64_t field[7] = {};
    for (uint64_t& f : field)
        if (!(stat >> f)) return std::nullopt;
    return field[6] * 512;  // sectors written, always of 512 bytes here
}

// The bytes that writing back everything the file system mounted at `mount_point` still holds
// puts on `device`: near nothing once all that was written is on the medium.
inline std::optional<uint64_t> bytes_still_to_write(const std::string& device, const std::string& mount_point) {
    const auto before = device_written_bytes(device);
    const int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!before || fd < 0) return std::nullopt;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    const auto after = device_written_bytes(device);
    if (!synced || !after) return std::nullopt;
    return *after - *before;
}

}  // namespace bcx::testing
