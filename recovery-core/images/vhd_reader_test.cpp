/*
 * Tests for the VHD reader, all run on images built in memory. Each test describes a disk with a
 * VhdBuild, turns it into file bytes with build_vhd, and sometimes patches fields and refreshes
 * the checksums. It then opens the image, either through the MemoryFiles opener or through
 * VhdReader::open directly, and compares the reads with the known content or the error text with
 * the exact expected message. Differencing tests pair a child, whose `present` predicate picks the
 * sectors it holds, with a parent. These cover parent lookup, identity checks, chain depth, loops,
 * look-alike candidates and concurrent reads. The last test checks how add_parent_candidates turns
 * recorded paths into paths to try.
 */
#include "images/vhd_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "images/image_test_support.h"
#include "images/test_images.h"

namespace bcx {
namespace {

using testing::build_vhd;
using testing::error_text;
using testing::expect_reads_match;
using testing::MemoryFiles;
using testing::put_be32;
using testing::put_be64;
using testing::refresh_vhd_checksums;
using testing::tagged_content;
using testing::VhdBuild;

// Four blocks of 64 KiB give the 262144-byte disk that several of the error messages below quote.
constexpr uint32_t kBlock = 64 * 1024;
constexpr uint64_t kDiskBytes = 4 * kBlock;
const std::string kPath = "/imgs/disk.vhd";

// A Guid with every byte set to `v`, so each distinct `v` gives a distinct identity.
Guid guid_of(uint8_t v) {
    Guid g{};
    g.fill(v);
    return g;
}

// Four 64 KiB blocks; block 1 all zero (left unallocated), block 3 zero in its second half.
VhdBuild dynamic_build() {
    VhdBuild b;
    b.content = tagged_content(kDiskBytes, "dyn", {{kBlock, kBlock}, {3 * kBlock + kBlock / 2, kBlock / 2}});
    b.block_size = kBlock;
    b.unique_id = guid_of(0x11);
    return b;
}

// Opening through the opener runs format detection and parent lookup as real use does. The result
// carries the format, the identity and the readable device.
Result<OpenedImage, CoreError> open_in(MemoryFiles& fs, const std::string& path) {
    auto opener = fs.opener();
    return opener.open(path);
}

TEST(VhdReader, DynamicDiskReadsLikeItsContent) {
    const auto build = dynamic_build();
    MemoryFiles fs;
    // For the size check: 1536 bytes cover the 512-byte footer copy and the 1024-byte sparse
    // header, and 512 more hold the table. Each allocated block adds a 128-sector bitmap (16
    // bytes, padded to 512) plus its data, and the trailing footer adds the last 512.
    fs.files[kPath] = build_vhd(build);
    // The unallocated block took no room in the file: 3 blocks of bitmap + data.
    ASSERT_EQ(fs.files[kPath].size(), 1536 + 512 + 3 * (512 + kBlock) + 512);

    auto opened = open_in(fs, kPath);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    EXPECT_EQ(opened->format, ImageFormat::DynamicVhd);
    EXPECT_EQ(opened->identity, guid_of(0x11));
    expect_reads_match(*opened->device, build.content);

    // The buffer is pre-filled with 0xAA so a read that left it untouched would fail the zero
    // count; the unallocated block 1 must come back as zeros.
    std::vector<uint8_t> block1(kBlock, 0xAA);
    ASSERT_TRUE(opened->device->read_exact(kBlock, block1).ok());
    EXPECT_EQ(std::count(block1.begin(), block1.end(), 0), kBlock);
}

TEST(VhdReader, DamagedTrailingFooterFallsBackToTheCopy) {
    const auto build = dynamic_build();
    // Only the trailing footer is damaged. The copy at offset 0 still passes its checksum, so
    // opening must succeed and read the same content.
    auto file = build_vhd(build);
    file[file.size() - 512 + 40] ^= 0xFF;  // original size, under the checksum
    MemoryFiles fs;
    fs.files[kPath] = file;
    auto opened = open_in(fs, kPath);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    expect_reads_match(*opened->device, build.content);
}

TEST(VhdReader, DamagedStructuresAreRefusedWithTheirReason) {
    const std::string prefix = "The VHD image \"/imgs/disk.vhd\" is damaged: ";
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string expected;
    };
    // Offset of the sparse header inside the file that build_vhd lays out; the header field
    // patches below are relative to it.
    const size_t h = testing::kTestVhdHeaderOffset;
    // Writes the same field in both footer copies, so the fallback to the copy at offset 0 cannot
    // hide the change.
    auto both_footers = [](std::vector<uint8_t>& f, size_t off, uint64_t v) {
        put_be64(f, off, v);
        put_be64(f, f.size() - 512 + off, v);
    };
    const Case cases[] = {
        {"bad footer checksum",
         [](auto& f) {
             // Both copies are flipped without refreshing the checksums, so neither footer is
             // usable and the checksum error is reported.
             f[40] ^= 1;
             f[f.size() - 512 + 40] ^= 1;
         },
         "the footer checksum does not match"},
        {"footer too short", [](auto& f) { f.resize(300); }, "the file is too short to hold a footer"},
        {"sparse header outside the file",
         [&](auto& f) {
             // Footer offset 16 is the sparse header's offset; 0x7FFFFFF0 is 2147483632, far past
             // the end of the small built file.
             both_footers(f, 16, 0x7FFFFFF0);
             refresh_vhd_checksums(f);
         },
         "the dynamic disk header at byte offset 2147483632 lies outside the file"},
        {"sparse header offset near 2^64",
         [&](auto& f) {
             // 2^64 - 1 - 100 is 18446744073709551515. Adding the header's 1024 bytes to this
             // offset passes 2^64, and it must still be reported as outside the file.
             both_footers(f, 16, ~uint64_t{0} - 100);
             refresh_vhd_checksums(f);
         },
         "the dynamic disk header at byte offset 18446744073709551515 lies outside the file"},
        {"no cxsparse", [&](auto& f) { f[h] = 'X'; }, "the dynamic disk header has no \"cxsparse\" signature"},
        {"bad header checksum", [&](auto& f) { f[h + 100] ^= 1; }, "the dynamic disk header checksum does not match"},
        {"zero block size",
         [&](auto& f) {
             // Sparse header offset 32 is the block size; each of these three cases breaks a
             // different part of the power-of-two, 512 B to 256 MiB rule.
             put_be32(f, h + 32, 0);
             refresh_vhd_checksums(f);
         },
         "the block size 0 is not a power of two between 512 bytes and 256 MiB"},
        {"block size not a power of two",
         [&](auto& f) {
             put_be32(f, h + 32, 3000);
             refresh_vhd_checksums(f);
         },
         "the block size 3000 is not a power of two between 512 bytes and 256 MiB"},
        {"block size above 256 MiB",
         [&](auto& f) {
             // 512 << 20 is 536870912 bytes (512 MiB), a power of two but above the 256 MiB limit.
             put_be32(f, h + 32, 512u << 20);
             refresh_vhd_checksums(f);
         },
         "the block size 536870912 is not a power of two between 512 bytes and 256 MiB"},
        {"BAT beyond the file",
         [&](auto& f) {
             // Header offset 16 is the table offset; 0x10000000 is 268435456, past the end of the
             // file.
             put_be64(f, h + 16, 0x10000000);
             refresh_vhd_checksums(f);
         },
         "the block allocation table (byte offset 268435456, 4 entries) lies outside the file"},
        {"BAT crossing the end of the file",
         [&](auto& f) {
             // Four 4-byte entries need 16 bytes, but only 8 remain after this offset, so the
             // table crosses the end of the file.
             put_be64(f, h + 16, f.size() - 8);
             refresh_vhd_checksums(f);
         },
         "the block allocation table (byte offset " + std::to_string(build_vhd(dynamic_build()).size() - 8) +
             ", 4 entries) lies outside the file"},
        {"too few BAT entries",
         [&](auto& f) {
             // Header offset 28 is the table's entry count; 2 entries cover 2 × 64 KiB = 131072
             // bytes, less than the 262144-byte disk.
             put_be32(f, h + 28, 2);
             refresh_vhd_checksums(f);
         },
         "the block allocation table has 2 entries, too few for a disk of 262144 bytes"},
        {"huge disk, small BAT",
         [&](auto& f) {
             // Footer offset 48 is the current size; with every bit set, no 4-entry table can
             // cover the disk, and the message must quote the full 2^64 - 1.
             both_footers(f, 48, ~uint64_t{0});
             refresh_vhd_checksums(f);
         },
         "the block allocation table has 4 entries, too few for a disk of 18446744073709551615 bytes"},
        {"not a dynamic disk",
         [&](auto& f) {
             // Footer offset 60 is the disk type; 2 is fixed, which this reader does not open.
             put_be32(f, 60, 2);
             put_be32(f, f.size() - 512 + 60, 2);
             refresh_vhd_checksums(f);
         },
         "its disk type 2 is neither dynamic nor differencing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case, so one case's patches never carry into the next.
        auto file = build_vhd(dynamic_build());
        c.patch(file);
        MemoryFiles fs;
        auto opener = fs.opener();
        // The reader is opened directly with an empty MemoryFiles, so the message comes from
        // VhdReader's own checks.
        auto reader = VhdReader::open(std::make_shared<MemoryDevice>(file), kPath, opener);
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(error_text(reader.error()), prefix + c.expected);
        // Found wrong while opening: nothing was asked of the disk, so no read failed.
        EXPECT_FALSE(reader.error().is_io());
    }
}

TEST(VhdReader, BlockOutsideTheFileFailsOnlyItsReads) {
    auto file = build_vhd(dynamic_build());
    // Entry 2 of the table now points at sector 0x00FFFFFF; 16777215 × 512 = 8589934080, the byte
    // offset quoted below.
    put_be32(file, testing::kTestVhdBatOffset + 2 * 4, 0x00FFFFFF);  // block 2 far past the end
    MemoryFiles fs;
    fs.files[kPath] = file;
    auto opened = open_in(fs, kPath);
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());

