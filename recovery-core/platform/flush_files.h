// Getting what the program wrote onto the medium. Until then a write the medium refuses (a pulled
// stick, a full thin volume, a failing disk) goes unseen, and a scan of that volume would read it
// half written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bcx {

// Starts writing back the bytes of `fd` from `offset_bytes` on, without waiting.
void start_write_back(int fd, uint64_t offset_bytes);
// Waits until the bytes of `fd` in [offset_bytes, offset_bytes + length_bytes) are written back;
// errors are left to flush_files.
void wait_for_write_back(int fd, uint64_t offset_bytes, uint64_t length_bytes);

struct FlushOutcome {
    std::vector<int> file_errors;  // per file, 0 or the errno that writing it back met
    int folder_error = 0;          // 0 or the errno that syncing the folder's entries met
};

// Waits until the bytes and the metadata of the files open as `fds`, which all live on the file
// system of the folder open as `dir_fd`, and the folder's entries as they are now, are on the
// medium. Each file's data is waited for on its own, which tells that file's error; then one
// syncfs holds the whole group's metadata and names, where a fsync per file would cost a journal
// commit and a cache flush each. A FUSE daemon gives its verdict only to fsync, and a failed syncfs
// does not say whose write failed: then each file's fsync decides, and the folder's.
FlushOutcome flush_files(int dir_fd, std::span<const int> fds);

}  // namespace bcx
