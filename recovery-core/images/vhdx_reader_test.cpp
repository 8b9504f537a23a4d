/*
 * Exercises VhdxReader on VHDX files that build_vhdx assembles in memory from a VhdxBuild, often
 * with single fields patched afterwards at offsets the test support exposes. Standalone images
 * open through open_bytes, which calls VhdxReader::open directly. Differencing disks open through
 * open_in, where the opener also finds and checks the parent among the MemoryFiles. Patches to
 * checksummed structures are followed by refresh_vhdx_checksums, so the patched value itself is
 * what gets judged. Damage found while opening must refuse the image with a non-I/O error, while
 * damage in one block's entry must fail only the reads that touch it, as I/O errors.
 */
#include "images/vhdx_reader.h"

#include <gtest/gtest.h>

#include "images/image_test_support.h"
#include "images/test_images.h"

namespace bcx {
namespace {

using testing::build_vhdx;
using testing::error_text;
using testing::expect_reads_match;
using testing::kTestVhdxFileParametersOffset;
using testing::kTestVhdxHeaderOffsets;
using testing::kTestVhdxMetadataOffset;
using testing::kTestVhdxRegionTableOffsets;
using testing::MemoryFiles;
using testing::put_le16;
using testing::put_le32;
using testing::put_le64;
using testing::refresh_vhdx_checksums;
using testing::tagged_content;
using testing::VhdxBuild;

constexpr uint64_t kMiB = 1024 * 1024;
// Every expected error text from open_bytes quotes this path, so it must stay in step with those
// strings.
const std::string kPath = "/imgs/disk.vhdx";

// Four 1 MiB blocks: block 1 all zero, block 3 zero in its second half.
VhdxBuild plain_build() {
    VhdxBuild b;
    // Each pair is an offset and a length: the second starts at 3 MiB + 512 KiB and runs 512 KiB,
    // ending exactly at the 4 MiB end of the disk.
    b.content = tagged_content(4 * kMiB, "vhdx", {{kMiB, kMiB}, {3 * kMiB + kMiB / 2, kMiB / 2}});
    b.data_write_guid = guid_constant("01234567-89AB-CDEF-0123-456789ABCDEF");
    return b;
}

// Going through the opener lets it detect the format and resolve a differencing disk's parent from
// the same MemoryFiles, which the parent tests rely on.
Result<OpenedImage, CoreError> open_in(MemoryFiles& fs, const std::string& path) {
    auto opener = fs.opener();
    return opener.open(path);
}

// The MemoryFiles here holds no files, so an image that needs a parent could not find one; only
// standalone images are opened this way.
Result<std::shared_ptr<VhdxReader>, CoreError> open_bytes(const std::vector<uint8_t>& file) {
    MemoryFiles fs;
    auto opener = fs.opener();
    return VhdxReader::open(std::make_shared<MemoryDevice>(file), kPath, opener);
}

TEST(VhdxReader, DynamicDiskReadsLikeItsContentWhateverTheZeroBlockState) {
    for (uint64_t state : {0, 1, 2, 3}) {  // NOT_PRESENT, UNDEFINED, ZERO, UNMAPPED
        SCOPED_TRACE(state);
        auto build = plain_build();
        // Whatever the build records for blocks without payload, each of the four states must
        // still read back as the content, zero ranges included.
        build.zero_block_state = state;
        auto reader = open_bytes(build_vhdx(build));
        ASSERT_TRUE(reader.ok()) << error_text(reader.error());
        EXPECT_EQ((*reader)->header().sequence_number, 2u);  // the newer of the two headers
        EXPECT_EQ((*reader)->metadata().block_size, kMiB);
        EXPECT_EQ((*reader)->logical_sector_size(), 512u);
        expect_reads_match(**reader, build.content);
    }
}

TEST(VhdxReader, FourKibSectorsAndSmallerLastBlock) {
    auto build = plain_build();
    build.logical_sector = 4096;
    // 3 MiB + 8192 bytes still needs four 1 MiB blocks, the last carrying only 8192 bytes of disk;
    // 8192 is two 4096-byte sectors, so the size stays a whole number of sectors.
    build.content.resize(3 * kMiB + 8192);  // the last block is mostly beyond the disk
    auto reader = open_bytes(build_vhdx(build));
    ASSERT_TRUE(reader.ok()) << error_text(reader.error());
    EXPECT_EQ((*reader)->logical_sector_size(), 4096u);
    expect_reads_match(**reader, build.content);
}

TEST(VhdxReader, OneDamagedHeaderLeavesTheOther) {
    auto file = build_vhdx(plain_build());
    // One flipped byte breaks only this header's checksum, so the reader must fall back to the
    // other copy, with sequence number 1, and still read the same content.
    file[kTestVhdxHeaderOffsets[1] + 300] ^= 1;  // the newer header
    auto reader = open_bytes(file);
    ASSERT_TRUE(reader.ok()) << error_text(reader.error());
    EXPECT_EQ((*reader)->header().sequence_number, 1u);
    expect_reads_match(**reader, plain_build().content);
}

TEST(VhdxReader, DamagedStructuresAreRefusedWithTheirReason) {
    const std::string image = "The VHDX image \"/imgs/disk.vhdx\" ";
    const std::string damaged = image + "is damaged: ";
    // Both copies get the value because changing only one would just make the reader use the other
    // table; refreshing the checksums afterwards leaves the value as the only fault.
    auto in_both_region_tables = [](std::vector<uint8_t>& f, size_t off, auto put, auto v) {
        // Region entries start at +16 and are 32 bytes each: GUID, then file offset at +16, length
        // at +24 and required flag at +28. So +32 is the first entry's offset, +40 its length and
        // +72 the second entry's length, which the messages show are the BAT and metadata regions.
        for (size_t r : kTestVhdxRegionTableOffsets) put(f, r + off, v);
        refresh_vhdx_checksums(f);
    };
    // The virtual size lives at item + 8, the logical sector size at item + 16 and the physical
    // one at item + 24.
    const size_t item = kTestVhdxFileParametersOffset;  // params, size, logical, physical: 8 bytes apart
    // The first metadata entry follows the 32-byte table header; within an entry the cases patch
    // the item offset at +16, its length at +20 and its flags at +24.
    const size_t first_entry = kTestVhdxMetadataOffset + 32;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string expected;
    };
    const Case cases[] = {
        {"no file identifier", [](auto& f) { f[0] = 'X'; }, damaged + "it has no \"vhdxfile\" signature"},
        {"both header checksums wrong",
         [](auto& f) {
             // Offset 200 lies inside each header's checksummed bytes, so both copies fail their
             // checksum.
             f[kTestVhdxHeaderOffsets[0] + 200] ^= 1;
             f[kTestVhdxHeaderOffsets[1] + 200] ^= 1;
         },
         damaged + "neither of its two headers is valid"},
        {"unknown header version",
         [](auto& f) {
             // The version is a 16-bit field at +66; writing 2 and refreshing the checksums leaves
             // the version as the only fault.
             for (size_t h : kTestVhdxHeaderOffsets) put_le16(f, h + 66, 2);
             refresh_vhdx_checksums(f);
         },
         damaged + "neither of its two headers is valid"},
        {"file cut inside the first header", [](auto& f) { f.resize(66 * 1024); },
         damaged + "neither of its two headers is valid"},
        {"file cut before the region tables", [](auto& f) { f.resize(190 * 1024); },
         damaged + "neither of its two region tables is valid"},
        {"both region tables wrong",
         [](auto& f) {
             f[kTestVhdxRegionTableOffsets[0] + 500] ^= 1;
             f[kTestVhdxRegionTableOffsets[1] + 500] ^= 1;
         },
         damaged + "neither of its two region tables is valid"},
        {"region entry count too high",
         [&](auto& f) { in_both_region_tables(f, 8, put_le32, uint32_t{5000}); },
         damaged + "neither of its two region tables is valid"},
        {"BAT region beyond the file", [&](auto& f) { in_both_region_tables(f, 32, put_le64, uint64_t{1} << 40); },
         damaged + "the block allocation table (byte offset 1099511627776, 1048576 bytes) lies outside the file"},
        {"BAT region too small", [&](auto& f) { in_both_region_tables(f, 40, put_le32, uint32_t{16}); },
         damaged + "its block allocation table holds 2 entries, fewer than the 4 a disk of 4194304 bytes needs"},
        {"metadata region beyond the file", [&](auto& f) { in_both_region_tables(f, 72, put_le32, uint32_t{0xFFFFF000}); },
         damaged + "the metadata region (byte offset 1048576, 4294963200 bytes) lies outside the file"},
        {"metadata region smaller than its table", [&](auto& f) { in_both_region_tables(f, 72, put_le32, uint32_t{4096}); },
         damaged + "its metadata table is not valid"},
        {"no metadata region",
         [&](auto& f) { in_both_region_tables(f, 8, put_le32, uint32_t{1}); },
         damaged + "its region table has no metadata region"},
        {"unknown required region",
         [&](auto& f) {
             for (size_t r : kTestVhdxRegionTableOffsets) {
                 // Raising the count to 3 exposes a third entry at r + 16 + 64, which gets an
                 // unknown GUID and, at +28, the required flag, so the reader must refuse it as an
                 // unreadable feature rather than as damage.
                 put_le32(f, r + 8, 3);
                 const Guid g = guid_constant("11111111-2222-3333-4444-555555555555");
                 std::copy(g.begin(), g.end(), f.begin() + static_cast<std::ptrdiff_t>(r + 16 + 64));
                 put_le32(f, r + 16 + 64 + 28, 1);
             }
             refresh_vhdx_checksums(f);
         },
         image + "needs a feature this program cannot read (region {11111111-2222-3333-4444-555555555555})"},
        {"metadata signature", [](auto& f) { f[kTestVhdxMetadataOffset] = 'X'; }, damaged + "its metadata table is not valid"},
        {"metadata item outside its region", [&](auto& f) { put_le32(f, first_entry + 16, 2 * kMiB); },
         damaged + "its metadata item {CAA16737-FA36-4D43-B3B6-33F0AA44E76B} lies outside the metadata region"},
        {"unknown required metadata item", [&](auto& f) { f[first_entry] ^= 0xFF; },
         image + "needs a feature this program cannot read (metadata item {CAA167C8-FA36-4D43-B3B6-33F0AA44E76B})"},
        {"missing file parameters",
         [&](auto& f) {
             // Flipping the first GUID byte makes this entry unknown, and clearing its flags makes
             // it optional, so it is skipped and no file parameters item remains.
             f[first_entry] ^= 0xFF;
             put_le32(f, first_entry + 24, 0);
         },
         damaged + "its metadata has no file parameters item"},
        {"short file parameters", [&](auto& f) { put_le32(f, first_entry + 20, 4); },
         damaged + "its file parameters metadata item is too short"},
        {"zero block size", [&](auto& f) { put_le32(f, item, 0); },
         damaged + "its block size 0 is not a power of two between 1 MiB and 256 MiB"},
        {"block size below 1 MiB", [&](auto& f) { put_le32(f, item, 512 * 1024); },
         damaged + "its block size 524288 is not a power of two between 1 MiB and 256 MiB"},
        {"block size not a power of two", [&](auto& f) { put_le32(f, item, 3 * kMiB); },
         damaged + "its block size 3145728 is not a power of two between 1 MiB and 256 MiB"},
        {"logical sector size", [&](auto& f) { put_le32(f, item + 16, 1000); },
         damaged + "its logical sector size 1000 is neither 512 nor 4096"},
        {"physical sector size", [&](auto& f) { put_le32(f, item + 24, 0); },
         damaged + "its physical sector size 0 is neither 512 nor 4096"},
        {"virtual size above 64 TiB", [&](auto& f) { put_le64(f, item + 8, uint64_t{1} << 50); },
         damaged + "its virtual disk size 1125899906842624 is above 64 TiB"},
        {"virtual size needing a larger BAT", [&](auto& f) { put_le64(f, item + 8, uint64_t{1} << 40); },
         damaged + "its block allocation table holds 131072 entries, fewer than the 1048831 a disk of 1099511627776 "
                   "bytes needs"},
    };
    // For the larger-BAT case: 2^40 bytes in 1 MiB blocks is 1048576 payload entries, plus one
    // sector-bitmap entry after each full chunk of 4096 before the last block, (1048576 − 1) /
    // 4096 = 255, so 1048831 in all, while the 1 MiB region holds 131072.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = build_vhdx(plain_build());
        c.patch(file);
        auto reader = open_bytes(file);
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(error_text(reader.error()), c.expected);
        // Found wrong while opening: nothing was asked of the disk, so no read failed.
        EXPECT_FALSE(reader.error().is_io());
    }
}

