// Where a listed volume ends, on disks made by the real tools: an ext4 of 20 TiB, whose block count
// needs both halves of its field, is one volume to its end, with a removed file far past 16 TiB; a
// stick whose old ext4 was written over by a FAT32 image lists the FAT32 alone, not the old file
// system's backup superblocks; an ext4 whose primary superblock was replaced by group 1's copy is
// still that volume, whole, in a GPT partition and as a whole-disk device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "disk/file_device.h"
#include "partitions/image_partitions.h"
#include "partitions/partition_listing.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "tests/support/loop_devices.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/shell_run.h"

namespace bcx {
namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kFarBlock = 1'500'000'000;  // 5.6 TiB in: its byte offset needs more than 32 bits of blocks

struct Listed {
    std::string fs_type;
    uint64_t offset = 0;
    uint64_t length = 0;
    PartitionSource source = PartitionSource::WholeVolume;
    bool operator==(const Listed&) const = default;
    friend void PrintTo(const Listed& l, std::ostream* os) {
        *os << l.fs_type << " at " << l.offset << ", " << l.length << " bytes, source " << static_cast<int>(l.source);
    }
};

std::vector<Listed> listed(const std::vector<PartitionEntry>& entries) {
    std::vector<Listed> out;
    for (const PartitionEntry& e : entries) out.push_back({e.fs_type.value_or(""), e.offset, e.length, e.source});
    return out;
}

std::vector<Listed> listed(const std::vector<PartitionVolume>& volumes) {
    std::vector<Listed> out;
    for (const PartitionVolume& v : volumes)
        out.push_back({v.volume.fs_type, v.volume.read_offset, v.volume.total_bytes.value_or(0), v.source});
    return out;
}

// The partitions of the file or device at `path`, as a whole disk is listed.
std::vector<Listed> listed_as_disk(const std::string& path) {
    auto device = open_file_device(path);
    EXPECT_TRUE(device.ok()) << path;
    if (!device.ok()) return {};
    const uint64_t size = (*device)->size_bytes().value_or(UINT64_MAX);
    return listed(list_partition_entries(**device, size, new_stop_flag()));
}

// The image at `path` lists `expected`, as a file and as a whole-disk loop device over it.
void expect_listed_as_image_and_disk(testing::LoopDevices& loops, const std::string& path,
                                     const std::vector<Listed>& expected) {
    auto image = read_image_partitions(path, new_stop_flag());
    ASSERT_TRUE(image.ok()) << core_error_display(image.error());
    EXPECT_EQ(listed(*image), expected);
    const auto loop = loops.attach(path, true);
    ASSERT_TRUE(loop) << "no loop device could be attached";
    EXPECT_EQ(listed_as_disk(*loop), expected);
}

const RecoverableFile* removed_named(const ScanReport& report, const std::string& name) {
    for (const RecoverableFile& r : report.results)
        if (r.name == name && r.source == DiscoverySource::ExtDirectory) return &r;
    return nullptr;
}

class VolumeExtent : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for tmpfs and loop devices";
        // The medium's own file system may not hold a file past 16 TiB, sparse or not; a tmpfs does.
        if (!m_loops.mount_by("mount -t tmpfs -o size=1g tmpfs '" + m_dir.path() + "/fs'", m_dir.path() + "/fs"))
            GTEST_SKIP() << "no tmpfs could be mounted";
    }
    std::string at(const std::string& name) const { return m_dir.path() + "/fs/" + name; }
    // Runs `script` in the tmpfs; false when a step fails.
    bool run(const std::string& script) const {
        return testing::run_shell("cd '" + m_dir.path() + "/fs' && (" + script + ") >/dev/null 2>&1").has_value();
    }

    testing::TempDir m_dir;
    testing::LoopDevices m_loops;
};