    std::vector<uint8_t> buf(1024);
    // Offset 2 × kBlock + 100 lies inside block 2.
    auto bad = opened->device->read_exact(2 * kBlock + 100, buf);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(error_text(bad.error()),
              "The VHD image \"/imgs/disk.vhd\" is damaged: block 2 (byte offset 8589934080) lies outside the file");
    // To the caller this read failed, as a device's read can.
    EXPECT_TRUE(bad.error().is_io());
    // A read that reaches into the bad block fails as a whole; the blocks around it still read.
    EXPECT_FALSE(opened->device->read_exact(2 * kBlock - 10, buf).ok());
    // Blocks 0 and 3 do not touch block 2's entry, so they still read.
    EXPECT_TRUE(opened->device->read_exact(0, buf).ok());
    EXPECT_TRUE(opened->device->read_exact(3 * kBlock, buf).ok());
}

// The built file followed by zeros up to a claimed size, as a large sparse file reads.
class ZeroTail final : public ByteDevice {
public:
    // Stands in for a sparse file: the first bytes are the built image and the rest, up to `size`,
    // reads as zeros.
    ZeroTail(std::vector<uint8_t> head, uint64_t size) : m_head(std::move(head)), m_size(size) {}
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        // Reads that reach past the claimed size fail the way a short device read does.
        if (offset > m_size || out.size() > m_size - offset) return err(short_read_error());
        for (size_t i = 0; i < out.size(); ++i) out[i] = offset + i < m_head.size() ? m_head[offset + i] : 0;
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return m_size; }

private:
    std::vector<uint8_t> m_head;
    uint64_t m_size;
};