TEST(VhdxReader, UnappliedLogIsRefused) {
    auto build = plain_build();
    // A nonzero log identifier in the headers marks a log still to be replayed; the reader refuses
    // such an image outright instead of reading its blocks.
    build.log_guid = guid_constant("AAAAAAAA-0000-0000-0000-000000000001");
    auto reader = open_bytes(build_vhdx(build));
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(error_text(reader.error()),
              "The VHDX image \"/imgs/disk.vhdx\" has unapplied log entries; open it once in a tool that replays its log, "
              "then try again");
}

TEST(VhdxReader, BadBlockEntriesFailOnlyTheirReads) {
    struct Case {
        const char* name;
        uint64_t entry;
        std::string expected;
    };
    // BAT entries keep the block state in the low 3 bits and the file offset in whole MiB from bit
    // 20 up: 6 marks a fully present block, 1000 << 20 puts it at 1000 MiB = 1048576000, and ~0 <<
    // 20 gives 2^64 − 2^20 = 18446744073708503040.
    const Case cases[] = {
        {"payload beyond the file", 6 | (uint64_t{1000} << 20),
         "The VHDX image \"/imgs/disk.vhdx\" is damaged: block 1 (byte offset 1048576000) lies outside the file"},
        {"payload offset at the top of the range", 6 | (~uint64_t{0} << 20),
         "The VHDX image \"/imgs/disk.vhdx\" is damaged: block 1 (byte offset 18446744073708503040) lies outside the "
         "file"},
        {"reserved state", 4, "The VHDX image \"/imgs/disk.vhdx\" is damaged: block 1 has the unknown state 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = build_vhdx(plain_build());
        // With 1 MiB blocks a chunk spans 4096 payload blocks, so entry 1 is block 1 with no
        // bitmap entry before it.
        put_le64(file, testing::kTestVhdxBatOffset + 8, c.entry);
        auto reader = open_bytes(file);
        ASSERT_TRUE(reader.ok()) << error_text(reader.error());
        std::vector<uint8_t> buf(4096);
        // Offset 1 MiB + 10 falls in block 1; the reads at 0 and 2 MiB below touch blocks 0 and 2
        // and must still succeed.
        auto bad = (*reader)->read_exact(kMiB + 10, buf);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(error_text(bad.error()), c.expected);
        EXPECT_TRUE(bad.error().is_io());  // a failed read to the caller, as a device's can be
        EXPECT_TRUE((*reader)->read_exact(0, buf).ok());
        EXPECT_TRUE((*reader)->read_exact(2 * kMiB, buf).ok());
    }
}

// A payload offset near 2^64 plus a position more than 1 MiB into a larger block wraps around to
// the start of the file; it must fail, not read the file's own headers as disk data.
TEST(VhdxReader, PayloadOffsetThatWrapsPastTheTopFails) {
    VhdxBuild build;
    build.content = tagged_content(4 * kMiB, "wrap");
    build.block_size = 2 * kMiB;
    auto file = build_vhdx(build);
    // With 2 MiB blocks, entry 0 maps disk bytes 0 to 2 MiB, so the read below lands in this
    // block.
    put_le64(file, testing::kTestVhdxBatOffset, 6 | (~uint64_t{0} << 20));  // block 0, fully present
    auto reader = open_bytes(file);
    ASSERT_TRUE(reader.ok()) << error_text(reader.error());
    std::vector<uint8_t> buf(512);
    // 1 MiB + 512 lies within block 0; added to the payload offset 2^64 − 2^20 it gives 2^64 +
    // 512, which wraps to 512.
    auto bad = (*reader)->read_exact(kMiB + 512, buf);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(error_text(bad.error()),
              "The VHDX image \"/imgs/disk.vhdx\" is damaged: block 0 (byte offset 18446744073708503040) lies outside "
              "the file");
    EXPECT_TRUE(bad.error().is_io());
    // 2 MiB starts block 1, still mapped as built, so the reader stays usable after the failed
    // read and returns that block's content.
    ASSERT_TRUE((*reader)->read_exact(2 * kMiB, buf).ok());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), build.content.begin() + 2 * kMiB));
}

