#include "scanner/carving/damaged_reads.h"

#include <algorithm>
#include <vector>

#include "records/byte_reader.h"

namespace bcx {

namespace {

// The sector of the retries: a raw device reads whole 4 KiB units however little is asked.
uint64_t sector_bytes(const ScanSource& source) {
    const uint64_t sector = source.device->logical_sector_size();
    if (source.device->is_raw_device() || sector == 0 || sector > kCarveRetryBytes) return kCarveRetryBytes;
    return sector;
}

// The bytes from `offset` to the next multiple of `unit` on the device, at most `left`.
uint64_t to_boundary(const ScanSource& source, uint64_t offset, uint64_t unit, uint64_t left) {
    const uint64_t absolute = saturating_add(offset, source.volume.read_offset);
    return std::min(left, unit - absolute % unit);
}

// Reads `out` from `offset` in steps of `unit` up to the first step that fails.
ReadUntilDamage read_in_steps(const ScanSource& source, uint64_t offset, std::span<uint8_t> out, uint64_t unit,
                              const StopFlag* stop) {
    ReadUntilDamage got;
    while (got.readable < out.size()) {
        if (stop_requested(stop)) {
            got.error = CoreError::stopped();
            return got;
        }
        const uint64_t n = to_boundary(source, offset + got.readable, unit, out.size() - got.readable);
        auto read = read_at(source, offset + got.readable, out.subspan(got.readable, n));
        if (!read.ok()) {
            got.error = std::move(read).error();
            return got;
        }
        got.readable += n;
    }
    return got;
}

}  // namespace

ReadUntilDamage read_until_damage(const ScanSource& source, uint64_t offset, std::span<uint8_t> out,
                                  const StopFlag* stop) {
    if (out.empty()) return {};
    if (stop_requested(stop)) return {0, CoreError::stopped()};
    if (read_at(source, offset, out).ok()) return {out.size(), std::nullopt};
    const uint64_t sector = sector_bytes(source);
    ReadUntilDamage got;
    while (got.readable < out.size()) {
        if (stop_requested(stop)) {
            got.error = CoreError::stopped();
            return got;
        }
        const auto unit = out.subspan(got.readable, to_boundary(source, offset + got.readable, kCarveRetryBytes,
                                                                out.size() - got.readable));
        auto read = read_at(source, offset + got.readable, unit);
        if (read.ok()) {
            got.readable += unit.size();
            continue;
        }
        if (sector == kCarveRetryBytes) {
            got.error = std::move(read).error();
            return got;
        }
        // The unit may still begin with sectors that read; one whose sectors all read failed only once.
        const ReadUntilDamage inside = read_in_steps(source, offset + got.readable, unit, sector, stop);
        got.readable += inside.readable;
        if (inside.error) {
            got.error = inside.error;
            return got;
        }
    }
    return got;
}

Result<uint64_t, CoreError> unreadable_bytes_at(const ScanSource& source, uint64_t offset, uint64_t length,
                                                const StopFlag* stop) {
    const uint64_t sector = sector_bytes(source);
    std::vector<uint8_t> buffer(sector);
    uint64_t bad = 0;
    while (bad < length) {
        const uint64_t n = to_boundary(source, offset + bad, sector, length - bad);
        // The first sector is known to fail: it is not asked again.
        if (bad != 0) {
            if (stop_requested(stop)) return err(CoreError::stopped());
            if (read_at(source, offset + bad, std::span<uint8_t>(buffer).first(n)).ok()) return bad;
        }
        bad += n;
    }
    return bad;
}

}  // namespace bcx