// A header may claim any number of blocks that a big enough file holds; the table is not sized
// from it beyond what real disks need. (The trailing footer reads as zeros; its copy at 0 counts.)
TEST(VhdReader, BlockCountBeyondRealDisksIsRefusedBeforeTheTableIsRead) {
    auto file = build_vhd(dynamic_build());
    // 2^24 + 1 = 16777217 blocks, one more than the 16777216 the reader accepts.
    const uint64_t blocks = (uint64_t{1} << 24) + 1;
    // Only the footer copy at offset 0 gets the new size; the zero-filled tail leaves no valid
    // trailing footer.
    put_be64(file, 48, blocks * kBlock);                             // current size
    // The entry count is raised to its maximum so that the too-few-entries check does not fire
    // first.
    put_be32(file, testing::kTestVhdHeaderOffset + 28, 0xFFFFFFFF);  // max table entries
    refresh_vhd_checksums(file);
    MemoryFiles fs;
    auto opener = fs.opener();
    // A claimed file of 2^40 bytes is big enough to hold a table of 0xFFFFFFFF four-byte entries,
    // so only the block-count limit can refuse this image.
    auto reader = VhdReader::open(std::make_shared<ZeroTail>(file, uint64_t{1} << 40), kPath, opener);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(error_text(reader.error()),
              "The VHD image \"/imgs/disk.vhd\" has 16777217 blocks of 65536 bytes, more than the 16777216 this "
              "program reads");
}