// With 256 MiB blocks and 512-byte sectors one sector-bitmap entry follows every 16 payload
// entries, so payload block 16 is BAT entry 17. The built file's first payload (1 MiB of tagged
// data) sits at 3 MiB; the patched BAT points block 16 there.
TEST(VhdxReader, PayloadEntriesSkipTheInterleavedBitmapEntries) {
    VhdxBuild build;
    build.content = tagged_content(kMiB, "far");
    auto file = build_vhdx(build);
    const uint64_t block = 256 * kMiB;
    // Block size and virtual size are overwritten after building; like the metadata cases above,
    // no checksum refresh follows.
    put_le32(file, kTestVhdxFileParametersOffset, static_cast<uint32_t>(block));
    // 17 blocks of 256 MiB need 17 payload entries plus one bitmap entry after the first 16, which
    // is why 18 entries are set below.
    put_le64(file, kTestVhdxFileParametersOffset + 8, 17 * block);
    for (uint64_t i = 0; i < 18; ++i) put_le64(file, testing::kTestVhdxBatOffset + 8 * i, 2);  // ZERO
    // Entry 16 is chunk 0's sector bitmap; 0 leaves it not present, and the reads below show a
    // non-differencing disk opens and reads without it.
    put_le64(file, testing::kTestVhdxBatOffset + 16 * 8, 0);                                 // bitmap entry
    // State 6 at 3 << 20, the 3 MiB offset where the build placed its first payload.
    put_le64(file, testing::kTestVhdxBatOffset + 17 * 8, 6 | (uint64_t{3} << 20));           // block 16
    auto reader = open_bytes(file);
    ASSERT_TRUE(reader.ok()) << error_text(reader.error());
    EXPECT_EQ(reader.value()->size_bytes(), 17 * block);

    std::vector<uint8_t> got(kMiB);
    // Only the first 1 MiB of block 16 is compared, since that is all the tagged payload stored at
    // 3 MiB.
    ASSERT_TRUE((*reader)->read_exact(16 * block, got).ok());
    EXPECT_TRUE(got == build.content);
    std::vector<uint8_t> zeros(1000);
    // Starting 500 bytes before block 16, one read spans the end of ZERO block 15 and the start of
    // present block 16, and must join the two.
    ASSERT_TRUE((*reader)->read_exact(16 * block - 500, zeros).ok());
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.begin() + 500, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(zeros.begin() + 500, zeros.end(), build.content.begin()));
}

