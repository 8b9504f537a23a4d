// ext volumes made through a kernel mount (tests/fixtures/ext/make_ext_images.sh) whose removed
// files' inodes were taken by later files, removed too: with every row of the scan ticked, each
// row gives a file of its own, under its own name, with the bytes its name held wherever its
// blocks still hold them; a name whose own copy is gone gives no file rather than another's, and
// none gives the bytes of a live file that holds the inode now.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "recover/recover_files.h"
#include "recover/test_support.h"
#include "scanner/scan_driver.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"
#include "tests/support/scan_fixture.h"

namespace bcx {
namespace {

// The output name is the row's, or, when one name of several folders is recovered into one, the
// row's with " (N)" before its extension.
bool named_after(const std::string& out, const std::string& name) {
    if (out == name) return true;
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
    if (!out.starts_with(stem + " (") || !out.ends_with(")" + ext)) return false;
    const std::string n = out.substr(stem.size() + 2, out.size() - stem.size() - 3 - ext.size());
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
}

class ExtReusedInodes : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtReusedInodes, EveryRowTickedGivesEachItsOwnFile) {
    const std::string name = GetParam();
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("ext/" + name + ".json"));
    auto report = testing::quick_scan_fixture("ext/" + name + ".img.gz", "ext4");
    ASSERT_TRUE(report.ok()) << core_error_display(report.error());

    std::vector<std::string> ids;
    std::map<std::string, const RecoverableFile*> by_id;
    std::set<std::string> recoverable, unsupported;
    for (const auto& r : report->results) {
        ids.push_back(r.id);
        by_id[r.id] = &r;
        (r.quality == RecoveryQuality::Unsupported ? unsupported : recoverable).insert(r.path);
    }
    EXPECT_EQ(by_id.size(), ids.size()) << "an id names two rows";

    testing::TempDir out;
    auto batch = recover_files(*report, ids, out.path());
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    std::map<std::string, const RecoveredFile*> written;  // by the path of the row it came from
    for (const auto& got : batch->recovered) {
        const auto row = by_id.find(got.file_id);
        ASSERT_NE(row, by_id.end());
        EXPECT_EQ(got.source_path, row->second->path);
        EXPECT_TRUE(named_after(std::filesystem::path(got.output_path).filename().string(), row->second->name))
            << got.output_path;
        EXPECT_TRUE(written.emplace(got.source_path, &got).second) << got.source_path << " written twice";
    }
    std::set<std::string> written_paths, failed_paths;
    for (const auto& [path, got] : written) written_paths.insert(path);
    for (const auto& f : batch->failed) failed_paths.insert(f.source_path);
    EXPECT_EQ(written_paths, recoverable);
    EXPECT_EQ(failed_paths, unsupported);

    for (const auto& e : manifest["entries"]) {
        const std::string path = e["path"];
        SCOPED_TRACE(path);
        if (e["kind"] == "live") {
            // The file that holds the inode now: no removed name gives its bytes.
            EXPECT_FALSE(recoverable.count(path) || unsupported.count(path));
            for (const auto& [from, got] : written) {
                const auto bytes = testing::read_file(got->output_path);
                ASSERT_TRUE(bytes);
                EXPECT_NE(testing::sha256_hex(*bytes), e["sha256"].get<std::string>()) << from << " is the live file";
            }
            continue;
        }
        if (e["kind"] == "unsupported") {
            EXPECT_TRUE(unsupported.count(path));
            continue;
        }
        const auto got = written.find(path);
        ASSERT_NE(got, written.end());
        EXPECT_EQ(got->second->bytes_written, e["size"].get<uint64_t>());
        if (!e["intact"].get<bool>()) continue;
        const auto bytes = testing::read_file(got->second->output_path);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(testing::sha256_hex(*bytes), e["sha256"].get<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ExtReusedInodes,
                         ::testing::Values("ext4_reused", "ext3_reused", "ext4_reused_wrapped", "ext4_names_reused",
                                           "ext3_names_taken"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace bcx
