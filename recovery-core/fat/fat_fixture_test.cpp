// The FAT and exFAT passes on images made by the real tools (tests/fixtures/fat/make_fat_images.sh):
// every deleted file of each manifest is listed with its name, path, size and start cluster, and the
// bytes its run addresses hash to the manifest's SHA-256 when its clusters were not reused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "fat/exfat_walk.h"
#include "fat/fat_results.h"
#include "fat/fat_walk.h"
#include "fat/free_space.h"
#include "records/size_bounds.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

// Hashes the whole buffer in one EVP_Digest call and writes each byte as two lowercase hex digits,
// high nibble first.
std::string sha256_hex(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// `name` is the base name of both the .img.gz image and the .json manifest. `exfat` selects which
// pass runs.
struct Image {
    const char* name;
    bool exfat;
};

class FatFixture : public ::testing::TestWithParam<Image> {
protected:
    // Loads the gzip image into a memory device, labels it with the matching file system type and
    // parses the manifest.
    void SetUp() override {
        const Image& image = GetParam();
        VolumeInfo v;
        v.id = std::string(image.name) + ".img";
        v.fs_type = image.exfat ? "exFAT" : "FAT";
        source = make_scan_source(
            v, std::make_shared<MemoryDevice>(testing::load_fixture("fat/" + std::string(image.name) + ".img.gz")));
        manifest = nlohmann::json::parse(testing::load_fixture_text("fat/" + std::string(image.name) + ".json"));
    }

    Result<FatPassOutput, CoreError> scan() const {
        return GetParam().exfat ? scan_exfat_volume(source, std::nullopt) : scan_fat_volume(source, std::nullopt);
    }

    ScanSource source;
    nlohmann::json manifest;
};

TEST_P(FatFixture, ListsEveryDeletedFileOfTheManifest) {
    const bool exfat = GetParam().exfat;
    const std::string prefix = exfat ? "exfat" : "fat";
    auto out = scan();
    ASSERT_TRUE(out.ok()) << core_error_display(out.error());
    EXPECT_TRUE(out->warnings.empty());
    // Equal counts rule out extra rows. Each entry is then matched by its path, and the last row
    // with that path wins.
    EXPECT_EQ(out->rows.size(), manifest["entries"].size());

    for (const auto& entry : manifest["entries"]) {
        const std::string path = entry["path"];
        SCOPED_TRACE(path);
        const std::string kind = entry["kind"];
        const uint64_t size = entry["size"];
        const uint64_t start = entry["start_cluster"];
        const bool contiguous = entry["contiguous"];
        const RecoverableFile* row = nullptr;
        for (const auto& r : out->rows)
            if (r.path == path) row = &r;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, entry["name"].get<std::string>());
        EXPECT_EQ(row->size, size);
        EXPECT_EQ(row->state, FileState::Deleted);
        EXPECT_EQ(row->record_number, start);
        // Directory rows are checked only for id, source and quality, and have no data runs.
        if (kind == "directory") {
            EXPECT_EQ(row->id, prefix + "-dir-" + std::to_string(start));
            EXPECT_EQ(row->source, exfat ? DiscoverySource::ExFatDirectory : DiscoverySource::FatDirectory);
            EXPECT_EQ(row->quality, RecoveryQuality::Unsupported);
            continue;
        }
        // A bin file with start cluster 5 and size 1200 would give "exfat-recycle-5-1200".
        const std::string id_prefix = kind == "recycle" ? prefix + "-recycle-" : prefix + "-";
        EXPECT_EQ(row->id, id_prefix + std::to_string(start) + "-" + std::to_string(size));
        EXPECT_EQ(row->source, kind == "recycle"  ? DiscoverySource::RecycleBin
                               : exfat            ? DiscoverySource::ExFatDirectory
                                                  : DiscoverySource::FatDirectory);
        // Only contiguous exFAT files reach Excellent, and every FAT row is Partial.
        EXPECT_EQ(row->quality, exfat && contiguous ? RecoveryQuality::Excellent : RecoveryQuality::Partial);
        ASSERT_EQ(row->data_runs.size(), 1u);
        const DataRun& run = row->data_runs[0];
        EXPECT_EQ(run.lcn, start);
        EXPECT_EQ(run.byte_len, size);
        ASSERT_TRUE(run.byte_offset.has_value());

        // Reads exactly the run's bytes. An intact file must match its hash, and a reused or
        // fragmented file must not.
        std::vector<uint8_t> data(static_cast<size_t>(run.byte_len));
        ASSERT_TRUE(read_at(source, *run.byte_offset, data).ok());
        if (entry["intact"].get<bool>())
            EXPECT_EQ(sha256_hex(data), entry["sha256"].get<std::string>());
        else
            EXPECT_NE(sha256_hex(data), entry["sha256"].get<std::string>());  // reused or fragmented
    }
}

// Checks the allocation bitmap that each pass reads against the manifest's intact and recycle
// entries.
TEST_P(FatFixture, FreeSpaceMapAgreesWithTheManifest) {
    const bool exfat = GetParam().exfat;
    const uint64_t all = std::numeric_limits<uint64_t>::max();
    auto bitmap = exfat ? read_exfat_allocation_bitmap(source, all) : read_fat_free_cluster_bitmap(source, all);
    ASSERT_TRUE(bitmap.ok());
    // An empty optional fails here before it is dereferenced.
    ASSERT_TRUE(bitmap->has_value());
    const AllocationBitmap& map = **bitmap;
    for (const auto& entry : manifest["entries"]) {
        const std::string kind = entry["kind"];
        if (kind == "directory") continue;
        SCOPED_TRACE(entry["path"].get<std::string>());
        const uint64_t start = entry["start_cluster"];
        // Deleted files whose clusters were not reused are free; Recycle Bin files are live.
        if (kind == "recycle")
            EXPECT_TRUE(map.is_allocated(start - 2));
        else if (entry["intact"].get<bool>())
            EXPECT_FALSE(map.is_allocated(start - 2));
    }
}