// Parent: a plain VHDX. Child: every third sector of block 0, none of block 1, all of block 2,
// sectors 5-8 of block 3.
struct DiffPair {
    VhdxBuild parent, child;
    std::vector<uint8_t> expected;
};

// per_block is the number of sectors in one 1 MiB block: 2048 for 512-byte sectors, 256 for 4096.
DiffPair diff_pair(uint32_t sector) {
    DiffPair p;
    p.parent.content = tagged_content(4 * kMiB, "parent");
    p.parent.logical_sector = sector;
    p.parent.data_write_guid = guid_constant("0A0A0A0A-0000-1111-2222-333344445555");
    p.child.content = tagged_content(4 * kMiB, "child");
    p.child.logical_sector = sector;
    p.child.differencing = true;
    p.child.data_write_guid = guid_constant("0C0C0C0C-0000-1111-2222-333344445555");
    const uint64_t per_block = kMiB / sector;
    // Decides presence per child sector; with 512-byte sectors, sector 2048 is block 1's first and
    // is never present, so its bytes must come from the parent.
    p.child.present = [per_block](uint64_t s) {
        const uint64_t block = s / per_block, i = s % per_block;
        return (block == 0 && i % 3 == 0) || block == 2 || (block == 3 && i >= 5 && i < 9);
    };
    // The linkage is lowercase while the parent's identifier is written in capitals, and the pair
    // still opens, so the match does not turn on letter case; the relative path uses Windows
    // separators and resolves next to the child.
    p.child.parent_locator = {{"parent_linkage", "{0a0a0a0a-0000-1111-2222-333344445555}"},
                              {"relative_path", ".\\parent.vhdx"},
                              {"absolute_win32_path", "C:\\vms\\parent.vhdx"}};
    // expected starts as the parent's bytes and takes each sector the child marks present, the mix
    // a differencing read must give.
    p.expected = p.parent.content;
    for (uint64_t s = 0; s < 4 * kMiB / sector; ++s)
        if (p.child.present(s))
            std::copy_n(p.child.content.begin() + s * sector, sector, p.expected.begin() + s * sector);
    return p;
}

