/*
 * Tests for the scan-source helpers: read_at's offset arithmetic and raw-unit widening,
 * open_volume_source's refusals and attached-image lookup, readable_length and volume_end, and the
 * path and file-system name predicates. Most tests are tables whose cases each build a ScanSource
 * with make_scan_source over a RecordingDevice, so one case checks both the bytes returned and the
 * exact requests that reached the device. The attached-image registry is process-wide state: a
 * test that registers a path releases it again, so later cases and tests open that path as a plain
 * file.
 */
#include "disk/scan_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "disk/attached_images.h"
#include "disk/file_device.h"
#include "disk/test_temp_file.h"

namespace bcx {
namespace {

using testing::pattern_bytes;
using testing::TempFile;

// Used as an offset so that adding read_offset or the length runs past 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One request that reached the device. The defaulted equality lets the recorded list be compared
// with a case's expected list in one EXPECT_EQ.
struct Read {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Read&) const = default;
};

// Passes reads through to a memory device and remembers what was asked of the device.
class RecordingDevice : public ByteDevice {
public:
    // `raw` goes to the inner MemoryDevice and decides is_raw_device(), which is what makes
    // read_at widen a request to whole 4096-byte units.
    RecordingDevice(std::vector<uint8_t> bytes, bool raw) : m_inner(std::move(bytes), raw) {}
    // The request is recorded before it is passed on, so failing reads appear in the list too; the
    // error cases rely on this to show which span was attempted.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        {
            // read_exact is const and may run on several threads, so the mutable list is guarded
            // by the mutex.
            std::lock_guard lock(m_mutex);
            m_reads.push_back({offset, out.size()});
        }
        return m_inner.read_exact(offset, out);
    }
    std::optional<uint64_t> size_bytes() const override { return m_inner.size_bytes(); }
    bool is_raw_device() const override { return m_inner.is_raw_device(); }
    // Returns a copy taken under the lock, never a reference into the guarded vector.
    std::vector<Read> reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    MemoryDevice m_inner;
    mutable std::mutex m_mutex;
    mutable std::vector<Read> m_reads;
};

// A volume marked scan-supported, so open_volume_source does not refuse it. read_at adds
// read_offset to every offset it is given.
VolumeInfo volume_at(std::string id, uint64_t read_offset) {
    VolumeInfo v;
    v.id = std::move(id);
    v.mount_point = "sda @ 0x100000";
    v.fs_type = "NTFS";
    v.read_offset = read_offset;
    v.is_read_only_scan_supported = true;
    return v;
}

