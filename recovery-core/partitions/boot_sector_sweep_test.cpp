#include "partitions/boot_sector_sweep.h"

#include <gtest/gtest.h>

#include <set>

#include "partitions/test_disk.h"

namespace bcx {
namespace {

using testing::kMiB;
using testing::SparseDisk;

PartitionEntry swept(std::string fs, uint64_t offset, uint64_t length) {
    return PartitionEntry{std::move(fs), offset, length, PartitionSource::BootSectorSweep, std::nullopt};
}

PartitionEntry table_entry(uint64_t offset, uint64_t length) {
    return PartitionEntry{"NTFS", offset, length, PartitionSource::Gpt, std::nullopt};
}

// Boot-sector reads: the 512-byte reads at whole MiB positions.
std::vector<uint64_t> probed_mib(const SparseDisk& d) {
    std::set<uint64_t> at;
    for (uint64_t off : d.reads())
        if (off % kMiB == 0) at.insert(off / kMiB);
    return {at.begin(), at.end()};
}

std::vector<uint64_t> range(uint64_t from, uint64_t to_inclusive) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i <= to_inclusive; ++i) v.push_back(i);
    return v;
}

TEST(SweepBootSectors, FindsLostVolumeAfterTheTableAndResumesAfterIt) {
    const uint64_t limit = 300 * kMiB;
    SparseDisk d(limit);
    const uint64_t ntfs_sectors = 50 * 2048 + 100;  // 50 MiB and 100 sectors
    testing::write_ntfs_boot(d, 200 * kMiB, ntfs_sectors);
    // A table entry's area is skipped even when a boot sector lies in it.
    testing::write_ntfs_boot(d, 50 * kMiB, 2048);
    const std::vector<PartitionEntry> table = {table_entry(kMiB, 99 * kMiB + 512)};

    const auto found = sweep_boot_sectors(d, limit, table, new_stop_flag());
    EXPECT_EQ(found, (std::vector<PartitionEntry>{swept("NTFS", 200 * kMiB, ntfs_sectors * 512)}));

    std::vector<uint64_t> expected = {0};
    for (uint64_t m : range(101, 200)) expected.push_back(m);  // the entry ends 512 bytes into MiB 100
    for (uint64_t m : range(251, 299)) expected.push_back(m);  // the NTFS volume ends 51200 bytes into MiB 250
    EXPECT_EQ(probed_mib(d), expected);
}