TEST(VhdxReader, DifferencingDiskMixesChildAndParentSectors) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE(sector);
        auto p = diff_pair(sector);
        MemoryFiles fs;
        fs.files["/imgs/parent.vhdx"] = build_vhdx(p.parent);
        fs.files["/imgs/child.vhdx"] = build_vhdx(p.child);
        auto opened = open_in(fs, "/imgs/child.vhdx");
        ASSERT_TRUE(opened.ok()) << error_text(opened.error());
        EXPECT_EQ(opened->format, ImageFormat::Vhdx);
        expect_reads_match(*opened->device, p.expected);
    }
}

TEST(VhdxReader, ParentProblemsAreReported) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> locator;
        std::string expected;  // empty: opens
    };
    // Each case replaces only the locator: a matching parent_linkage2 is enough, no linkage means
    // nothing to check, and an absolute path that is not found still leads to its file name next
    // to the child.
    const Case cases[] = {
        {"second linkage matches",
         {{"parent_linkage", "{99999999-0000-1111-2222-333344445555}"},
          {"parent_linkage2", "{0A0A0A0A-0000-1111-2222-333344445555}"},
          {"relative_path", "parent.vhdx"}},
         ""},
        {"no linkage recorded", {{"relative_path", "parent.vhdx"}}, ""},
        {"found by the file name of the absolute path", {{"absolute_win32_path", "E:\\old\\parent.vhdx"}}, ""},
        {"linkage of another disk",
         {{"parent_linkage", "{99999999-0000-1111-2222-333344445555}"}, {"relative_path", "parent.vhdx"}},
         "The differencing image \"/imgs/child.vhdx\" needs its parent disk file parent.vhdx, but /imgs/parent.vhdx is a "
         "different disk (its identifier does not match)"},
        {"parent missing", {{"relative_path", "..\\base\\gone.vhdx"}},
         "The differencing image \"/imgs/child.vhdx\" needs its parent disk file ..\\base\\gone.vhdx, which was not "
         "found"},
        {"no path at all", {{"parent_linkage", "{0A0A0A0A-0000-1111-2222-333344445555}"}},
         "The differencing image \"/imgs/child.vhdx\" needs its parent disk file (unnamed), which was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = diff_pair(512);
        p.child.parent_locator = c.locator;
        MemoryFiles fs;
        fs.files["/imgs/parent.vhdx"] = build_vhdx(p.parent);
        fs.files["/imgs/child.vhdx"] = build_vhdx(p.child);
        auto opened = open_in(fs, "/imgs/child.vhdx");
        if (c.expected.empty()) {
            ASSERT_TRUE(opened.ok()) << error_text(opened.error());
            std::vector<uint8_t> sector(512);
            // Byte 512 is sector 1 of block 0, where 1 % 3 != 0, so the child lacks it and the
            // parent's bytes must appear.
            ASSERT_TRUE(opened->device->read_exact(512, sector).ok());
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), p.parent.content.begin() + 512));
        } else {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(error_text(opened.error()), c.expected);
        }
    }
}

