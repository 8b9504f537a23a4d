// Getting what the program wrote onto the medium. Until then a write the medium refuses (a pulled
// stick, a full thin volume, a failing disk) goes unseen, and a scan of that volume would read it
// half written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bcx {

// Starts writing back the bytes of `fd` from `offset_bytes` on, without waiting; a failure shows at
// the next wait.
void start_write_back(int fd, uint64_t offset_bytes);
// Waits until the bytes of `fd` in [offset_bytes, offset_bytes + length_bytes) are written back: 0, or
// the errno a write-back of the file met since the last wait. The system tells each such error to one
// wait only, so the caller keeps it for flush_files: no later sync of the file repeats it.
[[nodiscard]] int wait_for_write_back(int fd, uint64_t offset_bytes, uint64_t length_bytes);

struct FlushOutcome {
    std::vector<int> file_errors;  // per file, 0 or the errno that failed it
    // Per file: failed only by the file system's sync, its own waits having met nothing, so its bytes
    // may all be stored though its inode may not be.
    std::vector<bool> failed_by_file_system;
    int folder_error = 0;  // 0 or the errno that syncing the folder's entries met
    // 0, or the errno of a failed syncfs: it fails every file that no error of its own failed.
    int file_system_error = 0;
};

// Syncs the file system of the folder open as `dir_fd` and takes the write-back error it held that
// no syncfs through this descriptor was told (another program's, met before now): 0 or its errno.
// From then on a syncfs through `dir_fd` (flush_files) tells only errors met after this call. It
// writes back whatever that file system has waiting, whoever wrote it. Nothing on FUSE, where
// flush_files asks each file instead.
int take_earlier_write_back_error(int dir_fd);

// Waits until the bytes and the metadata of the files open as `fds`, which all live on the file
// system of the folder open as `dir_fd`, and the folder's entries as they are now, are on the
// medium. Each file's data is waited for on its own, which tells that file's error; then one
// syncfs holds the whole group's metadata and names, where a fsync per file would cost a journal
// commit and a cache flush each. A FUSE daemon gives its verdict only to fsync: there each file's
// fsync decides, and the folder's. A failed syncfs does not say whose write failed: each file's
// fsync and the folder's may still tell their own errors, and every file they leave without one
// fails with the syncfs's. `earlier_errors`, when given, holds per file the first error
// an earlier wait on it met (wait_for_write_back), which is that file's outcome.
FlushOutcome flush_files(int dir_fd, std::span<const int> fds, std::span<const int> earlier_errors = {});

}  // namespace bcx
