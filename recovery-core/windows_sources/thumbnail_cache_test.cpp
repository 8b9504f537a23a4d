/*
 * Builds synthetic thumbnail cache files with CacheBuilder and places them at the Explorer path of
 * a MountTree. The tests check which records become rows and the fields of those rows. They also
 * check the row cap, letter-case lookup and the refusal of oversized or off-volume data.
 */
#include "windows_sources/system_copies.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "windows_sources/fnv1a.h"
#include "windows_sources/test_tree.h"

namespace bcx {
namespace {

constexpr const char* kExplorer = "Users/bob/AppData/Local/Microsoft/Windows/Explorer/";

// A cache file made of records: "CMMM", the record size, then the body.
class CacheBuilder {
public:
    // A record of `size` bytes whose body holds `picture` at record offset `at` (the rest filler).
    size_t record(uint32_t size, size_t at, const std::vector<uint8_t>& picture) {
        // Writes the marker and little-endian size, then fills up to max(size, 8) bytes with 0x11.
        // The picture is copied at `at` and cut off at the record's end.
        const size_t start = m_bytes.size();
        m_bytes.insert(m_bytes.end(), {'C', 'M', 'M', 'M'});
        for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(size >> (8 * i)));
        m_bytes.resize(start + std::max<size_t>(size, 8), 0x11);
        for (size_t i = 0; i < picture.size() && start + at + i < m_bytes.size(); ++i) m_bytes[start + at + i] = picture[i];
        return start;
    }
    // Filler uses 0x22, which differs from record filler. filler(0) adds nothing.
    void filler(size_t n) { m_bytes.resize(m_bytes.size() + n, 0x22); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0};
const std::vector<uint8_t> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Only the low 16 bits of `declared` are stored, and the two zero bytes complete the le32 field.
std::vector<uint8_t> bmp(uint32_t declared) {
    return {'B', 'M', static_cast<uint8_t>(declared), static_cast<uint8_t>(declared >> 8), 0, 0};
}

VolumeInfo volume_at(const testing::MountTree& tree) {
    VolumeInfo v;
    v.mount_point = tree.root();
    return v;
}

// Traces six records. The 20-byte record fails the 24-byte minimum. The 3000-byte record gives row
// 1. The 2000-byte record leaves 1992 bytes and gives nothing. bmp(64) fails the 65 floor. bmp(65)
// at 100 and the PNG give rows 2 and 3. thumbcache.db is not a cache name, so the count stays 3.
TEST(ThumbnailCache, RecordsGiveTheirFirstPictureOfAtLeast2048Bytes) {
    testing::MountTree tree;
    CacheBuilder cache;
    cache.record(20, 8, kJpeg);                   // too small to trust: skipped, search goes on at +4
    const size_t jpeg = cache.record(3000, 8, kJpeg);  // 2,992 bytes from the picture to the end
    cache.record(2000, 8, kJpeg);                 // only 1,992 bytes: no result
    cache.record(4000, 100, bmp(64));             // not a bitmap: declared size below 65
    const size_t bitmap = cache.record(4000, 100, bmp(65));
    const size_t png_first = cache.record(5000, 16, kPng);
    cache.filler(0);
    const std::string path = tree.write(std::string(kExplorer) + "thumbcache_256.db", cache.bytes());
    tree.write(std::string(kExplorer) + "thumbcache.db", cache.bytes());  // not a cache file name

    const auto rows = scan_thumbnail_cache(volume_at(tree));
    ASSERT_EQ(rows.size(), 3u);
    const RecoverableFile& r = rows[0];
    EXPECT_EQ(r.id, "thumb-" + std::to_string(fnv1a_path_hash(path)) + "-" + std::to_string(jpeg));
    EXPECT_EQ(r.name, "thumbnail_0001.jpg");
    EXPECT_EQ(r.path, path + "#" + std::to_string(jpeg));
    EXPECT_EQ(r.size, 2992u);
    ASSERT_TRUE(r.resident_data.has_value());
    EXPECT_EQ(r.resident_data->size(), 2992u);
    EXPECT_EQ(std::vector<uint8_t>(r.resident_data->begin(), r.resident_data->begin() + 4), kJpeg);
    EXPECT_EQ(r.content_kind, ContentKind::Image);
    EXPECT_EQ(r.state, FileState::Unknown);
    EXPECT_EQ(r.quality, RecoveryQuality::Partial);
    EXPECT_EQ(r.source, DiscoverySource::AppArtifact);
    EXPECT_EQ(r.notes, std::vector<std::string>{"Extracted from the Explorer thumbnail cache; a preview version may "
                                                "survive even if the original image was overwritten"});
    EXPECT_EQ(rows[1].name, "thumbnail_0002.bmp");
    EXPECT_EQ(rows[1].path, path + "#" + std::to_string(bitmap));
    EXPECT_EQ(rows[2].name, "thumbnail_0003.png");
    EXPECT_EQ(rows[2].path, path + "#" + std::to_string(png_first));
}

// Every path step and the file name use other letter cases, and the idx file is still read.
TEST(ThumbnailCache, IndexFilesAreReadAndOddLetterCaseIsFound) {
    testing::MountTree tree;
    CacheBuilder cache;
    cache.record(3000, 8, kJpeg);
    tree.write("USERS/bob/appdata/LOCAL/microsoft/WINDOWS/explorer/THUMBCACHE_IDX.DB", cache.bytes());
    EXPECT_EQ(scan_thumbnail_cache(volume_at(tree)).size(), 1u);
}

// The file holds a 3000-byte record. Then, at 8192, a header claims 65 MiB, and ftruncate extends
// the file so the record fits. 65 MiB exceeds the 64 MiB limit, so only the first record gives a
// row.
TEST(ThumbnailCache, AForgedHugeRecordIsNotTrusted) {
    testing::MountTree tree;
    CacheBuilder cache;
    cache.record(3000, 8, kJpeg);
    const std::string path = tree.write(std::string(kExplorer) + "thumbcache_1024.db", cache.bytes());
    // A record claiming 65 MiB that the (sparse) file does hold: not read into a row.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint64_t at = 8192;
    const uint32_t size = 65u << 20;
    uint8_t header[16] = {'C', 'M', 'M', 'M', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24),
                          0xFF, 0xD8, 0xFF, 0xE0};
    ASSERT_EQ(pwrite(fd, header, sizeof header, at), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(ftruncate(fd, at + size), 0);
    ::close(fd);
    const auto rows = scan_thumbnail_cache(volume_at(tree));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, 2992u);
}

// Each 2100-byte record leaves 2092 picture bytes, which is at least 2048, so 300 candidates are
// cut to 256.
TEST(ThumbnailCache, StopsAt256Results) {
    testing::MountTree tree;
    CacheBuilder cache;
    for (int i = 0; i < 300; ++i) cache.record(2100, 8, kJpeg);
    tree.write(std::string(kExplorer) + "thumbcache_96.db", cache.bytes());
    EXPECT_EQ(scan_thumbnail_cache(volume_at(tree)).size(), kMaxThumbnailResults);
}

// The link's target resolves outside the mount, so inside() rejects it.
TEST(ThumbnailCache, CacheFilesOffTheVolumeAreNotRead) {
    testing::MountTree tree, outside;
    CacheBuilder cache;
    cache.record(3000, 8, kJpeg);
    const std::string foreign = outside.write("thumbcache_256.db", cache.bytes());
    tree.link(std::string(kExplorer) + "thumbcache_256.db", foreign);
    EXPECT_TRUE(scan_thumbnail_cache(volume_at(tree)).empty());
}

}  // namespace
}  // namespace bcx