// The first file the child names is a look-alike whose own parent is gone: it is passed over for
// its identity, and its parent is never looked for.
TEST(VhdxReader, LookAlikeParentIsPassedOverWithoutOpeningItsParents) {
    auto p = diff_pair(512);
    p.child.parent_locator = {{"parent_linkage", "{0a0a0a0a-0000-1111-2222-333344445555}"},
                              {"relative_path", "..\\old\\parent.vhdx"},
                              {"absolute_win32_path", "C:\\vms\\parent.vhdx"}};
    VhdxBuild look_alike = p.child;
    // The look-alike copies the child but carries its own identifier, so it fails the linkage
    // check; its only locator entry names a file that does not exist.
    look_alike.data_write_guid = guid_constant("0B0B0B0B-0000-1111-2222-333344445555");
    look_alike.parent_locator = {{"relative_path", "gone.vhdx"}};
    MemoryFiles fs;
    fs.files["/imgs/diffs/child.vhdx"] = build_vhdx(p.child);
    // The key keeps the ".." as written, matching the path the opener builds by joining the
    // relative path to the child's directory.
    fs.files["/imgs/diffs/../old/parent.vhdx"] = build_vhdx(look_alike);
    fs.files["/imgs/diffs/parent.vhdx"] = build_vhdx(p.parent);
    auto opened = open_in(fs, "/imgs/diffs/child.vhdx");
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    expect_reads_match(*opened->device, p.expected);
    // The record shows the look-alike tried second and passed over, then the absolute path's file
    // name found next to the child, and gone.vhdx never opened.
    EXPECT_EQ(fs.opened, (std::vector<std::string>{"/imgs/diffs/child.vhdx", "/imgs/diffs/../old/parent.vhdx",
                                                   "/imgs/diffs/parent.vhdx"}));
}

