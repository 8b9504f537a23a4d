// The residual record search over a fuzzed volume held in memory: every entry starts with the
// signature, offsets rise and never repeat, and the volume searched as two halves with acceptance
// windows (as parallel slices do) finds exactly the records of the whole search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/byte_device.h"
#include "ntfs/residual_scan.h"

namespace {

std::vector<uint64_t> offsets(const bcx::ScanSource& source, const bcx::NtfsBootSector& boot, uint64_t start,
                              uint64_t end, std::optional<bcx::ByteRange> accept, uint64_t limit) {
    static const bcx::StopFlag stop = bcx::new_stop_flag();
    bcx::ResidualSpanState state;
    auto r = bcx::scan_residual_range(source, boot, {}, start, std::min(end, limit), accept, stop, state,
                                      [](std::vector<bcx::RecoverableFile>) {}, {});
    if (!r.ok()) std::abort();
    std::vector<uint64_t> out;
    for (const auto& e : r.value()) out.push_back(e.record_offset);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bcx::NtfsBootSector boot;
    boot.bytes_per_sector = 512;
    boot.sectors_per_cluster = 1;
    boot.clusters_per_file_record = data[0] & 1 ? -9 : -10;  // 512- or 1024-byte records
    std::vector<uint8_t> volume(data + 1, data + size);
    // A signature wherever a 256-byte step starts with an odd byte, so the parser sees many records.
    for (size_t at = 0; at + 4 <= volume.size(); at += 256)
        if (volume[at] & 1) std::memcpy(volume.data() + at, "FILE", 4);
    boot.total_sectors = volume.size() / 512 + 1;
    const uint64_t limit = volume.size();
    bcx::VolumeInfo info;
    info.id = "fuzz";
    const bcx::ScanSource source = bcx::make_scan_source(info, std::make_shared<bcx::MemoryDevice>(volume));

    const auto whole = offsets(source, boot, 0, limit, std::nullopt, limit);
    for (size_t i = 0; i < whole.size(); ++i) {
        if (std::memcmp(volume.data() + whole[i], "FILE", 4) != 0) std::abort();
        if (i > 0 && whole[i] <= whole[i - 1]) std::abort();
    }
    const uint64_t half = limit / 2, window = 4096;
    auto split = offsets(source, boot, 0, half + window, bcx::ByteRange{0, half}, limit);
    const auto second = offsets(source, boot, half > window ? half - window : 0, limit + window,
                                bcx::ByteRange{half, limit - half}, limit);
    split.insert(split.end(), second.begin(), second.end());
    if (split != whole) std::abort();
    return 0;
}
