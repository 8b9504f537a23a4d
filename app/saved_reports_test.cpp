#include "app/saved_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/sessions.h"
#include "app/session_file.h"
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
    // Another file put in its place does not take the rows away: the bytes held are still those written.
    testing::write_text(home.sessions() / "replacement", session_json(report_of("scan-1", 2), "scan-1"));
    std::filesystem::rename(home.sessions() / "replacement", home.sessions() / "scan-1.json");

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

// The app as the page drives it, with a scan engine that finds 25 rows on a prepared image.
class ScanningApp {
public:
    ScanningApp() : state(tree.root()) {
        state.opened_images->add(kImage);
        state.scan_engine = [](VolumeInfo volume, const ScanOptions& options, const StopFlag&, ProgressSink&,
                               ReportSink&) -> Result<ScanReport, CoreError> {
            ScanReport r = report_of("scan-engine", 25);
            r.volume = std::move(volume);
            r.options = options;
            return r;
        };
    }
    std::string scan() {
        VolumeInfo v;
        v.id = kImage;
        v.mount_point = "fake.img @ 0x0";
        v.fs_type = "FAT32";
        ScanOptions o;
        o.metadata_scan = true;
        const std::string id = call_ok(state, "start_scan_prepared", {{"volume", json::parse(to_compact_json(v))},
                                                                      {"options", json::parse(to_compact_json(o))}});
        EXPECT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        return id;
    }
    std::filesystem::path session_file(const std::string& id) const { return home.sessions() / (id + ".json"); }

    static constexpr const char* kImage = "/images/fake.img";
    testing::FakeSystemTree tree;
    testing::SessionHome home;
    AppState state;
};

// Scans through the command table: each new scan, and each loaded session, leaves the reports the
// page left behind to their files.
TEST(SavedReports, RescansAndLoadsKeepOnlyThePagesReportInMemory) {
    ScanningApp app;
    AppState& state = app.state;
    const std::string first = app.scan();
    const json first_page = page_of(state, first);
    const ScanReport first_report = stored(state, first)->report();
    EXPECT_TRUE(stored(state, first)->holds_rows());

    const std::string second = app.scan();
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

// Every command that reads a scan's report, with arguments that succeed on a sound report.
std::vector<std::pair<std::string, json>> report_commands(const std::string& id, const std::filesystem::path& out) {
    return {
        {"get_scan_progress", {{"scanId", id}}},
        {"list_scan_results_page",
         {{"scanId", id}, {"filter", {{"sort_by", "name"}, {"sort_dir", "asc"}}}, {"offset", 0}, {"limit", 100}}},
        {"list_scan_results", {{"scanId", id}, {"filter", json::object()}}},
        {"export_scan_report", {{"scanId", id}, {"format", "csv"}, {"outputPath", (out / "report.csv").string()}}},
        {"preview_file_content", {{"scanId", id}, {"fileId", "fat-1-1"}, {"maxBytes", 64}}},
        {"recover_selected_files", {{"scanId", id}, {"fileIds", {"fat-1-1"}}, {"outputDir", (out / "recovered").string()}}},
        {"save_session", {{"scanId", id}}},
    };
}

// Overwrites `bytes` at `at` in place, the file's size kept; with `time_set_back` its access and
// modification times are put back as they were.
void overwrite_in_place(const std::filesystem::path& path, off_t at, std::string_view bytes, bool time_set_back) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (time_set_back) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

off_t offset_of(const std::filesystem::path& path, std::string_view text) {
    const size_t at = testing::read_text(path).find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return static_cast<off_t>(at);
}

// The first scan's report lives only in its session file once a second scan has run (or another
// session was loaded). When that file is no longer what was written, every command on the report
// answers one error, never an empty page, a Completed status, a header-only export or rows with
// changed bytes; the other report is untouched.
TEST(SavedReports, AReportWhoseFileChangedAnswersOneErrorOnEveryCommand) {
    using Change = std::function<void(const std::filesystem::path&)>;
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); }},
        {"emptied", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); }},
        {"appended to", [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::app) << "{}";
         }},
        {"partly zeroed", [](const std::filesystem::path& p) {
             overwrite_in_place(p, static_cast<off_t>(std::filesystem::file_size(p) / 3), std::string(256, '\0'), false);
         }},
        {"broken", [](const std::filesystem::path& p) { overwrite_in_place(p, 0, "x", false); }},
        {"a name's first letter, time set back",
         [](const std::filesystem::path& p) { overwrite_in_place(p, offset_of(p, "\"name\":\"f1.txt") + 8, "g", true); }},
        {"a size's first digit, time set back",
         [](const std::filesystem::path& p) { overwrite_in_place(p, offset_of(p, "\"size\":101") + 7, "9", true); }},
    };
    for (const bool loaded : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (loaded ? ", a loaded session" : ", a scan's own session"));
            ScanningApp app;
            const std::string first = app.scan();
            const std::string second = app.scan();
            if (loaded) {
                EXPECT_EQ(call_ok(app.state, "load_session", {{"sessionId", first}}), first);
                EXPECT_EQ(call_ok(app.state, "load_session", {{"sessionId", second}}), second);
            }
            ASSERT_FALSE(stored(app.state, first)->holds_rows());
            c.change(app.session_file(first));

            testing::TempDir out;
            for (const auto& [command, args] : report_commands(first, out.path())) {
                SCOPED_TRACE(command);
                EXPECT_EQ(testing::call_err(app.state, command, args), kSavedCopyChanged);
            }
            EXPECT_FALSE(std::filesystem::exists(out.path() / "report.csv"));
            EXPECT_FALSE(std::filesystem::exists(out.path() / "recovered"));
            EXPECT_EQ(page_of(app.state, second)["total"], 25);
        }
    }
}