// Assembles `width` bytes at `at` as a little-endian value.
uint64_t le_at(const std::vector<uint8_t>& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

void put_le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The not-in-use stream extension entry of a deleted file, found by its first cluster and size.
size_t deleted_stream_entry(const std::vector<uint8_t>& image, uint32_t first_cluster, uint64_t size) {
    // Scans the whole image in 32-byte steps for a stream extension type with the in-use bit
    // clear. It matches on the first cluster at +20 and the size at +24, and returns image.size()
    // when nothing matches.
    for (size_t at = 0; at + 32 <= image.size(); at += 32)
        if (image[at] == 0x40 && le_at(image, at + 20, 4) == first_cluster && le_at(image, at + 24, 8) == size)
            return at;
    return image.size();
}

// Damaged copies of the exFAT image: a size field of a deleted file's stream extension changed as a
// flipped bit or a bad write would change it. A size the volume cannot hold from the file's first
// cluster is never Excellent; the row shows ValidDataLength when that fits, else what fits.
TEST(ExFatDamagedSizes, ASizeNoVolumeCouldHoldIsNeverExcellent) {
    const std::vector<uint8_t> image = testing::load_fixture("fat/exfat.img.gz");
    const nlohmann::json manifest = nlohmann::json::parse(testing::load_fixture_text("fat/exfat.json"));
    const nlohmann::json& docx = manifest["entries"][0];
    ASSERT_EQ(docx["name"], "Quarterly report.docx");
    const uint32_t start = docx["start_cluster"];
    const uint64_t size = docx["size"];
    const size_t entry = deleted_stream_entry(image, start, size);
    // Fails the test when no matching stream entry is found.
    ASSERT_LT(entry, image.size());
    ASSERT_EQ(le_at(image, entry + 8, 8), size);  // ValidDataLength
    ASSERT_EQ(image[entry + 1] & 0x02, 0x02);     // NoFatChain

    VolumeInfo v;
    v.id = "exfat.img";
    v.fs_type = "exFAT";
    auto geometry = parse_exfat_boot_sector(make_scan_source(v, std::make_shared<MemoryDevice>(image)));
    ASSERT_TRUE(geometry.ok());
    // The bytes from the start cluster through the last cluster. With start 10, last cluster 100
    // and 4096-byte clusters, that is 91 * 4096.
    const uint64_t room = (geometry->last_cluster() + 1 - start) * geometry->cluster_size;

    struct Case {
        const char* name;
        uint64_t valid_length;
        uint64_t data_length;
        uint64_t shown;
        bool trusted;
    };
    // Each size is the larger of the two lengths. When that larger size does not fit in the room,
    // the row shows the valid length if it fits, else the room, and the row becomes Partial. "both
    // lengths flipped" therefore shows the room, while "room + 1" falls back to the valid length.
    const Case cases[] = {
        {"intact", size, size, size, true},
        {"DataLength bit 57 flipped", size, size | (uint64_t{1} << 57), size, false},
        {"both lengths bit 57 flipped", size | (uint64_t{1} << 57), size | (uint64_t{1} << 57), room, false},
        {"DataLength of 2^64-1", size, UINT64_MAX, size, false},
        {"the whole rest of the heap", size, room, room, true},
        {"one byte more than the heap", size, room + 1, size, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy of the image, so earlier cases leave no trace.
        std::vector<uint8_t> damaged = image;
        put_le64(damaged, entry + 8, c.valid_length);
        put_le64(damaged, entry + 24, c.data_length);
        const ScanSource source = make_scan_source(v, std::make_shared<MemoryDevice>(damaged));
        auto out = scan_exfat_volume(source, std::nullopt);
        ASSERT_TRUE(out.ok());
        const RecoverableFile* row = nullptr;
        for (const auto& r : out->rows)
            if (r.path == docx["path"].get<std::string>()) row = &r;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->size, c.shown);
        EXPECT_EQ(row->id, "exfat-" + std::to_string(start) + "-" + std::to_string(c.shown));
        ASSERT_EQ(row->data_runs.size(), 1u);
        EXPECT_EQ(row->data_runs[0].byte_len, c.shown);
        if (c.trusted) {
            EXPECT_EQ(row->quality, RecoveryQuality::Excellent);
            EXPECT_EQ(row->notes, std::vector<std::string>{std::string(kExFatContiguousFileNote)});
        } else {
            EXPECT_EQ(row->quality, RecoveryQuality::Partial);
            EXPECT_EQ(row->notes, (std::vector<std::string>{std::string(kExFatContiguousFileNote),
                                                             impossible_size_note(std::max(c.valid_length, c.data_length), c.shown)}));
        }
        // What the row shows is what lies there: the real file when ValidDataLength survived.
        if (c.shown == size) {
            std::vector<uint8_t> data(size);
            ASSERT_TRUE(read_at(source, *row->data_runs[0].byte_offset, data).ok());
            EXPECT_EQ(sha256_hex(data), docx["sha256"].get<std::string>());
        }
    }
}

// Runs the fixture tests on four images, and names each instance after its image.
INSTANTIATE_TEST_SUITE_P(Images, FatFixture,
                         ::testing::Values(Image{"fat12", false}, Image{"fat16", false}, Image{"fat32", false},
                                           Image{"exfat", true}),
                         [](const ::testing::TestParamInfo<Image>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bcx
