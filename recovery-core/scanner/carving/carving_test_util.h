// Sources over bytes built in a test, with samples planted at chosen offsets.
#pragma once

#include <memory>
#include <vector>

#include "disk/byte_device.h"
#include "disk/scan_source.h"
#include "scanner/carving/test_samples.h"
#include "tests/support/stop_at_failed_read.h"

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

using testing::StopAtFailedRead;

inline void plant(Bytes& image, uint64_t at, const Bytes& sample) {
    if (image.size() < at + sample.size()) image.resize(at + sample.size(), 0);
    std::copy(sample.begin(), sample.end(), image.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace bcx::carving_samples
