// A block device or plain file read with pread: no shared file position, so one device serves
// any number of threads. Opened O_RDONLY|O_CLOEXEC; there is no way to write through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "disk/byte_device.h"

namespace bcx {

class FileDevice final : public ByteDevice {
public:
    FileDevice(int fd, std::string path, std::optional<uint64_t> size, uint32_t sector, bool raw)
        : m_fd(fd), m_path(std::move(path)), m_size(size), m_sector(sector), m_raw(raw) {}
    ~FileDevice() override;
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override;
    std::optional<uint64_t> size_bytes() const override { return m_size; }
    uint32_t logical_sector_size() const override { return m_sector; }
    bool is_raw_device() const override { return m_raw; }
    // From the file system's own map of a sparse file (SEEK_DATA).
    std::optional<uint64_t> next_data_offset(uint64_t offset) const override;

    // The open descriptor, for callers that ask the device further questions (ioctls).
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
    std::optional<uint64_t> m_size;
    uint32_t m_sector;
    bool m_raw;
};

// How a failed open reads to the user: EACCES/EPERM ask for root, anything else is an I/O error.
CoreError open_error_from_errno(int code);

// Opens a block device or regular file read-only. Other kinds of file (directories, FIFOs,
// character devices) are refused: they have no fixed bytes to scan and a FIFO could block forever.
Result<std::shared_ptr<FileDevice>, CoreError> open_file_device(const std::string& path);

}  // namespace bcx
