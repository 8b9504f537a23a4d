// Whole scans of images made by real tools, through the engine and its registered passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "disk/attached_images.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

struct NullProgress final : ProgressSink {
    void report(ProgressUpdate) override {}
};
struct LastReport final : ReportSink {
    std::shared_ptr<const PublishedReport> last;
    void publish(std::shared_ptr<const PublishedReport> r) override { last = std::move(r); }
};

VolumeInfo fixture_volume(const std::string& fixture, const std::string& fs_type) {
    auto bytes = testing::load_fixture(fixture);
    const uint64_t size = bytes.size();
    register_attached_image("fixture:" + fixture, std::make_shared<MemoryDevice>(std::move(bytes)));
    VolumeInfo v;
    v.id = "fixture:" + fixture;
    v.fs_type = fs_type;
    v.total_bytes = size;
    v.media_kind = StorageMediaKind::Ssd;
    v.is_read_only_scan_supported = true;
    return v;
}

TEST(ScanEngineFixtures, FatImagesListEveryDeletedFileOnce) {
    struct Case {
        std::string image, manifest, fs;
    };
    const Case cases[] = {{"fat/fat12.img.gz", "fat/fat12.json", "FAT12"},
                          {"fat/fat16.img.gz", "fat/fat16.json", "FAT16"},
                          {"fat/fat32.img.gz", "fat/fat32.json", "FAT32"},
                          {"fat/exfat.img.gz", "fat/exfat.json", "exFAT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const auto manifest = nlohmann::json::parse(testing::load_fixture_text(c.manifest));
        NullProgress progress;
        LastReport reports;
        auto r = scan_volume(fixture_volume(c.image, c.fs), ScanOptions{true, false, true}, new_stop_flag(), progress,
                             reports);
        ASSERT_TRUE(r.ok()) << core_error_display(r.error());
        std::multiset<std::string> paths;
        for (const auto& f : r->results) paths.insert(f.path);
        for (const auto& e : manifest["entries"]) {
            if (e.value("kind", "") != "file") continue;
            const std::string path = e["path"];
            EXPECT_EQ(paths.count(path), 1u) << path;
        }
        // The last partial report and the final one hold the same rows.
        ASSERT_TRUE(reports.last);
        EXPECT_EQ(reports.last->report().results.size(), r->results.size());
    }
}

}  // namespace
}  // namespace bcx