// Trace of "last bytes of a raw device that ends mid-unit": absolute 4196 and end 4396 round out
// to 4096..8192. That span passes the 4608-byte device, but the end does not, so the span stops at
// 4608 and the device sees {4096, 512}. In "running past the device end", 4700 > 4608, so there is
// no clamp and the full unit read fails.
TEST(ReadAt, ReadsThroughReadOffsetAndWidensRawReads) {
    struct Case {
        const char* name;
        bool raw;
        uint64_t device_size;
        uint64_t read_offset;
        uint64_t offset;
        size_t len;
        std::vector<Read> device_reads;
        // The error text is compared as core_error_display renders it.
        const char* error;  // as displayed, or nullptr on success
    };
    const uint64_t kMiB = 1048576;
    // Trace of "rounding the end up to a unit overflows": kMax-4094+100 does not overflow itself.
    // It rounds down to kMax-4095, and adding 4096 then reaches 2^64, so the second overflow check
    // fails. All overflow cases expect an empty read list, since both checks come before any
    // device call.
    const Case cases[] = {
        {"disk partition: first sector widened to one unit", true, 2 * kMiB, kMiB, 0, 512, {{kMiB, 4096}}, nullptr},
        {"image file: same request read directly", false, 2 * kMiB, kMiB, 0, 512, {{kMiB, 512}}, nullptr},
        {"raw unaligned start: span 0..4096", true, 16384, 0, 1000, 512, {{0, 4096}}, nullptr},
        {"raw read across a unit boundary: span 0..8192", true, 16384, 0, 4000, 200, {{0, 8192}}, nullptr},
        {"raw aligned read goes straight through", true, 16384, 0, 8192, 4096, {{8192, 4096}}, nullptr},
        {"raw aligned offset, unaligned length", true, 16384, 4096, 0, 100, {{4096, 4096}}, nullptr},
        {"plain unaligned read", false, 16384, 3, 1000, 17, {{1003, 17}}, nullptr},
        {"zero length at an aligned offset reads nothing", true, 16384, 0, uint64_t{1} << 40, 0, {}, nullptr},
        {"zero length on a plain source reads nothing", false, 16384, 0, 12345, 0, {}, nullptr},
        {"zero length at an unaligned raw offset reads its unit", true, 16384, 0, 5000, 0, {{4096, 4096}}, nullptr},
        {"last bytes of a raw device that ends mid-unit", true, 4608, 0, 4196, 200, {{4096, 512}}, nullptr},
        {"raw request running past the device end", true, 4608, 0, 4500, 200, {{4096, 4096}},
         "I/O error: failed to fill whole buffer"},
        {"plain read running past the end", false, 8192, 0, 8000, 512, {{8000, 512}},
         "I/O error: failed to fill whole buffer"},
        {"offset plus read offset overflows", true, 16384, 1, kMax, 16, {},
         "Invalid NTFS structure: read offset overflow"},
        {"offset plus read offset overflows on a plain source", false, 16384, 4096, kMax - 100, 16, {},
         "Invalid NTFS structure: read offset overflow"},
        {"end of an unaligned raw read overflows", true, 16384, 0, kMax - 10, 100, {},
         "Invalid NTFS structure: read range overflow"},
        {"rounding the end up to a unit overflows", true, 16384, 0, kMax - 4094, 100, {},
         "Invalid NTFS structure: read range overflow"},
    };
    // Each case gets a fresh device, so its recorded reads start empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = pattern_bytes(c.device_size);
        auto device = std::make_shared<RecordingDevice>(bytes, c.raw);
        ScanSource source = make_scan_source(volume_at("/dev/sda", c.read_offset), device);
        // Pre-filled with 0xEE so bytes that read_at failed to copy would not match the pattern.
        std::vector<uint8_t> buf(c.len, 0xEE);
        auto r = read_at(source, c.offset, buf);
        // Checked before the error branch, so failing cases still prove which device read was
        // attempted, or that none was.
        EXPECT_EQ(device->reads(), c.device_reads);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(core_error_display(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        // Only reached on success, where the overflow cases have already returned, so this sum
        // cannot wrap.
        const uint64_t absolute = c.offset + c.read_offset;
        // Zero-length cases have no bytes to compare; they test only the device reads.
        if (c.len != 0) {
            EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(absolute),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(absolute + c.len)));
        }
    }
}

// The faulty device is raw, so each request is widened to the 4096-byte units around it.
TEST(ReadAt, FailedDeviceReadLeavesTheSourceUsable) {
    const auto bytes = pattern_bytes(16384);
    // One bad sector at 8192..8704.
    auto device = std::make_shared<FaultyDevice>(bytes, std::vector<FaultyDevice::Range>{{8192, 512}}, true);
    ScanSource source = make_scan_source(volume_at("/dev/sdb", 0), device);
    std::vector<uint8_t> buf(10);

    // 8200 lies inside the bad sector; its unit 8192..12288 is read and fails.
    auto bad = read_at(source, 8200, buf);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(core_error_display(bad.error()), "I/O error: Input/output error (os error 5)");
    // The widened span of a request beside the bad sector covers it too.
    EXPECT_FALSE(read_at(source, 9000, buf).ok());

    // Units 0..4096 and 12288..16384 do not touch 8192..8704, so reads there succeed after the
    // failures: an earlier error leaves no state behind in the source.
    ASSERT_TRUE(read_at(source, 100, buf).ok());
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 110));
    ASSERT_TRUE(read_at(source, 12288, buf).ok());
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + 12288, bytes.begin() + 12298));
}

// The file exists and is readable, so only the unsupported flag explains the error kind; an
// attempted open would not give ReadOnlyScanUnsupported.
TEST(OpenVolumeSource, UnsupportedVolumeIsRefusedWithoutOpening) {
    TempFile file(pattern_bytes(4096));
    VolumeInfo v = volume_at(file.path(), 0);
    v.is_read_only_scan_supported = false;
    auto r = open_volume_source(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CoreErrorKind::ReadOnlyScanUnsupported);
    EXPECT_EQ(core_error_display(r.error()), "This file system does not currently support read-only scanning");
}

