/*
 * Moves written data onto the medium and collects the errors met on the way. On most file systems
 * flush_files waits on each file's write-back and then runs one syncfs. On FUSE, or when that
 * syncfs fails, it falls back to an fsync per file and one for the folder. A failed syncfs then
 * becomes the error of every file left without one of its own.
 */
#include "platform/flush_files.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace bcx {
namespace {

// The f_type statfs reports for FUSE mounts, where only fsync carries the daemon's verdict.
constexpr uint64_t kFuseSuperMagic = 0x65735546;

bool on_fuse(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<uint64_t>(fs.f_type) == kFuseSuperMagic;
}

}  // namespace

void start_write_back(int fd, uint64_t offset_bytes) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset_bytes), 0, SYNC_FILE_RANGE_WRITE);
}

int wait_for_write_back(int fd, uint64_t offset_bytes, uint64_t length_bytes) {
    if (::sync_file_range(fd, static_cast<off_t>(offset_bytes), static_cast<off_t>(length_bytes),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return errno;
    return 0;
}

int take_earlier_write_back_error(int dir_fd) {
    // On FUSE nothing is synced and no error is taken.
    if (on_fuse(dir_fd)) return 0;
    return ::syncfs(dir_fd) == 0 ? 0 : errno;
}

FlushOutcome flush_files(int dir_fd, std::span<const int> fds, std::span<const int> earlier_errors) {
    FlushOutcome outcome;
    outcome.file_errors.assign(fds.size(), 0);
    outcome.failed_by_file_system.assign(fds.size(), false);
    std::vector<int>& errors = outcome.file_errors;
    // Entries of earlier_errors past the end of fds are ignored; files with no entry start at 0.
    for (size_t i = 0; i < fds.size() && i < earlier_errors.size(); ++i) errors[i] = earlier_errors[i];
    int syncfs_error = 0;
    if (!on_fuse(dir_fd)) {
        for (size_t i = 0; i < fds.size(); ++i)
            if (errors[i] == 0) errors[i] = wait_for_write_back(fds[i], 0, 0);
        // On success no fsync runs and file_system_error stays 0.
        if (::syncfs(dir_fd) == 0) return outcome;
        syncfs_error = errno;
    }
    for (size_t i = 0; i < fds.size(); ++i)
        if (errors[i] == 0 && ::fsync(fds[i]) != 0) errors[i] = errno;
    if (::fsync(dir_fd) != 0) outcome.folder_error = errno;
    // Another file's error does not explain it away: the inodes of files whose data was stored may
    // sit in a block that failed, and a fsync after the failed syncfs finds nothing left to write.
    outcome.file_system_error = syncfs_error;
    // Runs only when a syncfs was made and failed; on FUSE syncfs_error stays 0.
    for (size_t i = 0; syncfs_error != 0 && i < fds.size(); ++i) {
        if (errors[i] != 0) continue;
        errors[i] = syncfs_error;
        outcome.failed_by_file_system[i] = true;
    }
    return outcome;
}

}  // namespace bcx
