// Indexed ext4 folders of a few hundred and a few thousand files grown through a kernel mount, a
// few files removed (tests/fixtures/ext/make_ext_images.sh, make_htree_folders): leaf splits leave
// old copies of live names behind in the folders' blocks. A quick and a full scan list exactly the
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

TEST(ExtIndexedFolders, QuickAndFullScansListExactlyTheRemovedFiles) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_htree.json"));
    std::map<std::string, uint64_t> removed;  // path -> inode
    for (const auto& e : manifest["entries"]) removed.emplace(e["path"].get<std::string>(), e["inode"].get<uint64_t>());
    ASSERT_GT(removed.size(), 5u);

    VolumeInfo volume;
    volume.id = testing::fixture_to_temp_file("ext/ext4_htree.img.gz");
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

}  // namespace
}  // namespace bcx
