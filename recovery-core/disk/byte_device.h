// Where a scanned volume's bytes come from: a block device or plain file, a virtual-disk image
// reader, or an in-memory device in tests. Devices only read; nothing here can write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "records/errors.h"

namespace bcx {

class ByteDevice {
public:
    virtual ~ByteDevice() = default;
    // Fills all of `out` from the absolute byte offset, or fails: Io "failed to fill whole buffer"
    // when the data ends first, Io with the system error when a read fails. Safe to call from
    // several threads at once.
    virtual Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const = 0;
    // Size in bytes when known.
    virtual std::optional<uint64_t> size_bytes() const = 0;
    // Logical sector size of the medium (512 unless the device says otherwise).
    virtual uint32_t logical_sector_size() const { return 512; }
    // A raw block device: unaligned reads are widened to 4096-byte units.
    virtual bool is_raw_device() const { return false; }
    // The first offset at or after `offset` that may hold data, or nothing when only holes follow:
    // what lies between reads as zeros and need not be read. Devices that cannot tell say `offset`.
    virtual std::optional<uint64_t> next_data_offset(uint64_t offset) const { return offset; }
};

inline CoreError short_read_error() { return CoreError::from_io(IoError::plain("failed to fill whole buffer")); }

// Bytes held in memory (tests, decoded images).
class MemoryDevice : public ByteDevice {
public:
    explicit MemoryDevice(std::vector<uint8_t> bytes, bool raw = false, uint32_t sector = 512)
        : m_bytes(std::move(bytes)), m_raw(raw), m_sector(sector) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset) return err(short_read_error());
        if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + offset, out.size());
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_bytes.size(); }
    uint32_t logical_sector_size() const override { return m_sector; }
    bool is_raw_device() const override { return m_raw; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    bool m_raw;
    uint32_t m_sector;
};

// A memory device whose reads fail with `failure` (EIO unless told otherwise) when they touch one of
// the given byte ranges; it counts the reads that failed.
class FaultyDevice : public MemoryDevice {
public:
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    FaultyDevice(std::vector<uint8_t> bytes, std::vector<Range> bad, bool raw = false,
                 CoreError failure = CoreError::from_errno(5))
        : MemoryDevice(std::move(bytes), raw), m_bad(std::move(bad)), m_failure(std::move(failure)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        for (const auto& r : m_bad)
            if (offset < r.offset + r.length && r.offset < offset + out.size()) {
                ++m_failed_reads;
                return err(m_failure);
            }
        return MemoryDevice::read_exact(offset, out);
    }
    uint64_t failed_reads() const { return m_failed_reads; }

private:
    std::vector<Range> m_bad;
    CoreError m_failure;
    mutable std::atomic<uint64_t> m_failed_reads{0};
};

}  // namespace bcx