// Parent: a dynamic disk. Child: holds every third sector of block 0, nothing of block 1, all of
// block 2 and sectors 5-8 of block 3; the rest comes from the parent.
struct DiffPair {
    std::vector<uint8_t> parent_content, child_content, expected;
    VhdBuild parent, child;
};

// 128 sectors per block. For example, sector 3 (block 0, 3 % 3 == 0) and sector 389 (block 3,
// sector 5) are held, while sector 129 (block 1) is not.
bool child_holds(uint64_t sector) {
    const uint64_t per_block = kBlock / 512;
    const uint64_t block = sector / per_block, s = sector % per_block;
    return (block == 0 && s % 3 == 0) || block == 2 || (block == 3 && s >= 5 && s < 9);
}

// Expected bytes start as the parent and take the child's sector wherever child_holds says the
// child holds it.
DiffPair diff_pair() {
    DiffPair p;
    p.parent_content = tagged_content(kDiskBytes, "parent");
    p.child_content = tagged_content(kDiskBytes, "child");
    p.expected = p.parent_content;
    for (uint64_t s = 0; s < kDiskBytes / 512; ++s)
        if (child_holds(s)) std::copy_n(p.child_content.begin() + s * 512, 512, p.expected.begin() + s * 512);
    p.parent.content = p.parent_content;
    p.parent.block_size = kBlock;
    p.parent.unique_id = guid_of(0xAB);
    p.child.content = p.child_content;
    p.child.block_size = kBlock;
    p.child.differencing = true;
    // build_vhd marks in the child's sector bitmaps exactly the sectors this predicate accepts.
    p.child.present = child_holds;
    p.child.unique_id = guid_of(0xCD);
    // Must equal the parent's unique_id; ParentProblemsAreReported shows the opener refusing a
    // parent whose identifier differs.
    p.child.parent_unique_id = guid_of(0xAB);
    p.child.parent_name = "parent.vhd";
    return p;
}

TEST(VhdReader, DifferencingDiskMixesChildAndParentSectors) {
    auto p = diff_pair();
    // The relative locator comes first and resolves to /imgs/parent.vhd, so the absolute path is
    // never tried.
    p.child.locators = {{"W2ru", ".\\parent.vhd"}, {"W2ku", "C:\\vms\\parent.vhd"}};
    MemoryFiles fs;
    fs.files["/imgs/parent.vhd"] = build_vhd(p.parent);
    fs.files["/imgs/child.vhd"] = build_vhd(p.child);
    auto opened = open_in(fs, "/imgs/child.vhd");
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    EXPECT_EQ(opened->format, ImageFormat::DifferencingVhd);
    expect_reads_match(*opened->device, p.expected);
    // The relative locator was enough.
    EXPECT_EQ(fs.opened, (std::vector<std::string>{"/imgs/child.vhd", "/imgs/parent.vhd"}));
}

TEST(VhdReader, ParentShorterThanChildReadsZerosBeyondIt) {
    auto p = diff_pair();
    // The parent's virtual disk is now only 64 KiB, so child sectors not held in blocks 1 to 3
    // must read as zeros.
    p.parent.content.resize(kBlock);  // the parent holds only the first block
    MemoryFiles fs;
    fs.files["/imgs/parent.vhd"] = build_vhd(p.parent);
    fs.files["/imgs/child.vhd"] = build_vhd(p.child);
    auto opened = open_in(fs, "/imgs/child.vhd");
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    auto expected = p.expected;
    for (uint64_t s = kBlock / 512; s < kDiskBytes / 512; ++s)
        if (!child_holds(s)) std::fill_n(expected.begin() + s * 512, 512, 0);
    expect_reads_match(*opened->device, expected);
}

