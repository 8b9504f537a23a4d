// Tests only: a device that raises a scan's stop flag on a chosen failed read, for the tests that
// check how soon a scan hears Stop while it crawls over a failing disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "disk/byte_device.h"
#include "records/errors.h"
#include "records/stop_flag.h"

namespace bcx::testing {

// Reads through `inner`, and requests `stop` once the `nth` failed read has failed: a user stopping
// the scan while it crawls over a failing disk, at a chosen point. Counts the failed reads.
class StopAtFailedRead : public ByteDevice {
public:
    StopAtFailedRead(std::shared_ptr<const ByteDevice> inner, uint64_t nth, StopFlag stop)
        : m_inner(std::move(inner)), m_nth(nth), m_stop(std::move(stop)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        auto read = m_inner->read_exact(offset, out);
        if (!read.ok() && ++m_failed_reads == m_nth) m_stop.request_stop();
        return read;
    }
    std::optional<uint64_t> size_bytes() const override { return m_inner->size_bytes(); }
    uint32_t logical_sector_size() const override { return m_inner->logical_sector_size(); }
    bool is_raw_device() const override { return m_inner->is_raw_device(); }
    uint64_t failed_reads() const { return m_failed_reads; }

private:
    std::shared_ptr<const ByteDevice> m_inner;
    uint64_t m_nth;
    StopFlag m_stop;
    mutable std::atomic<uint64_t> m_failed_reads{0};
};

}  // namespace bcx::testing
