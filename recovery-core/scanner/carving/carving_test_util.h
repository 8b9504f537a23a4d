// Sources over bytes built in a test, with samples planted at chosen offsets.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "disk/byte_device.h"
#include "disk/scan_source.h"
#include "records/stop_flag.h"
#include "scanner/carving/test_samples.h"

namespace bcx::carving_samples {

inline ScanSource source_over(Bytes bytes) {
    VolumeInfo v;
    v.id = "memory.img";
    v.is_read_only_scan_supported = true;
    return make_scan_source(v, std::make_shared<MemoryDevice>(std::move(bytes)));
}

// A source whose reads fail where they touch `bad`, and its device, which counts the failed reads.
struct FaultySource {
    ScanSource source;
    std::shared_ptr<const FaultyDevice> device;
};

inline FaultySource faulty_device_over(Bytes bytes, std::vector<FaultyDevice::Range> bad) {
    VolumeInfo v;
    v.id = "faulty.img";
    v.is_read_only_scan_supported = true;
    auto device = std::make_shared<FaultyDevice>(std::move(bytes), std::move(bad));
    return {make_scan_source(v, device), device};
}

inline ScanSource faulty_source_over(Bytes bytes, std::vector<FaultyDevice::Range> bad) {
    return faulty_device_over(std::move(bytes), std::move(bad)).source;
}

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

inline void plant(Bytes& image, uint64_t at, const Bytes& sample) {
    if (image.size() < at + sample.size()) image.resize(at + sample.size(), 0);
    std::copy(sample.begin(), sample.end(), image.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace bcx::carving_samples