// volume_at already sets is_read_only_scan_supported, so the source's copy compares equal to v
// field for field.
TEST(OpenVolumeSource, OpensFilesReadOnlyAndCopiesTheVolume) {
    const auto bytes = pattern_bytes(8192);
    TempFile file(bytes);
    VolumeInfo v = volume_at(file.path(), 4096);
    v.label = "DATA";
    v.total_bytes = 4096;
    v.reason = "partition";
    auto source = open_volume_source(v);
    ASSERT_TRUE(source.ok()) << core_error_display(source.error());
    EXPECT_EQ(source->volume, v);

    // A plain file path with no registered image yields a FileDevice, whose descriptor the checks
    // below inspect.
    auto file_device = std::dynamic_pointer_cast<const FileDevice>(source->device);
    ASSERT_NE(file_device, nullptr);
    const int flags = ::fcntl(file_device->fd(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(file_device->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const uint8_t junk = 0;
    errno = 0;
    // A write through the descriptor fails with EBADF, confirming the file was opened without
    // write access.
    EXPECT_EQ(::pwrite(file_device->fd(), &junk, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);

    std::vector<uint8_t> buf(16);
    // Volume offset 10 plus read_offset 4096 reads file bytes 4106..4122.
    ASSERT_TRUE(read_at(*source, 10, buf).ok());
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + 4106, bytes.begin() + 4122));
}

// The path does not exist on disk, so only the registry can supply the device.
TEST(OpenVolumeSource, AttachedImagesAreReadThroughTheirReader) {
    const std::string path = "/nonexistent/Images/Disk.vhdx";
    const auto bytes = pattern_bytes(1 << 16);
    auto reader = std::make_shared<MemoryDevice>(bytes);
    register_attached_image(path, reader);

    auto source = open_volume_source(volume_at(path, 0x8000));
    ASSERT_TRUE(source.ok()) << core_error_display(source.error());
    // The source holds the registered reader object itself, checked by pointer equality.
    EXPECT_EQ(source->device, reader);
    std::vector<uint8_t> buf(4);
    ASSERT_TRUE(read_at(*source, 2, buf).ok());
    // read_offset 0x8000 plus offset 2 selects the reader's bytes 0x8002..0x8006.
    EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin() + 0x8002, bytes.begin() + 0x8006));

    // The key is the path as given: another spelling is a different, here missing, file.
    auto other_case = open_volume_source(volume_at("/nonexistent/images/disk.vhdx", 0));
    ASSERT_FALSE(other_case.ok());
    // With no registry match, open_file_device is tried and reports ENOENT as Io.
    EXPECT_EQ(core_error_display(other_case.error()), "I/O error: No such file or directory (os error 2)");

    // After release, the same path falls through to the file open and fails.
    ASSERT_TRUE(release_disk_image(path));
    auto released = open_volume_source(volume_at(path, 0));
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().kind, CoreErrorKind::Io);
}

