// Tests only (as root): an ext4 without a journal on a loop device over a sparse file in a small
// tmpfs. Once the tmpfs is full, the medium takes writes into memory and then fails to store them,
// as a stick being reset or a thin pool that is full does; make_room() ends that.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loop_devices.h"
#include "tests/support/temp_folder.h"

namespace bcx::testing {

class FillingMedium {
public:
    // `room` (as mount reads it, "48m") is what the tmpfs holds, the file system's own blocks included.
    explicit FillingMedium(const std::string& room) {
        if (::geteuid() != 0) return;
        if (!m_loops.mount_by("mount -t tmpfs -o size=" + room + " tmpfs '" + m_room + "'", m_room)) return;
        const std::string image = m_room + "/medium.img";
        // Inode tables written now, and no journal: nothing but the test's own writes meets the full tmpfs.
        if (!run_shell("truncate -s 512M '" + image + "' && mke2fs -q -F -t ext4 -O ^has_journal -E lazy_itable_init=0 '" +
                       image + "' >/dev/null 2>&1"))
            return;
        const auto loop = m_loops.attach(image);
        if (!loop) return;
        m_loop = *loop;
        m_ready = m_loops.mount_by("mount -o " + std::string(kOptions) + " '" + m_loop + "' '" + m_mount_point + "'",
                                   m_mount_point);
    }

    // False when no such medium can be had here (not root, no tmpfs, no free loop device).
    bool ready() const { return m_ready; }
    const std::string& path() const { return m_mount_point; }

    // What the tmpfs can still take, in bytes.
    std::optional<uint64_t> free_bytes() const {
        struct statfs fs {};
        if (::statfs(m_room.c_str(), &fs) != 0) return std::nullopt;
        return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    }

    // The medium stores what it is given from now on.
    bool make_room() const { return ::mount("tmpfs", m_room.c_str(), nullptr, MS_REMOUNT, "size=1g") == 0; }

    // Unmounts the file system, so that nothing of it stays in memory, makes room and mounts it again:
    // what it shows then is what reached the medium.
    bool remount_with_room() const {
        return ::umount(m_mount_point.c_str()) == 0 && make_room() &&
               ::mount(m_loop.c_str(), m_mount_point.c_str(), "ext4", 0, kOptions) == 0;
    }

    // Another program fills the medium and syncs its file: the write-back fails, and only that
    // program's fsync is told. It removes the file, and the medium then works again. The file system
    // still holds the error for the next syncfs of each descriptor opened before it, or never told it.
    bool fail_another_programs_write_back() const {
        const auto room = free_bytes();
        if (!room) return false;
        const std::string path = m_mount_point + "/other.bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<uint8_t> piece(size_t{1} << 20);
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131 + 7);
        bool written = true;
        for (uint64_t done = 0; written && done < *room + (uint64_t{16} << 20); done += piece.size())
            written = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        const bool failed = written && ::fsync(fd) != 0;
        ::close(fd);
        return failed && ::unlink(path.c_str()) == 0 && make_room();
    }

private:
    static constexpr const char* kOptions = "errors=continue,noinit_itable";
    TempFolder m_folder{"bcx-filling"};
    std::string m_room = m_folder.str() + "/room";
    std::string m_mount_point = m_folder.str() + "/mnt";
    LoopDevices m_loops;  // after the folder: undone before it is removed
    std::string m_loop;
    bool m_ready = false;
};

}  // namespace bcx::testing