TEST_F(VolumeExtent, A20TiBExt4IsOneVolumeToItsEndAndItsFarFileComesBack) {
    const std::vector<uint8_t> near = testing::pattern(8192, 3);
    const std::vector<uint8_t> far = testing::pattern(3 * kBlockBytes, 7);
    testing::write_file(at("near.bin"), near);
    testing::write_file(at("far.bin"), far);
    // The far file is written near the start, then its one extent is pointed at kFarBlock, where
    // its bytes are put; a 64 MiB FAT32's first MiB lies 8 TiB in, as a disk image kept on the
    // volume would hold it. Both files are then removed.
    ASSERT_TRUE(run("truncate -s 20T big.img && mke2fs -q -F -t ext4 -b 4096 -O sparse_super2,^resize_inode big.img"
                    " && printf 'write near.bin near\\nwrite far.bin far\\nsif far block[4] 3\\n"
                    "sif far block[5] " + std::to_string(kFarBlock) + "\\n' > make.cmd"
                    " && debugfs -w -f make.cmd big.img"
                    " && dd if=far.bin of=big.img bs=4096 seek=" + std::to_string(kFarBlock) + " conv=notrunc"
                    " && printf 'rm near\\nrm far\\n' > remove.cmd && debugfs -w -f remove.cmd big.img"
                    " && truncate -s 64M fat.img && mkfs.vfat -F 32 fat.img"
                    " && dd if=fat.img of=big.img bs=1M count=1 seek=8388608 conv=notrunc"));
    const uint64_t size = 20 * kTiB;
    expect_listed_as_image_and_disk(m_loops, at("big.img"), {{"ext4", 0, size, PartitionSource::WholeVolume}});

    const ScanReport report = testing::scan_volume_at(at("big.img"), "ext4", 0, size, false);
    const RecoverableFile* far_row = removed_named(report, "far");
    const RecoverableFile* near_row = removed_named(report, "near");
    ASSERT_NE(far_row, nullptr);
    ASSERT_NE(near_row, nullptr);
    ASSERT_EQ(far_row->data_runs.size(), 1u);
    EXPECT_EQ(far_row->data_runs[0].byte_offset, kFarBlock * kBlockBytes);
    EXPECT_EQ(far_row->data_runs[0].byte_len, far.size());
    EXPECT_NE(far_row->quality, RecoveryQuality::Unsupported);

    testing::TempDir out;
    auto batch = recover_files(report, std::vector<std::string>{far_row->id, near_row->id}, out / "out");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 2u);
    for (const RecoveredFile& got : batch->recovered)
        EXPECT_EQ(testing::read_file(got.output_path), got.file_id == far_row->id ? far : near) << got.file_id;
}

TEST_F(VolumeExtent, AStickWrittenOverByAFat32ImageListsTheFat32Alone) {
    // The old ext4 of 1 KiB blocks kept backup superblocks 1024 bytes past group starts; group 5's
    // lies 1024 bytes past 40 MiB, where a file system of its own would keep its primary one.
    ASSERT_TRUE(run("truncate -s 128M stick.img && mke2fs -q -F -t ext4 -b 1024 stick.img"
                    " && truncate -s 36M fat.img && mkfs.vfat -F 32 fat.img"
                    " && dd if=fat.img of=stick.img conv=notrunc"));
    expect_listed_as_image_and_disk(m_loops, at("stick.img"), {{"FAT32", 0, 36 << 20, PartitionSource::WholeVolume}});
}

TEST_F(VolumeExtent, AnExt4WhoseSuperblockIsGroupOnesCopyIsThatVolume) {
    const std::vector<uint8_t> kept = testing::pattern(5000, 11);
    const std::vector<uint8_t> removed = testing::pattern(20000, 13);
    testing::write_file(at("kept.bin"), kept);
    testing::write_file(at("removed.bin"), removed);
    // 1 KiB blocks: group 1 begins at block 8193, its copy carries s_block_group_nr 1. Copied over
    // the primary, as a repair by hand does, the volume still mounts and checks clean.
    ASSERT_TRUE(run("truncate -s 64M vol.img && mke2fs -q -F -t ext4 -b 1024 vol.img"
                    " && printf 'write kept.bin kept\nwrite removed.bin removed\n' > make.cmd"
                    " && debugfs -w -f make.cmd vol.img && debugfs -w -R 'rm removed' vol.img"
                    " && dd if=vol.img of=vol.img bs=1024 skip=8193 seek=1 count=1 conv=notrunc"
                    " && e2fsck -fn vol.img"
                    " && truncate -s 80M disk.img && printf 'label: gpt\nstart=2048, size=131072, type=L\n'"
                    " | sfdisk -q disk.img && dd if=vol.img of=disk.img bs=1M seek=1 conv=notrunc"));
    const uint64_t size = 64 << 20;
    expect_listed_as_image_and_disk(m_loops, at("vol.img"), {{"ext4", 0, size, PartitionSource::WholeVolume}});
    auto in_gpt = read_image_partitions(at("disk.img"), new_stop_flag());
    ASSERT_TRUE(in_gpt.ok()) << core_error_display(in_gpt.error());
    ASSERT_EQ(listed(*in_gpt), (std::vector<Listed>{{"ext4", 1 << 20, size, PartitionSource::Gpt}}));
    EXPECT_TRUE((*in_gpt)[0].volume.is_read_only_scan_supported);

    for (const auto& [path, offset] : {std::pair{at("vol.img"), uint64_t{0}}, std::pair{at("disk.img"), uint64_t{1} << 20}}) {
        SCOPED_TRACE(path);
        const ScanReport report = testing::scan_volume_at(path, "ext4", offset, size, false);
        const RecoverableFile* row = removed_named(report, "removed");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(testing::recover_one(report, row->id), removed);
    }
}

}  // namespace
}  // namespace bcx
