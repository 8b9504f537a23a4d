// Partition tables, boot-sector probes and the sweep over arbitrary bytes. The input is the start of
// a disk that continues with zeros up to a size taken from the input, so offsets read from the
// tables point both inside and outside the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "disk/byte_device.h"
#include "partitions/boot_sector_probe.h"
#include "partitions/boot_sector_sweep.h"
#include "partitions/partition_listing.h"
#include "partitions/partition_table.h"

namespace {

class ZeroExtendedDevice : public bcx::ByteDevice {
public:
    ZeroExtendedDevice(std::span<const uint8_t> head, uint64_t size, uint32_t sector)
        : m_head(head.begin(), head.end()), m_size(size), m_sector(sector) {}
    bcx::Result<void, bcx::CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset > m_size || out.size() > m_size - offset) return bcx::err(bcx::short_read_error());
        std::memset(out.data(), 0, out.size());
        if (offset < m_head.size()) {
            const size_t n = std::min<uint64_t>(out.size(), m_head.size() - offset);
            std::memcpy(out.data(), m_head.data() + offset, n);
        }
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }
    uint32_t logical_sector_size() const override { return m_sector; }

private:
    std::vector<uint8_t> m_head;
    uint64_t m_size;
    uint32_t m_sector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Byte 0: reported sector size and how far the zeros reach (at most 16 MiB, so a run stays short).
    const uint32_t sector = (data[0] & 1) ? 4096 : 512;
    const uint64_t extra = static_cast<uint64_t>(data[0] >> 1) * 131072;
    const std::span<const uint8_t> disk(data + 1, size - 1);
    const uint64_t limit = disk.size() + extra;
    const ZeroExtendedDevice device(disk, limit, sector);

    (void)bcx::detect_boot_sector_fs(disk);
    (void)bcx::detect_ext_superblock(disk);
    (void)bcx::probe_boot_sector(device, limit, 0);
    (void)bcx::detect_partition_style(device, limit);
    (void)bcx::parse_gpt(device, limit, 512, bcx::PartitionSource::Gpt, sector);
    const auto table = bcx::read_partition_table(device, limit);
    for (const auto& e : table)
        if (e.offset >= limit || e.length > limit - e.offset) std::abort();  // entries never pass the limit
    (void)bcx::sweep_boot_sectors(device, limit, table, bcx::new_stop_flag());

    const auto parts =
        bcx::read_image_file_partitions(device, bcx::image_as_disk("fuzz.img", limit), bcx::new_stop_flag());
    (void)parts;
    return 0;
}