TEST(VhdReader, ParentIsFoundThroughEachKindOfLocator) {
    struct Case {
        const char* name;
        std::string child_path;
        std::string parent_name;
        std::vector<std::pair<std::string, std::string>> locators;
        std::string parent_path;
    };
    // In each case the parent is stored at the path the lookup should produce. An absolute Windows
    // path only helps through its file name beside the child, and a missing relative locator falls
    // back to the parent name.
    const Case cases[] = {
        {"relative locator into another folder", "/vm/diffs/child.vhd", "", {{"W2ru", "..\\base\\parent.vhd"}},
         "/vm/diffs/../base/parent.vhd"},
        {"absolute Windows path, file beside the child", "/vm/child.vhd", "",
         {{"W2ku", "D:\\Hyper-V\\parent.vhd"}}, "/vm/parent.vhd"},
        {"parent name only", "/vm/child.vhd", "parent.vhd", {}, "/vm/parent.vhd"},
        {"child given by a relative path", "child.vhd", "parent.vhd", {}, "parent.vhd"},
        {"relative locator missing, name found", "/vm/child.vhd", "parent.vhd", {{"W2ru", ".\\gone\\other.vhd"}},
         "/vm/parent.vhd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = diff_pair();
        p.child.parent_name = c.parent_name;
        p.child.locators = c.locators;
        MemoryFiles fs;
        fs.files[c.parent_path] = build_vhd(p.parent);
        fs.files[c.child_path] = build_vhd(p.child);
        auto opened = open_in(fs, c.child_path);
        ASSERT_TRUE(opened.ok()) << error_text(opened.error());
        std::vector<uint8_t> sector(512);
        // Sector 1 is not held by the child (1 % 3 != 0), so matching the parent's bytes shows
        // that the right parent was opened.
        ASSERT_TRUE(opened->device->read_exact(512, sector).ok());  // sector 1: from the parent
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), p.parent_content.begin() + 512));
    }
}

TEST(VhdReader, FixedVhdParentIsReadWithoutItsFooter) {
    auto p = diff_pair();
    // A fixed VHD: the content, then a footer of disk type 2 carrying the parent's id.
    auto fixed = p.parent_content;
    // Only the trailing 512-byte footer of a dynamic build is kept, which carries the parent's
    // unique id.
    auto footer = build_vhd(p.parent);
    footer.erase(footer.begin(), footer.end() - 512);
    put_be32(footer, 60, kVhdDiskTypeFixed);
    // A fixed disk has no sparse header, so its data offset is all ones.
    put_be64(footer, 16, ~uint64_t{0});
    // The checksum field at offset 64 is zeroed before the checksum is computed and written back.
    put_be32(footer, 64, 0);
    put_be32(footer, 64, vhd_checksum(footer, 64));
    fixed.insert(fixed.end(), footer.begin(), footer.end());
    MemoryFiles fs;
    fs.files["/imgs/parent.vhd"] = fixed;
    fs.files["/imgs/child.vhd"] = build_vhd(p.child);
    auto opened = open_in(fs, "/imgs/child.vhd");
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    expect_reads_match(*opened->device, p.expected);
}