// Its file's bytes are not the disk's: without a registered reader it must not be read as one.
TEST(OpenVolumeSource, BlockMapImageWithoutItsReaderIsRefused) {
    // Builds an 8192-byte file whose last 512 bytes begin with the "conectix" cookie (8 chars, no
    // terminator). The disk type is written big-endian at footer byte 60; type 3 gives bytes 00 00
    // 00 03.
    auto with_vhd_footer = [](uint32_t disk_type) {
        auto bytes = pattern_bytes(8192);
        std::copy_n("conectix", 8, bytes.end() - 512);
        const size_t type_at = bytes.size() - 512 + 60;  // big-endian disk type
        for (size_t i = 0; i < 4; ++i) bytes[type_at + i] = static_cast<uint8_t>(disk_type >> (24 - 8 * i));
        return bytes;
    };
    auto vhdx = pattern_bytes(8192);
    // The "vhdxfile" signature goes in the first 8 bytes, where is_block_map_image_file checks for
    // it before looking for a footer.
    std::copy_n("vhdxfile", 8, vhdx.begin());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool refused;
    };
    // Fixed VHD (type 2) and plain data pass. The 7-byte file is shorter than both the 8-byte head
    // and the 512-byte footer, so neither check can match.
    const Case cases[] = {
        {"VHDX", vhdx, true},
        {"dynamic VHD", with_vhd_footer(3), true},
        {"differencing VHD", with_vhd_footer(4), true},
        {"fixed VHD: its data is the disk", with_vhd_footer(2), false},
        {"raw image", pattern_bytes(8192), false},
        {"raw image shorter than a footer", pattern_bytes(7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A temp file is not a raw device, so open_volume_source applies the block-map check to
        // it.
        TempFile file(c.bytes);
        auto source = open_volume_source(volume_at(file.path(), 0));
        if (!c.refused) {
            EXPECT_TRUE(source.ok()) << core_error_display(source.error());
            continue;
        }
        ASSERT_FALSE(source.ok());
        EXPECT_EQ(core_error_display(source.error()),
                  "The image \"" + file.path() + "\" is not attached; open it again before reading from it.");

        // Registered, the same path reads through its reader.
        auto reader = std::make_shared<MemoryDevice>(pattern_bytes(4096));
        // find_attached_image is consulted before the file is opened, so a registered reader skips
        // the block-map check entirely.
        register_attached_image(file.path(), reader);
        auto attached = open_volume_source(volume_at(file.path(), 0));
        ASSERT_TRUE(attached.ok()) << core_error_display(attached.error());
        EXPECT_EQ(attached->device, reader);
        // Released so the next case and later tests see no registration for this path.
        EXPECT_TRUE(release_disk_image(file.path()));
    }
}

// The volume's partition ends at its listed length or the medium's end, whichever comes first, and
// a volume ends there or where its file system does.
TEST(ScanSourceLength, ThePartitionEndsWhereItsLengthOrTheMediumDoes) {
    // `readable` and `end` are the expected results of readable_length and volume_end.
    struct Case {
        const char* name;
        uint64_t medium;  // bytes of the device
        uint64_t read_offset;
        std::optional<uint64_t> total_bytes;
        std::optional<uint64_t> readable;
        uint64_t fs_bytes;  // what the file system counts
        uint64_t end;
    };
    // Trace of "an offset past the medium's end": read_offset 9000 exceeds 8192, so the medium
    // counts 0 bytes. readable_length is min(4096, 0) = 0, and volume_end is min(4096, 0) = 0.
    const Case cases[] = {
        {"no length: the medium's rest", 8192, 1024, std::nullopt, 7168, 4096, 4096},
        {"a file system larger than its partition", 8192, 1024, 2048, 2048, 4096, 2048},
        {"a partition larger than its file system", 8192, 1024, 6144, 6144, 4096, 4096},
        {"a length past the medium's end", 8192, 1024, 65536, 7168, 65536, 7168},
        {"an offset past the medium's end", 8192, 9000, 4096, 0, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeInfo v;
        v.id = "mem";
        v.read_offset = c.read_offset;
        v.total_bytes = c.total_bytes;
        // The device holds c.medium zero bytes; only its size matters to these two functions.
        const ScanSource source = make_scan_source(v, std::make_shared<MemoryDevice>(std::vector<uint8_t>(c.medium)));
        EXPECT_EQ(readable_length(source), c.readable);
        EXPECT_EQ(volume_end(source, c.fs_bytes), c.end);
    }
}

// "\\.\" alone is the whole prefix and counts as raw. "\\." is one character short of it.
// "\\?\GLOBALROO" is shorter than the GLOBALROOT prefix, so the size check rejects it before the
// comparison.
TEST(ScanSourceNames, RawDevicePaths) {
    struct Case {
        const char* path;
        bool raw;
    };
    const Case cases[] = {
        {"\\\\.\\C:", true},
        {"\\\\.\\PhysicalDrive3", true},
        {"\\\\.\\", true},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4", true},
        {"\\\\?\\globalroot\\Device\\HarddiskVolumeShadowCopy1", true},
        {"\\\\?\\GLOBALROO", false},
        {"\\\\?\\C:\\disk.img", false},
        {"C:\\images\\disk.img", false},
        {"/dev/sda", false},
        {"", false},
        {"\\\\.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_raw_device_path(c.path), c.raw);
    }
}

// Matching is whole-name and case-insensitive only: a trailing space, "ext" without a number, or
// "FAT64" matches none of the predicates.
TEST(ScanSourceNames, FileSystemNames) {
    struct Case {
        const char* name;
        bool ntfs, fat, exfat, ext;
    };
    const Case cases[] = {
        {"NTFS", true, false, false, false},   {"ntfs", true, false, false, false},
        {"NtFs", true, false, false, false},   {"FAT", false, true, false, false},
        {"fat12", false, true, false, false},  {"FAT16", false, true, false, false},
        {"Fat32", false, true, false, false},  {"exFAT", false, false, true, false},
        {"EXFAT", false, false, true, false},  {"ext2", false, false, false, true},
        {"Ext3", false, false, false, true},   {"EXT4", false, false, false, true},
        {"FAT64", false, false, false, false}, {"ext", false, false, false, false},
        {"", false, false, false, false},      {"NTFS ", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_ntfs_fs_name(c.name), c.ntfs);
        EXPECT_EQ(is_fat_fs_name(c.name), c.fat);
        EXPECT_EQ(is_exfat_fs_name(c.name), c.exfat);
        EXPECT_EQ(is_ext_fs_name(c.name), c.ext);
    }
}

}  // namespace
}  // namespace bcx
