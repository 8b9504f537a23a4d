/*
 * Tests the display names, the sniffer over in-memory byte vectors, the error for a path that does
 * not exist, and the image_util helpers: names taken from paths, CRC32C, GUID text and UTF-16
 * decoding. The sniffer cases cover each size limit and signature position.
 */
#include "images/image_format.h"

#include <gtest/gtest.h>

#include "images/image_file.h"
#include "images/image_util.h"
#include "images/test_images.h"

namespace bcx {
namespace {

using testing::put_be32;

// Builds a zeroed file of `size` bytes with the cookie at size - 512 and the disk type big-endian
// at footer offset 60; size must be at least 512.
std::vector<uint8_t> with_footer(size_t size, uint32_t disk_type) {
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data() + size - 512, "conectix", 8);
    put_be32(b, size - 512 + 60, disk_type);
    return b;
}

TEST(ImageFormat, DisplayNames) {
    EXPECT_EQ(image_format_display_name(ImageFormat::RawImage), "Disk image");
    EXPECT_EQ(image_format_display_name(ImageFormat::FixedVhd), "Fixed-size VHD");
    EXPECT_EQ(image_format_display_name(ImageFormat::DynamicVhd), "Dynamic VHD");
    EXPECT_EQ(image_format_display_name(ImageFormat::DifferencingVhd), "Differencing VHD");
    EXPECT_EQ(image_format_display_name(ImageFormat::Vhdx), "VHDX");
}

TEST(ImageFormat, SniffsBySignature) {
    std::vector<uint8_t> vhdx100(100, 0);
    std::memcpy(vhdx100.data(), "vhdxfile", 8);
    std::vector<uint8_t> vhdx7(7, 0);
    std::memcpy(vhdx7.data(), "vhdxfi", 6);
    std::vector<uint8_t> cookie_at_start(4096, 0);  // a footer copy alone does not make a VHD
    std::memcpy(cookie_at_start.data(), "conectix", 8);
    // One byte short of a footer, so the cookie at 0 is never looked for.
    std::vector<uint8_t> short_conectix(511, 0);
    std::memcpy(short_conectix.data(), "conectix", 8);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ImageFormat format;
        std::optional<uint64_t> data_size;
    };
    // Each expected data size is the file size less 512: 4096 gives 3584, 1536 gives 1024, and a
    // file that is only a footer gives 0.
    const Case cases[] = {
        {"empty file", {}, ImageFormat::RawImage, std::nullopt},
        {"7 bytes", vhdx7, ImageFormat::RawImage, std::nullopt},
        {"100-byte vhdxfile", vhdx100, ImageFormat::Vhdx, std::nullopt},
        {"511 bytes", short_conectix, ImageFormat::RawImage, std::nullopt},
        {"footer copy at 0 only", cookie_at_start, ImageFormat::RawImage, std::nullopt},
        {"disk type 2", with_footer(4096, 2), ImageFormat::FixedVhd, 3584},
        {"disk type 3", with_footer(4096, 3), ImageFormat::DynamicVhd, 3584},
        {"disk type 4", with_footer(1536, 4), ImageFormat::DifferencingVhd, 1024},
        {"unknown disk type", with_footer(512, 77), ImageFormat::FixedVhd, 0},
    };
    // SCOPED_TRACE names the failing case; an ASSERT failure ends the whole test, not only that
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice dev(c.bytes);
        auto sniffed = sniff_image_device(dev);
        ASSERT_TRUE(sniffed.ok());
        EXPECT_EQ(sniffed->format, c.format);
        // The size is reported for raw files too, 0 for the empty one.
        EXPECT_EQ(sniffed->file_size, c.bytes.size());
        EXPECT_EQ(sniffed->vhd_data_size, c.data_size);
    }
}

TEST(ImageFormat, MissingFileIsIoError) {
    auto sniffed = sniff_image_format("/nonexistent-bcx/disk.img");
    ASSERT_FALSE(sniffed.ok());
    // The message comes from the opener's errno for a missing file, worded by core_error_display.
    EXPECT_EQ(core_error_display(sniffed.error()), "I/O error: No such file or directory (os error 2)");
}

TEST(ImageName, LastComponentOrWholePath) {
    struct Case {
        std::string path, name;
    };
    // A trailing slash yields the last non-empty component, the root and ".." stay whole, and an
    // invalid UTF-8 byte turns into U+FFFD.
    const Case cases[] = {
        {"/srv/images/disk.img", "disk.img"},
        {"disk.vhd", "disk.vhd"},
        {"/srv/images/", "images"},
        {"/", "/"},
        {"..", ".."},
        {"/srv/bad\xff.img", "bad\xEF\xBF\xBD.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(image_name_from_path(c.path), c.name);
    }
}

TEST(ImageUtil, Crc32cKnownValues) {
    const std::string digits = "123456789";
    // Checks the value for the nine ASCII digits and for 32 zero bytes.
    EXPECT_EQ(crc32c(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xE3069283u);
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
}

TEST(ImageUtil, GuidTextRoundTrip) {
    const Guid g = guid_constant("2DC27766-F623-4200-9D64-115E9BFD4A08");
    EXPECT_EQ(g[0], 0x66);  // first group stored little-endian
    EXPECT_EQ(g[8], 0x9D);  // fourth group as written
    // Output is upper-case and braced, while parsing takes lower case; a missing digit or a wrong
    // separator gives nullopt.
    EXPECT_EQ(guid_to_string(g), "{2DC27766-F623-4200-9D64-115E9BFD4A08}");
    EXPECT_EQ(guid_from_string("{2dc27766-f623-4200-9d64-115e9bfd4a08}"), g);
    EXPECT_FALSE(guid_from_string("2DC27766-F623-4200-9D64-115E9BFD4A0").has_value());
    EXPECT_FALSE(guid_from_string("2DC27766+F623-4200-9D64-115E9BFD4A08").has_value());
}

TEST(ImageUtil, Utf16Names) {
    const std::vector<uint8_t> le = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 'b', 0, 0, 0, 'z', 0};  // a, U+1F600, b, NUL
    // Decoding stops at the NUL, so the trailing 'z' never appears.
    EXPECT_EQ(utf16_to_utf8(le, false), "a\xF0\x9F\x98\x80" "b");
    const std::vector<uint8_t> lone = {0x00, 0xD8, 'x', 0};  // unpaired high surrogate
    // The lone surrogate becomes U+FFFD and decoding goes on with 'x'.
    EXPECT_EQ(utf16_to_utf8(lone, false), "\xEF\xBF\xBDx");
    const std::vector<uint8_t> be = {0, 'p', 0, '.', 0, 'v'};
    // With the flag set, each pair is read high byte first.
    EXPECT_EQ(utf16_to_utf8(be, true), "p.v");
}

}  // namespace
}  // namespace bcx
