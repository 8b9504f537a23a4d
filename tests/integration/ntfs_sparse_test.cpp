// An NTFS volume made by mkntfs and ntfs-3g (tests/fixtures/ntfs/make_ntfs_images.sh) whose removed
// \Sparse\sparse.dat is 4 MiB of three written extents and holes. Recovered, it equals its original,
// and its holes' zeros add no risk to the rating its row has.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "content/content_stats.h"
#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "tests/support/fixture.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

// The fixture's manifest is the reference for the sparse file's path, logical size and SHA-256, so
// the checks below depend on no constants of their own.
TEST(NtfsHoles, ASparseFileComesBackExactAndItsHolesAddNoRisk) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ntfs/ntfs-basic.manifest.json"));
    const auto entry = std::find_if(manifest["files"].begin(), manifest["files"].end(),
                                    [](const nlohmann::json& f) { return f["kind"] == "sparse"; });
    // Stops here if the manifest lists no file of kind "sparse"; dereferencing the end iterator
    // below would be undefined.
    ASSERT_NE(entry, manifest["files"].end());
    const std::string path = (*entry)["path"];
    auto report = testing::quick_scan_fixture("ntfs/ntfs-basic.img.gz", "NTFS");
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());
    // The scan row is matched to the manifest entry by path alone.
    const auto row = std::find_if(report->results.begin(), report->results.end(),
                                  [&](const RecoverableFile& f) { return f.path == path; });
    ASSERT_NE(row, report->results.end());
    // Makes sure the scanner really produced a sparse run, so the recovery below goes through the
    // hole path rather than three contiguous extents.
    ASSERT_TRUE(std::any_of(row->data_runs.begin(), row->data_runs.end(),
                            [](const DataRun& r) { return r.is_sparse(); }));

    testing::TempDir out;
    const std::vector<std::string> ids{row->id};
    // Only this row's id is requested, which is why exactly one recovered entry is expected.
    auto batch = recover_files(*report, ids, out.path());
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 1u);
    const RecoveredFile& got = batch->recovered[0];
    // Bytes written must equal the full logical size, so each hole has to be written out as zeros
    // to its length rather than skipped.
    EXPECT_EQ(got.bytes_written, (*entry)["size"].get<uint64_t>());
    const auto bytes = testing::read_file(got.output_path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(testing::sha256_hex(*bytes), (*entry)["sha256"].get<std::string>());
    // The sparse-run warning must be present while the mostly-zero warning stays absent: zeros
    // that come from holes are not counted against the content.
    EXPECT_NE(std::find(got.warnings.begin(), got.warnings.end(), kWarnSparseRun), got.warnings.end());
    EXPECT_EQ(std::find(got.warnings.begin(), got.warnings.end(), kWarnMostlyZero), got.warnings.end());
    // Recovery must leave the quality rating equal to the scan row's, so the holes lower nothing.
    EXPECT_EQ(got.quality, row->quality);
}

}  // namespace
}  // namespace bcx
