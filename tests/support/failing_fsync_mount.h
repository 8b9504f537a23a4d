// Tests only: the FUSE file system of failing_fsync_fs.cpp mounted in a fresh folder (as root), so
// that a write-back failure reaches the code through the real kernel path. Unmounted when it goes.
#pragma once

#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace bcx::testing {

class FailingFsyncMount {
public:
    // `options` go to the daemon before the mount point ("--fsync-works", "--fsyncdir-fails", "--link-erofs",
    // "--no-rename-flags", "--slow-empty-close", MS, "--slow-empty-release", MS, "--log", FILE).
    explicit FailingFsyncMount(std::vector<std::string> options = {}) {
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
        std::vector<char*> args{const_cast<char*>(BCX_FAILING_FSYNC_FS)};
        for (std::string& option : options) args.push_back(option.data());
        args.push_back(m_mount_point.data());
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, BCX_FAILING_FSYNC_FS, nullptr, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        // Generous: a loaded two-core machine may take a while to start the daemon.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (mounted()) {
                m_ready = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FailingFsyncMount() {
        if (m_ready && ::umount2(m_mount_point.c_str(), 0) != 0) ::umount2(m_mount_point.c_str(), MNT_DETACH);
        if (m_pid > 0) {
            if (!m_ready) ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    FailingFsyncMount(const FailingFsyncMount&) = delete;
    FailingFsyncMount& operator=(const FailingFsyncMount&) = delete;

    // False when FUSE is not to be had here (not root, no /dev/fuse, the daemon did not start).
    bool ready() const { return m_ready; }
    const std::string& path() const { return m_mount_point; }

private:
    bool mounted() const {
        struct statfs fs {};
        return ::statfs(m_mount_point.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x65735546ul;
    }

    TempFolder m_folder{"bcx-fuse"};
    std::string m_mount_point = m_folder.str();
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace bcx::testing
