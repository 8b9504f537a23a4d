// ext volumes made through a kernel mount (tests/fixtures/ext/make_ext_images.sh) whose removed
// files had holes: a file of three pieces far apart, and one preallocated over an older file's
// blocks with only its head written. Recovered, each equals its original: every piece at its place,
// every hole and unwritten block zeros, the output as long as the file and sparse where it was, and
// rated as the row was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "recover/data_reader.h"
#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

class ExtHoles : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtHoles, EachRemovedFileComesBackAsItWas) {
    const std::string name = GetParam();
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/" + name + ".json"));
    auto report = testing::quick_scan_fixture("ext/" + name + ".img.gz", "ext4");
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());

    std::map<std::string, std::string> id_of;
    for (const auto& r : report->results) id_of[r.path] = r.id;
    std::vector<std::string> ids;
    for (const auto& e : manifest["entries"])
        if (e["intact"].get<bool>()) ids.push_back(id_of[e["path"].get<std::string>()]);
    ASSERT_FALSE(ids.empty());

    testing::TempDir out;
    auto batch = recover_files(*report, ids, out.path());
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    EXPECT_TRUE(batch->failed.empty());
    for (const auto& e : manifest["entries"]) {
        if (!e["intact"].get<bool>()) continue;
        const std::string path = e["path"];
        SCOPED_TRACE(path);
        const auto got = std::find_if(batch->recovered.begin(), batch->recovered.end(),
                                      [&](const RecoveredFile& f) { return f.source_path == path; });
        ASSERT_NE(got, batch->recovered.end());
        const uint64_t size = e["size"];
        EXPECT_EQ(got->bytes_written, size);
        EXPECT_EQ(got->sha256, e["sha256"].get<std::string>());
        const auto bytes = testing::read_file(got->output_path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(testing::sha256_hex(*bytes), e["sha256"].get<std::string>());
        EXPECT_NE(std::find(got->warnings.begin(), got->warnings.end(), kWarnSparseRun), got->warnings.end());
        EXPECT_EQ(std::find(got->warnings.begin(), got->warnings.end(), kWarnShortOutput), got->warnings.end());
        // The zeros of its holes are the file's own: an exact copy is not put at risk for them.
        EXPECT_EQ(std::find(got->warnings.begin(), got->warnings.end(), kWarnMostlyZero), got->warnings.end());
        const auto row = std::find_if(report->results.begin(), report->results.end(),
                                      [&](const RecoverableFile& f) { return f.path == path; });
        ASSERT_NE(row, report->results.end());
        EXPECT_EQ(got->quality, row->quality);
        EXPECT_NE(got->quality, RecoveryQuality::OverwrittenRisk);
        // Holes stay holes: the output takes far fewer blocks than its length.
        struct stat st {};
        ASSERT_EQ(::stat(got->output_path.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ExtHoles, ::testing::Values("ext4_sparse", "ext3_sparse"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace bcx