TEST(VhdxReader, DamagedDifferencingStructures) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string expected;
    };
    // Items, 8-byte aligned: params, size, logical, physical, disk id (16), parent locator.
    const size_t locator = kTestVhdxFileParametersOffset + 48;
    // The locator item sits at 8 + 8 + 8 + 8 + 16 = 48 past the first item and starts with its
    // 16-byte type GUID; the entry count is at +18 and the first entry's key offset at +20.
    const Case cases[] = {
        {"unknown locator type", [&](auto& f) { f[locator] ^= 0xFF; },
         "The VHDX image \"/imgs/child.vhdx\" needs a feature this program cannot read (parent locator type "
         "{B04AEF48-D19E-4A81-B789-25B8E9445913})"},
        {"entry count beyond the item", [&](auto& f) { put_le16(f, locator + 18, 5000); },
         "The VHDX image \"/imgs/child.vhdx\" is damaged: its parent locator lists more entries than it holds"},
        {"key beyond the item", [&](auto& f) { put_le32(f, locator + 20, 0x10000); },
         "The VHDX image \"/imgs/child.vhdx\" is damaged: an entry of its parent locator lies outside the locator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = diff_pair(512);
        MemoryFiles fs;
        fs.files["/imgs/parent.vhdx"] = build_vhdx(p.parent);
        auto child = build_vhdx(p.child);
        // The patch lands after build_vhdx and needs no checksum refresh, so the locator check
        // itself must reject the child.
        c.patch(child);
        fs.files["/imgs/child.vhdx"] = child;
        auto opened = open_in(fs, "/imgs/child.vhdx");
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(error_text(opened.error()), c.expected);
    }

    // A partly present block whose chunk's sector bitmap cannot be read: the image opens, and only
    // the reads that need the bitmap fail, as failed reads.
    const struct {
        const char* name;
        uint64_t bitmap_entry;  // chunk 0's
        std::string expected;
    } bitmap_cases[] = {
        {"no sector bitmap", 0,
         "The VHDX image \"/imgs/child.vhdx\" is damaged: the sector bitmap of block 0 is missing"},
        {"sector bitmap beyond the file", 6 | (uint64_t{1000} << 20),
         "The VHDX image \"/imgs/child.vhdx\" is damaged: the sector bitmap of block 0 (byte offset 1048576000) lies "
         "outside the file"},
    };
    for (const auto& c : bitmap_cases) {
        SCOPED_TRACE(c.name);
        auto p = diff_pair(512);
        MemoryFiles fs;
        fs.files["/imgs/parent.vhdx"] = build_vhdx(p.parent);
        auto child = build_vhdx(p.child);
        // With 1 MiB blocks and 512-byte sectors a chunk is 4096 blocks, so entry 4096 is chunk
        // 0's bitmap; 0 marks it not present.
        put_le64(child, testing::kTestVhdxBatOffset + 4096 * 8, c.bitmap_entry);
        fs.files["/imgs/child.vhdx"] = child;
        auto opened = open_in(fs, "/imgs/child.vhdx");
        ASSERT_TRUE(opened.ok()) << error_text(opened.error());
        std::vector<uint8_t> buf(4096);
        // Offset 0 lies in block 0, where only every third sector is present, so the read needs
        // the bitmap and fails; block 2 is fully present and does not.
        auto bad = opened->device->read_exact(0, buf);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(error_text(bad.error()), c.expected);
        EXPECT_TRUE(bad.error().is_io());
        EXPECT_TRUE(opened->device->read_exact(2 * kMiB, buf).ok());  // a fully present block
    }
}

}  // namespace
}  // namespace bcx
