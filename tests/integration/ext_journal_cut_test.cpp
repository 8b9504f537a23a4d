// A kernel-filled ext4 whose journal lies mid-volume, 12 of its 24 files removed: the kernel cleared
// their maps, so only the journal's copies of their inodes name their blocks
// (tests/fixtures/ext/make_journal_cut.sh). Whole, the scan lists the 12 and gives them back exact;
// cut short before the journal, it still ends, lists none of them and says why: once that the
// journal lies past the volume's end, once that the file system counts more than the image holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ext/journal_copies.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "records/scan_warnings.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

const nlohmann::json& manifest() {
    static const nlohmann::json m = nlohmann::json::parse(testing::load_fixture_text("ext/ext4_journal_cut.json"));
    return m;
}

ScanReport scan_image(const std::string& gz_name, bool full) {
    const std::string path = testing::fixture_to_temp_file("ext/" + gz_name);
    return testing::scan_volume_at(path, "ext4", 0, std::filesystem::file_size(path), full);
}

const RecoverableFile* row_at(const ScanReport& report, const std::string& path) {
    for (const RecoverableFile& r : report.results)
        if (r.path == path && r.source == DiscoverySource::ExtDirectory) return &r;
    return nullptr;
}

// The warnings that speak of the journal, whichever way it was out of reach.
std::vector<std::string> journal_warnings(const ScanReport& report) {
    std::vector<std::string> out;
    for (const std::string& w : report.warnings)
        if (w.find("ext journal") != std::string::npos) out.push_back(w);
    return out;
}

std::vector<std::string> larger_fs_warnings(const ScanReport& report) {
    std::vector<std::string> out;
    for (const std::string& w : report.warnings)
        if (w.find("file system counts") != std::string::npos) out.push_back(w);
    return out;
}

TEST(ExtJournalCut, TheWholeVolumeListsEveryRemovedFileAndGivesThemBack) {
    const ScanReport report = scan_image(manifest()["image"], false);
    EXPECT_EQ(report.warnings, std::vector<std::string>{});
    std::vector<std::string> ids;
    for (const auto& removed : manifest()["removed"]) {
        const std::string path = removed["path"];
        SCOPED_TRACE(path);
        const RecoverableFile* row = row_at(report, path);
        ASSERT_NE(row, nullptr);
        const uint64_t size = removed["size"];
        EXPECT_EQ(row->state, FileState::Deleted);
        EXPECT_EQ(row->size, size);
        EXPECT_EQ(row->id, "ext-journal-" + std::to_string(removed["inode"].get<uint64_t>()) + "-" + std::to_string(size));
        ids.push_back(row->id);
    }
    for (const auto& kept : manifest()["kept"]) EXPECT_EQ(row_at(report, kept["path"]), nullptr) << kept["path"];

    testing::TempDir out;
    auto batch = recover_files(report, ids, out / "out");
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_TRUE(batch->failed.empty());
    ASSERT_EQ(batch->recovered.size(), manifest()["removed"].size());
    for (const auto& removed : manifest()["removed"]) {
        const std::string path = removed["path"];
        SCOPED_TRACE(path);
        const auto got = std::find_if(batch->recovered.begin(), batch->recovered.end(),
                                      [&](const RecoveredFile& f) { return f.source_path == path; });
        ASSERT_NE(got, batch->recovered.end());
        const auto bytes = testing::read_file(got->output_path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), removed["size"].get<uint64_t>());
        EXPECT_EQ(testing::sha256_hex(*bytes), removed["sha256"].get<std::string>());
    }
}

TEST(ExtJournalCut, CutBeforeTheJournalTheScanSaysOnceThatItWasOutOfReach) {
    const uint64_t fs_bytes = manifest()["fs_bytes"];
    const uint64_t cut_bytes = manifest()["cut_bytes"];
    // The cut lies before the journal, after every file's blocks.
    ASSERT_LT(cut_bytes, manifest()["journal_first_block"].get<uint64_t>() * manifest()["block_size"].get<uint64_t>());
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        const ScanReport report = scan_image(manifest()["cut_image"], full);
        EXPECT_EQ(journal_warnings(report), std::vector<std::string>{std::string(kExtJournalPastEndWarning)});
        const std::vector<std::string> larger = larger_fs_warnings(report);
        EXPECT_EQ(larger, std::vector<std::string>{file_system_past_source_warning_text("ext4", fs_bytes, cut_bytes)});
        ASSERT_EQ(larger.size(), 1u);
        EXPECT_TRUE(larger[0].ends_with("the volume is taken to end there, and data past it cannot be read"))
            << larger[0];
        for (const auto& removed : manifest()["removed"])
            EXPECT_EQ(row_at(report, removed["path"]), nullptr) << removed["path"];
    }
}

}  // namespace
}  // namespace bcx