// A file only renamed or given new permissions is still what was written: the status time moved,
// the digest did not.
TEST(SavedReports, AFileWhoseStatusAloneChangedStillReadsBack) {
    ScanningApp app;
    const std::string first = app.scan();
    const json first_page = page_of(app.state, first);
    const std::string second = app.scan();
    ASSERT_FALSE(stored(app.state, first)->holds_rows());
    std::filesystem::permissions(app.session_file(first), std::filesystem::perms::owner_read);
    EXPECT_EQ(call_ok(app.state, "get_scan_progress", {{"scanId", first}})["stage"], "Completed");
    EXPECT_EQ(page_of(app.state, first), first_page);
}

// Read back after its status time alone moved, a file is digested once: the bytes read are held to
// the digest anyway, so checking them before the read would only digest them twice.
TEST(SavedReports, AReadBackDigestsTheFileOnce) {
    ScanningApp app;
    const std::string first = app.scan();
    const json first_page = page_of(app.state, first);
    app.scan();
    ASSERT_FALSE(stored(app.state, first)->holds_rows());
    const auto file = stored(app.state, first)->session_file();
    ASSERT_TRUE(file);
    std::filesystem::permissions(app.session_file(first), std::filesystem::perms::owner_read);
    EXPECT_EQ(page_of(app.state, first), first_page);
    EXPECT_EQ(file->digest_passes(), 1u);
}

// The scan thread's drop against a delete letting the file go, as fast as both can: a drop never reads
// a file its report no longer holds (that was a null pointer), and never gives the file back to the
// report after the delete let go of it.
TEST(SavedReports, ADropRacingADeleteNeverTakesUpItsFileAgain) {
    testing::SessionHome home;
    AppState state;
    const ScanReport report = report_of("scan-1", 2000);
    testing::store(state, "scan-1", report);
    call_ok(state, "save_session", {{"scanId", "scan-1"}});
    const auto file = stored(state, "scan-1")->session_file();
    ASSERT_TRUE(file);
    struct stat st {};
    ASSERT_EQ(::stat((home.sessions() / "scan-1.json").c_str(), &st), 0);
    let_go_of_session_file(*state.reports, st.st_dev, st.st_ino);

    std::atomic<bool> done{false};
    std::atomic<size_t> drops{0};
    std::thread dropper([&] {
        for (; !done.load(); ++drops) drop_saved_reports(*state.reports, "");
    });
    const auto rows = std::make_shared<const ReadyReport>(report);
    int taken_up_again = 0;
    for (int i = 0; i < 150; ++i) {
        auto hot = std::make_shared<const StoredReport>("scan-1", rows);
        hot->attach_session_file(file);
        state.reports->put("scan-1", std::move(hot));
        // The drop picks the report up at some point of its work.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        let_go_of_session_file(*state.reports, st.st_dev, st.st_ino);
        // A drop under way when the file was let go of has ended two drops later.
        const size_t seen = drops.load();
        while (drops.load() < seen + 2) std::this_thread::yield();
        if (stored(state, "scan-1")->session_file()) ++taken_up_again;
    }
    done.store(true);
    dropper.join();
    EXPECT_EQ(taken_up_again, 0);
}

