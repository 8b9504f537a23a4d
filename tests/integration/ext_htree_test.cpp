// Indexed ext4 folders grown through a kernel mount, a few files removed (tests/fixtures/ext/
// make_ext_images.sh): leaf splits leave old copies of live names behind in the folders' blocks
// (make_htree_folders: a few hundred and a few thousand files), and write longer names over the
// first bytes of older entries, in the blocks and in the journal's copies of them
// (make_mixed_names: 6,000 names of 7 to 46 characters). A quick and a full scan list exactly the
// removed files as removed, each once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

class ExtIndexedFolders : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtIndexedFolders, QuickAndFullScansListExactlyTheRemovedFiles) {
    const std::string image = GetParam();
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/" + image + ".json"));
    std::map<std::string, uint64_t> removed;  // path -> inode
    for (const auto& e : manifest["entries"]) removed.emplace(e["path"].get<std::string>(), e["inode"].get<uint64_t>());
    ASSERT_GT(removed.size(), 5u);

    VolumeInfo volume;
    volume.id = testing::fixture_to_temp_file("ext/" + image + ".img.gz");
    volume.fs_type = "ext4";
    volume.is_read_only_scan_supported = true;
    ScanOptions full{true, true, true};
    full.full_usn_scan = true;
    for (const ScanOptions& options : {ScanOptions{true, false, false}, full}) {
        SCOPED_TRACE(options.signature_scan ? "full" : "quick");
        testing::NullProgress progress;
        testing::NullReports reports;
        auto report = scan_volume(volume, options, new_stop_flag(), progress, reports);
        ASSERT_TRUE(report.ok()) << core_error_display(report.error());
        std::map<std::string, uint64_t> listed;
        for (const auto& r : report->results) {
            if (r.state != FileState::Deleted || r.source != DiscoverySource::ExtDirectory) continue;
            EXPECT_TRUE(listed.emplace(r.path, r.record_number.value_or(0)).second) << r.path << " listed twice";
        }
        EXPECT_EQ(listed, removed);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ExtIndexedFolders, ::testing::Values("ext4_htree", "ext4_mixed_names"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bcx
