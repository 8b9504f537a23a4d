#include "app/saved_reports.h"

#include <gtest/gtest.h>

#include "app/sessions.h"
#include "app/test_support.h"
#include "platform/fake_system_tree.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_ok;
using testing::make_file;
using testing::make_report;

ScanReport report_of(const std::string& id, size_t rows) {
    std::vector<RecoverableFile> files;
    for (size_t i = 0; i < rows; ++i) {
        RecoverableFile f = make_file("fat-" + std::to_string(i) + "-1", "\\d" + std::to_string(i % 3) + "\\f" +
                                                                            std::to_string(i) + ".txt", 100 + i);
        f.notes = {"note " + std::to_string(i)};
        files.push_back(std::move(f));
    }
    ScanReport r = make_report(id, std::move(files));
    r.warnings = {"a warning"};
    return r;
}

json page_of(AppState& state, const std::string& id) {
    return call_ok(state, "list_scan_results_page",
                   {{"scanId", id}, {"filter", {{"sort_by", "name"}, {"sort_dir", "asc"}}}, {"offset", 0}, {"limit", 100}});
}

StoredReportPtr stored(AppState& state, const std::string& id) { return state.reports->get(id).value().value(); }

TEST(SavedReports, ADroppedReportReadsBackWithTheSameRowsAndIds) {
    testing::SessionHome home;
    AppState state;
    ScanReport report = report_of("scan-1", 40);
    report.results[5].snapshot_path = "/tmp/cached-copy";
    testing::store(state, "scan-1", report);
    call_ok(state, "save_session", {{"scanId", "scan-1"}});
    const json before = page_of(state, "scan-1");
    ASSERT_EQ(before["total"], 40);

    EXPECT_EQ(drop_saved_reports(*state.reports, "scan-2"), 1u);
    EXPECT_FALSE(stored(state, "scan-1")->holds_rows());
    // Deleting or replacing the file does not take the rows away.
    call_ok(state, "delete_session", {{"sessionId", "scan-1"}});
    testing::write_text(home.sessions() / "scan-1.json", session_json(report_of("scan-1", 2), "scan-1"));

    EXPECT_EQ(page_of(state, "scan-1"), before);
    EXPECT_TRUE(stored(state, "scan-1")->holds_rows());
    // Every field, the snapshot path the session file never holds included.
    EXPECT_EQ(stored(state, "scan-1")->report(), report);

    // Read back, it may leave again; the kept report never does.
    EXPECT_EQ(drop_saved_reports(*state.reports, "scan-1"), 0u);
    EXPECT_EQ(drop_saved_reports(*state.reports, ""), 1u);
    EXPECT_EQ(stored(state, "scan-1")->report(), report);
}

TEST(SavedReports, OnlyFinishedReportsWithTheirFileLeaveMemory) {
    testing::SessionHome home;
    AppState state;
    testing::store(state, "scan-1", report_of("scan-1", 3));  // never saved
    ScanReport partial = report_of("scan-2", 3);
    partial.completed_ms.reset();
    testing::store(state, "scan-2", partial);
    call_ok(state, "save_session", {{"scanId", "scan-2"}});  // a scan's partial report
    EXPECT_EQ(drop_saved_reports(*state.reports, ""), 0u);
    EXPECT_TRUE(stored(state, "scan-1")->holds_rows());
    EXPECT_TRUE(stored(state, "scan-2")->holds_rows());
    EXPECT_EQ(state.held_session_files->held(), 0u);
}

TEST(SavedReports, TheFilesHeldOpenAreBounded) {
    HeldSessionFiles held;
    for (uint32_t i = 0; i < HeldSessionFiles::kMaxHeld; ++i) ASSERT_TRUE(held.take());
    EXPECT_FALSE(held.take());
    held.give_back();
    EXPECT_TRUE(held.take());
}

// Scans through the command table: each new scan, and each loaded session, leaves the reports the
// page left behind to their files.
TEST(SavedReports, RescansAndLoadsKeepOnlyThePagesReportInMemory) {
    testing::FakeSystemTree tree;
    testing::SessionHome home;
    AppState state(tree.root());
    const std::string image = "/images/fake.img";
    state.opened_images->add(image);
    state.scan_engine = [](VolumeInfo volume, const ScanOptions& options, const StopFlag&, ProgressSink&,
                           ReportSink&) -> Result<ScanReport, CoreError> {
        ScanReport r = report_of("scan-engine", 25);
        r.volume = std::move(volume);
        r.options = options;
        return r;
    };
    VolumeInfo v;
    v.id = image;
    v.mount_point = "fake.img @ 0x0";
    v.fs_type = "FAT32";
    ScanOptions o;
    o.metadata_scan = true;
    auto scan = [&] {
        const std::string id = call_ok(state, "start_scan_prepared",
                                       {{"volume", json::parse(to_compact_json(v))}, {"options", json::parse(to_compact_json(o))}});
        EXPECT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        return id;
    };
    const std::string first = scan();
    const json first_page = page_of(state, first);
    const ScanReport first_report = stored(state, first)->report();
    EXPECT_TRUE(stored(state, first)->holds_rows());

    const std::string second = scan();
    EXPECT_FALSE(stored(state, first)->holds_rows());
    EXPECT_TRUE(stored(state, second)->holds_rows());
    EXPECT_EQ(page_of(state, first), first_page);
    EXPECT_EQ(stored(state, first)->report(), first_report);

    // Loading a session makes it the page's: the scan before goes back to its file.
    const std::string loaded = call_ok(state, "load_session", {{"sessionId", first}});
    EXPECT_EQ(loaded, first);
    EXPECT_FALSE(stored(state, second)->holds_rows());
    EXPECT_EQ(page_of(state, second)["total"], 25);
    EXPECT_EQ(page_of(state, first), first_page);
}

}  // namespace
}  // namespace bcx