TEST(SweepBootSectors, LengthComesFromTheProbeClampedToWhatIsLeft) {
    struct Case {
        const char* name;
        void (*make)(SparseDisk&);
        std::vector<PartitionEntry> expected;
        std::vector<uint64_t> probed;
    };
    const uint64_t limit = 16 * kMiB;
    const std::vector<Case> cases = {
        {"no size takes everything to the limit and ends the sweep",
         [](SparseDisk& d) { testing::write_ntfs_boot(d, 10 * kMiB, 1000, 520); },
         {swept("NTFS", 10 * kMiB, 6 * kMiB)}, range(0, 10)},
        {"a size past the limit is cut at it",
         [](SparseDisk& d) { testing::write_exfat_boot(d, 12 * kMiB, 1u << 30); },
         {swept("exFAT", 12 * kMiB, 4 * kMiB)}, range(0, 12)},
        {"a size below one sector becomes one sector",
         [](SparseDisk& d) { testing::write_fat16_boot(d, 3 * kMiB, 1, 0, true); },
         {swept("FAT12", 3 * kMiB, 512)}, range(0, 15)},
        {"ext superblock and a volume at position 0",
         [](SparseDisk& d) {
             testing::write_ext_superblock(d, 0, 2048, 0, 0, 0x40);
             testing::write_fat32_boot(d, 2 * kMiB, 2048 * 3 + 1);
         },
         {swept("ext4", 0, 2 * kMiB), swept("FAT32", 2 * kMiB, 3 * kMiB + 512)}, {0, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // Group 5 of an ext of 1 KiB blocks begins 1024 bytes past 40 MiB: its backup superblock
        // sits where a primary one would. A file system written over the start hides the old one.
        {"a backup superblock at a MiB boundary is no volume",
         [](SparseDisk& d) { testing::write_ext_superblock(d, 5 * kMiB, 8 * 1024, 0, 0x4, 0x40, 5); },
         {}, range(0, 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk d(limit);
        c.make(d);
        EXPECT_EQ(sweep_boot_sectors(d, limit, {}, new_stop_flag()), c.expected);
        EXPECT_EQ(probed_mib(d), c.probed);
    }
}

TEST(SweepBootSectors, LastPositionNeedsOneWholeSectorBeforeTheLimit) {
    SparseDisk d(3 * kMiB);
    testing::write_fat16_boot(d, 2 * kMiB, 1, 0);
    EXPECT_TRUE(sweep_boot_sectors(d, 2 * kMiB + 511, {}, new_stop_flag()).empty());
    EXPECT_EQ(sweep_boot_sectors(d, 2 * kMiB + 512, {}, new_stop_flag()),
              (std::vector<PartitionEntry>{swept("FAT16", 2 * kMiB, 512)}));
}

TEST(SweepBootSectors, UnreadableSectorIsSkippedWhenTheSizeIsKnown) {
    SparseDisk d(8 * kMiB);
    d.add_bad_range(2 * kMiB, 512);
    testing::write_ntfs_boot(d, 5 * kMiB, 2048);
    EXPECT_EQ(sweep_boot_sectors(d, 8 * kMiB, {}, new_stop_flag()),
              (std::vector<PartitionEntry>{swept("NTFS", 5 * kMiB, kMiB)}));
}

TEST(SweepBootSectors, UnknownSizeEndsAtTheFirstUnreadablePosition) {
    SparseDisk d(20 * kMiB + 4096, std::nullopt);
    testing::write_ext_superblock(d, 5 * kMiB, 1024, 0, 0x4, 0);
    const auto found = sweep_boot_sectors(d, UINT64_MAX, {}, new_stop_flag());
    EXPECT_EQ(found, (std::vector<PartitionEntry>{swept("ext3", 5 * kMiB, kMiB)}));
    EXPECT_EQ(probed_mib(d).back(), 21u);  // the first position past the end, then nothing
}

TEST(SweepBootSectors, EntryReachingTheTopOfTheRangeEndsTheSweep) {
    SparseDisk d(4 * kMiB, std::nullopt);
    const std::vector<PartitionEntry> table = {table_entry(0, UINT64_MAX)};
    EXPECT_TRUE(sweep_boot_sectors(d, UINT64_MAX, table, new_stop_flag()).empty());
    EXPECT_TRUE(d.reads().empty());
}

// Sets the stop flag once a read reaches a given offset, as another thread would.
class StoppingDisk : public SparseDisk {
public:
    StoppingDisk(uint64_t size, uint64_t stop_at, StopFlag flag)
        : SparseDisk(size), m_stop_at(stop_at), m_flag(std::move(flag)) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= m_stop_at) m_flag.request_stop();
        return SparseDisk::read_exact(offset, out);
    }

private:
    uint64_t m_stop_at;
    StopFlag m_flag;
};

TEST(SweepBootSectors, StopFlagEndsTheSweepWithWhatWasFound) {
    const StopFlag stop = new_stop_flag();
    StoppingDisk d(64 * kMiB, 30 * kMiB, stop);
    testing::write_ntfs_boot(d, 10 * kMiB, 2048);
    testing::write_ntfs_boot(d, 40 * kMiB, 2048);
    EXPECT_EQ(sweep_boot_sectors(d, 64 * kMiB, {}, stop),
              (std::vector<PartitionEntry>{swept("NTFS", 10 * kMiB, kMiB)}));
    EXPECT_EQ(probed_mib(d).back(), 30u);

    const StopFlag already = new_stop_flag();
    already.request_stop();
    SparseDisk untouched(64 * kMiB);
    EXPECT_TRUE(sweep_boot_sectors(untouched, 64 * kMiB, {}, already).empty());
    EXPECT_TRUE(untouched.reads().empty());
}

// A sparse disk that, like a file system, knows where its holes are.
class HoleyDisk : public SparseDisk {
public:
    HoleyDisk(uint64_t size, std::vector<std::pair<uint64_t, uint64_t>> data) : SparseDisk(size), m_data(std::move(data)) {}
    std::optional<uint64_t> next_data_offset(uint64_t offset) const override {
        for (const auto& [start, length] : m_data) {
            if (offset < start) return start;
            if (offset < start + length) return offset;
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_data;  // ascending (offset, length)
};

TEST(SweepBootSectors, HolesAreSkippedAndDataStillProbed) {
    constexpr uint64_t kEiB = uint64_t{1} << 60;
    constexpr uint64_t kTiB = uint64_t{1} << 40;
    // Data at the start, a volume 3 TiB in (its boot sector in the middle of a data extent that
    // begins mid-step), and nothing else in an exabyte.
    HoleyDisk d(kEiB, {{0, 4096}, {3 * kTiB - 4096, 2 * kMiB}});
    testing::write_ntfs_boot(d, 3 * kTiB, 2048);
    EXPECT_EQ(sweep_boot_sectors(d, kEiB, {}, new_stop_flag()), (std::vector<PartitionEntry>{swept("NTFS", 3 * kTiB, kMiB)}));
    // Only the steps that hold data were read.
    EXPECT_EQ(probed_mib(d), (std::vector<uint64_t>{0, 3 * kTiB / kMiB - 1, 3 * kTiB / kMiB, 3 * kTiB / kMiB + 1}));

    // Nothing but holes: no read at all.
    HoleyDisk empty(kEiB, {});
    EXPECT_TRUE(sweep_boot_sectors(empty, kEiB, {}, new_stop_flag()).empty());
    EXPECT_TRUE(empty.reads().empty());
}

}  // namespace
}  // namespace bcx
