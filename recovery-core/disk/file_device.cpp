#include "disk/file_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace bcx {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

uint32_t block_sector_size(int fd) {
    int sector = 0;
    if (ioctl(fd, BLKSSZGET, &sector) != 0) return 512;
    // Anything outside the sizes real media use would only mislead alignment decisions.
    if (sector < 512 || sector > 65536 || (sector & (sector - 1)) != 0) return 512;
    return static_cast<uint32_t>(sector);
}

}  // namespace

FileDevice::~FileDevice() {
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<uint64_t> FileDevice::next_data_offset(uint64_t offset) const {
    if (m_raw || offset > kMaxOffset) return offset;
    // Only the answer is used: reads go through pread, so the moved file position does not matter.
    const off_t next = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_DATA);
    if (next >= 0) return std::max<uint64_t>(static_cast<uint64_t>(next), offset);
    if (errno == ENXIO) return std::nullopt;  // nothing but holes from here to the end
    return offset;                            // the file system cannot tell
}

Result<void, CoreError> FileDevice::read_exact(uint64_t offset, std::span<uint8_t> out) const {
    // Past the largest file offset there can be no data.
    if (offset > kMaxOffset || out.size() > kMaxOffset - offset) return err(short_read_error());
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(CoreError::from_errno(errno));
        }
        if (n == 0) return err(short_read_error());
        done += static_cast<size_t>(n);
    }
    return {};
}

CoreError open_error_from_errno(int code) {
    if (code == EACCES || code == EPERM) return CoreError::admin_required();
    return CoreError::from_errno(code);
}

Result<std::shared_ptr<FileDevice>, CoreError> open_file_device(const std::string& path) {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; it is refused just below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(open_error_from_errno(errno));

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return err(CoreError::from_errno(code));
    }
    const bool block = S_ISBLK(st.st_mode);
    if (!block && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return err(CoreError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : ENODEV));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    std::optional<uint64_t> size;
    uint32_t sector = 512;
    if (block) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = bytes;
        sector = block_sector_size(fd);
    } else if (st.st_size >= 0) {
        size = static_cast<uint64_t>(st.st_size);
    }
    // Only a hint; a failure changes nothing but speed.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    return std::make_shared<FileDevice>(fd, path, size, sector, block);
}

}  // namespace bcx