// A scan that ends drops the reports the page left while the person deletes and loads sessions in
// Scan History. Each step works on a file it holds, and a deleted session's file is let go of for
// good: no report that was dropped, loaded or saved against the delete keeps it open.
TEST(SavedReports, DropsDeletesAndLoadsAtOnceKeepNoDeletedFile) {
    testing::SessionHome home;
    AppState state;
    const std::vector<std::string> ids = {"scan-1", "scan-2", "scan-3", "scan-4"};
    auto store_and_save = [&](const std::string& id) {
        testing::store(state, id, report_of(id, 100));
        (void)dispatch_command(state, "save_session", {{"scanId", id}});
    };
    for (const std::string& id : ids) store_and_save(id);

    std::atomic<bool> done{false};
    std::atomic<size_t> load_passes{0};
    auto until_done = [&](auto step) {
        return std::thread([&done, step] {
            while (!done.load()) step();
        });
    };
    std::vector<std::thread> threads;
    // The scan thread's drop, loads from Scan History, and the page reading reports back so that
    // they may leave again.
    threads.push_back(until_done([&] { drop_saved_reports(*state.reports, ""); }));
    threads.push_back(until_done([&] {
        for (const std::string& id : ids) (void)dispatch_command(state, "load_session", {{"sessionId", id}});
        ++load_passes;
    }));
    threads.push_back(until_done([&] {
        for (const std::string& id : ids)
            (void)dispatch_command(state, "list_scan_results_page",
                                   {{"scanId", id}, {"filter", json::object()}, {"offset", 0}, {"limit", 10}});
    }));
    int deleted_but_held = 0;
    for (int round = 0; round < 10; ++round) {
        for (const std::string& id : ids) {
            (void)dispatch_command(state, "delete_session", {{"sessionId", id}});
            // A load under way when the file went has ended two passes later.
            const size_t seen = load_passes.load();
            while (load_passes.load() < seen + 2) std::this_thread::yield();
            if (auto file = stored(state, id)->session_file(); file && file->unlinked()) ++deleted_but_held;
            store_and_save(id);
        }
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(deleted_but_held, 0);

    for (const std::string& id : ids) call_ok(state, "delete_session", {{"sessionId", id}});
    EXPECT_EQ(state.held_session_files->held(), 0u);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        auto served = stored(state, id)->check_served(true);
        if (!served) EXPECT_EQ(command_error_to_string(served.error()), kSavedCopyDeleted);
    }
}

// Deleting a session from Scan History lets go of its file: a report that holds its rows keeps them,
// one that lived only in the file answers that it was deleted.
TEST(SavedReports, DeletingASessionLetsGoOfItsFile) {
    ScanningApp app;
    const std::string first = app.scan();
    const std::string second = app.scan();
    ASSERT_FALSE(stored(app.state, first)->holds_rows());
    EXPECT_EQ(app.state.held_session_files->held(), 2u);

    call_ok(app.state, "delete_session", {{"sessionId", first}});
    EXPECT_EQ(app.state.held_session_files->held(), 1u);
    testing::TempDir out;
    for (const auto& [command, args] : report_commands(first, out.path())) {
        SCOPED_TRACE(command);
        EXPECT_EQ(testing::call_err(app.state, command, args), kSavedCopyDeleted);
    }

    call_ok(app.state, "delete_session", {{"sessionId", second}});
    EXPECT_EQ(app.state.held_session_files->held(), 0u);
    EXPECT_EQ(page_of(app.state, second)["total"], 25);
    EXPECT_EQ(call_ok(app.state, "get_scan_progress", {{"scanId", second}})["stage"], "Completed");
}

}  // namespace
}  // namespace bcx