TEST(VhdReader, ParentProblemsAreReported) {
    struct Case {
        const char* name;
        bool parent_present;
        Guid parent_id;
        std::string parent_name;
        std::string expected;
    };
    const Case cases[] = {
        {"missing parent", false, guid_of(0xAB), "base.vhd",
         "The differencing image \"/imgs/child.vhd\" needs its parent disk file base.vhd, which was not found"},
        {"a different disk under the parent's name", true, guid_of(0x99), "base.vhd",
         "The differencing image \"/imgs/child.vhd\" needs its parent disk file base.vhd, but /imgs/base.vhd is a "
         "different disk (its identifier does not match)"},
        {"child names itself", true, guid_of(0xAB), "child.vhd",
         "The differencing image \"/imgs/child.vhd\" names itself or one of its own children as its parent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = diff_pair();
        p.child.parent_name = c.parent_name;
        p.parent.unique_id = c.parent_id;
        MemoryFiles fs;
        // When the parent is absent, nothing is stored at /imgs/base.vhd.
        if (c.parent_present) fs.files["/imgs/base.vhd"] = build_vhd(p.parent);
        fs.files["/imgs/child.vhd"] = build_vhd(p.child);
        auto opened = open_in(fs, "/imgs/child.vhd");
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(error_text(opened.error()), c.expected);
    }
}

TEST(VhdReader, ChainDepthIsBounded) {
    // level0.vhd -> level1.vhd -> ... -> level{n-1}.vhd (a dynamic disk at the bottom).
    auto make_chain = [](size_t levels) {
        MemoryFiles fs;
        // Every level has the same content, so the expected reads equal it whichever level
        // supplies a sector.
        const auto content = tagged_content(kBlock, "chain");
        for (size_t i = 0; i < levels; ++i) {
            VhdBuild b;
            b.content = content;
            b.block_size = kBlock;
            b.unique_id = guid_of(static_cast<uint8_t>(i + 1));
            if (i + 1 < levels) {
                b.differencing = true;
                // `i` is captured by value; level i holds only sector i and takes everything else
                // from level i + 1.
                b.present = [i](uint64_t s) { return s == i; };  // each level holds one sector
                b.parent_unique_id = guid_of(static_cast<uint8_t>(i + 2));
                b.parent_name = "level" + std::to_string(i + 1) + ".vhd";
            }
            fs.files["/chain/level" + std::to_string(i) + ".vhd"] = build_vhd(b);
        }
        return fs;
    };
    {
        // 17 levels succeed, while 18 fail; the error names level16.vhd, the image whose parent
        // would go past the limit.
        auto fs = make_chain(kMaxParentDepth + 1);  // the top image and 16 parents
        auto opened = open_in(fs, "/chain/level0.vhd");
        ASSERT_TRUE(opened.ok()) << error_text(opened.error());
        expect_reads_match(*opened->device, tagged_content(kBlock, "chain"));
    }
    {
        auto fs = make_chain(kMaxParentDepth + 2);
        auto opened = open_in(fs, "/chain/level0.vhd");
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(error_text(opened.error()),
                  "The differencing image \"/chain/level16.vhd\" is more than 16 parent disks deep in its chain; the "
                  "chain may loop");
    }
}

TEST(VhdReader, LoopThroughTwoImagesIsRefused) {
    MemoryFiles fs;
    // a.vhd names b.vhd and b.vhd names a.vhd. The error is raised at b.vhd, whose named parent is
    // already in the chain being opened.
    for (const auto& [self, other] : {std::pair{"a.vhd", "b.vhd"}, std::pair{"b.vhd", "a.vhd"}}) {
        VhdBuild b;
        b.content = tagged_content(kBlock, self);
        b.block_size = kBlock;
        b.differencing = true;
        b.present = [](uint64_t s) { return s == 0; };
        b.parent_name = other;
        fs.files[std::string("/loop/") + self] = build_vhd(b);
    }
    auto opened = open_in(fs, "/loop/a.vhd");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(error_text(opened.error()),
              "The differencing image \"/loop/b.vhd\" names itself or one of its own children as its parent");
}

// Six levels of five look-alike images under a top image: every image names all five of the
// level below (or, in the second set, of the level above) as its parent, and only the last of each
// level carries the identity the level above records. Each true image holds one sector.
TEST(VhdReader, ParentAmongLookAlikesIsFoundWithOneLookAtEachFile) {
    // The true image of each level has index 4, the last, so a lookup that tries candidates in
    // order meets the four wrong ones first.
    constexpr int kLevels = 6, kPerLevel = 5, kTrue = kPerLevel - 1;
    auto name = [](int level, int k) {
        return level == 0 ? std::string("top.vhd") : fmt::format("d{}-{}.vhd", level, k);
    };
    // 1 + level × 5 + k gives each image its own identity; the largest is 35, well within one
    // byte.
    auto id = [](int level, int k) { return guid_of(static_cast<uint8_t>(1 + level * kPerLevel + k)); };
    const auto base = tagged_content(kBlock, "base");
    const auto wrong = tagged_content(kBlock, "wrong");
    auto expected = base;
    // The expected disk is the base content with sector `level` taken from level `level`, for
    // levels 0 to 5; level 6 is the bottom disk.
    for (int level = 0; level < kLevels; ++level)
        std::copy_n(tagged_content(kBlock, fmt::format("level {}", level)).begin() + level * 512, 512,
                    expected.begin() + level * 512);

    struct Case {
        const char* name;
        bool wrong_ones_point_up;
    };
    for (const Case c : {Case{"wrong images have chains of their own", false},
                         Case{"wrong images name the level above", true}}) {
        SCOPED_TRACE(c.name);
        MemoryFiles fs;
        // Level 0 is top.vhd alone and levels 1 to 6 hold five images each, 31 files in total.
        for (int level = 0; level <= kLevels; ++level) {
            for (int k = 0; k < (level == 0 ? 1 : kPerLevel); ++k) {
                const bool is_true = level == 0 || k == kTrue;
                VhdBuild b;
                b.block_size = kBlock;
                b.unique_id = id(level, k);
                // Wrong images point one level down, or in the second case one level up, so they
                // look like plausible parents in either direction.
                const int parent_level = !is_true && c.wrong_ones_point_up ? level - 1 : level + 1;
                // Only images whose parent level would be 7 become plain dynamic disks: the true
                // bottom image with the base content, and in the first case the wrong ones at
                // level 6.
                if (parent_level > kLevels) {
                    b.content = is_true ? base : wrong;
                } else {
                    b.content = is_true ? tagged_content(kBlock, fmt::format("level {}", level)) : wrong;
                    b.differencing = true;
                    // Wrong images hold sectors 0 to 7 of "wrong" content, so choosing any of them
                    // would change the bytes read.
                    b.present = [is_true, level](uint64_t s) { return is_true ? s == uint64_t(level) : s < 8; };
                    // Every image records the identity of the true image of its parent level, so
                    // an identity check is what tells the look-alikes apart.
                    b.parent_unique_id = id(parent_level, kTrue);
                    // Each image lists every file of its parent level as a relative locator, with
                    // the true one last (level 0 has only top.vhd).
                    for (int p = 0; p < (parent_level == 0 ? 1 : kPerLevel); ++p)
                        b.locators.emplace_back("W2ru", ".\\" + name(parent_level, p));
                }
                fs.files["/set/" + name(level, k)] = build_vhd(b);
            }
        }
        auto opened = open_in(fs, "/set/top.vhd");
        ASSERT_TRUE(opened.ok()) << error_text(opened.error());
        expect_reads_match(*opened->device, expected);
        // The number of opens may not exceed the number of files, so no file is read twice across
        // all the candidate searches.
        EXPECT_LE(fs.opened.size(), fs.files.size());
    }
}

TEST(VhdReader, ConcurrentReadersSeeTheSameBytes) {
    auto p = diff_pair();
    MemoryFiles fs;
    fs.files["/imgs/parent.vhd"] = build_vhd(p.parent);
    fs.files["/imgs/child.vhd"] = build_vhd(p.child);
    auto opened = open_in(fs, "/imgs/child.vhd");
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Each thread has a fixed seed, so a failure repeats with the same offsets.
            std::mt19937_64 rng(static_cast<uint64_t>(t) + 100);
            std::vector<uint8_t> buf;
            for (int i = 0; i < 200; ++i) {
                const uint64_t off = rng() % kDiskBytes;
                // Lengths run from 1 to 100000 and are clipped at the disk's end, so many reads
                // cross blocks and mix child and parent sectors.
                buf.resize(std::min<uint64_t>(rng() % 100000 + 1, kDiskBytes - off));
                if (!opened->device->read_exact(off, buf).ok() ||
                    !std::equal(buf.begin(), buf.end(), p.expected.begin() + static_cast<std::ptrdiff_t>(off)))
                    ++mismatches;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ParentCandidates, StoredPathsBecomeLinuxPaths) {
    struct Case {
        std::string child, recorded;
        bool relative;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/vm/c/child.vhd", "..\\base\\p.vhd", true, {"/vm/c/../base/p.vhd", "/vm/c/p.vhd"}},
        {"/vm/c/child.vhd", "C:\\vms\\p.vhd", false, {"/vm/c/p.vhd"}},
        {"/vm/c/child.vhd", "\\\\?\\C:\\vms\\p.vhd", false, {"/vm/c/p.vhd"}},
        {"/vm/c/child.vhd", "/mnt/p.vhd", false, {"/mnt/p.vhd", "/vm/c/p.vhd"}},
        {"/vm/c/child.vhd", "C:p.vhd", true, {"/vm/c/p.vhd"}},
        {"child.vhd", "p.vhd", true, {"p.vhd"}},
        {"/vm/child.vhd", ".\\p.vhd", true, {"/vm/p.vhd"}},
        {"/child.vhd", "p.vhd", true, {"/p.vhd"}},
        {"/vm/child.vhd", "", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child + " + " + c.recorded);
        std::vector<std::string> out;
        add_parent_candidates(out, c.child, c.recorded, c.relative);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
}  // namespace bcx
