/*
 * Tests the scan job at two levels: the pure helpers (apply_progress_update, initial_steps,
 * resolve_prepared_volume) on hand-built values, and whole scans started through dispatch_command
 * with a fake engine lambda placed in state.scan_engine. The fake engines report progress, publish
 * partial reports and return a report, an error or an exception, while Gate objects hold the
 * engine's thread at chosen points. The test thread then polls get_scan_progress, stops, saves or
 * lists pages against a scan that is mid-way. Each ScanJobTest gets a fresh fake system tree,
 * session home and AppState with one opened image, and start() launches a prepared scan of that
 * image.
 */
#include "app/scan_job.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <set>

#include "app/test_support.h"
#include "scanner/publication.h"
#include "platform/fake_system_tree.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_ok;

// Builds a step with the fixed label "label"; scanned defaults to 0 and total to none, so each
// case sets only the fields it checks.
ScanStep step(ScanStepKey key, StepStatus status, uint64_t scanned = 0, std::optional<uint64_t> total = std::nullopt) {
    ScanStep s;
    s.key = key;
    s.label = "label";
    s.status = status;
    s.scanned = scanned;
    s.total = total;
    return s;
}

// Stage, record counts (7 of 20) and discovered files (3) are fixed, so every case can check that
// these reach the record unchanged whichever step is updated; only the step key, the step's own
// counters and the message vary.
ProgressUpdate update(ScanStepKey key, uint64_t step_scanned, uint64_t step_total, std::string message = "m") {
    ProgressUpdate u;
    u.step_key = key;
    u.stage = ScanStage::ParsingRecords;
    u.scanned_records = 7;
    u.total_records = 20;
    u.step_scanned = step_scanned;
    u.step_total = step_total;
    u.discovered_files = 3;
    u.message = std::move(message);
    return u;
}

// The cases show the merge rules. The updated step becomes Running with its count, Skipped when
// its total is 0, or Completed when scanned reaches total. Each earlier step still Pending or
// Running becomes Completed with scanned raised to its total. A later Running step goes back to
// Pending and keeps its count. Skipped, Failed and Cancelled are never touched unless they are the
// updated step.
TEST(ApplyProgressUpdate, MergesStepsAsTheUpdateSays) {
    using K = ScanStepKey;
    using S = StepStatus;
    struct Case {
        const char* name;
        std::vector<ScanStep> before;
        ProgressUpdate update;
        // Expected status and scanned count per step, in list order, after the merge.
        std::vector<std::pair<StepStatus, uint64_t>> after;  // status, scanned of each step
    };
    // In "step not requested" ResidualMft has no entry, yet VolumeInfo before it completes (0 to
    // 1) and Signature after it falls back to Pending with 2 kept. Earlier and later follow the
    // key order, not positions in the list.
    const Case cases[] = {
        {"running step", {step(K::VolumeInfo, S::Pending), step(K::Metadata, S::Pending)}, update(K::Metadata, 4, 10),
         {{S::Completed, 0}, {S::Running, 4}}},
        {"total zero skips", {step(K::VolumeInfo, S::Pending), step(K::Metadata, S::Pending)}, update(K::Metadata, 0, 0),
         {{S::Completed, 0}, {S::Skipped, 0}}},
        {"reaching the total completes", {step(K::VolumeInfo, S::Running, 0, 1)}, update(K::VolumeInfo, 1, 1),
         {{S::Completed, 1}}},
        {"earlier unfinished step raised to its total",
         {step(K::VolumeInfo, S::Running, 0, 1), step(K::Metadata, S::Running, 5, 9), step(K::Signature, S::Pending)},
         update(K::Signature, 1, 100), {{S::Completed, 1}, {S::Completed, 9}, {S::Running, 1}}},
        {"earlier step sends a later running one back",
         {step(K::VolumeInfo, S::Completed, 1, 1), step(K::Metadata, S::Running, 5, 9), step(K::Signature, S::Running, 3, 9)},
         update(K::Metadata, 6, 9), {{S::Completed, 1}, {S::Running, 6}, {S::Pending, 3}}},
        {"step not requested still completes earlier ones",
         {step(K::VolumeInfo, S::Running, 0, 1), step(K::Signature, S::Running, 2, 9)}, update(K::ResidualMft, 5, 10),
         {{S::Completed, 1}, {S::Pending, 2}}},
        {"finished states left alone",
         {step(K::VolumeInfo, S::Skipped), step(K::Metadata, S::Failed), step(K::Signature, S::Cancelled)},
         update(K::Metadata, 1, 2), {{S::Skipped, 0}, {S::Running, 1}, {S::Cancelled, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A working copy, because apply_progress_update changes the vector in place as well as
        // returning the record.
        std::vector<ScanStep> steps = c.before;
        ScanProgress p = apply_progress_update(steps, "scan-5", c.update);
        ASSERT_EQ(steps.size(), c.after.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(steps[i].status, c.after[i].first);
            EXPECT_EQ(steps[i].scanned, c.after[i].second);
        }
        // The returned record holds the same merged steps and copies the update's overall stage,
        // counters and message.
        EXPECT_EQ(p.steps, steps);
        EXPECT_EQ(p.scan_id, "scan-5");
        EXPECT_EQ(p.stage, ScanStage::ParsingRecords);
        EXPECT_EQ(p.scanned_records, 7u);
        EXPECT_EQ(p.total_records, 20u);
        EXPECT_EQ(p.discovered_files, 3u);
        EXPECT_EQ(p.message, "m");
    }
}

// Besides status and scanned, the updated step takes the update's step total, discovered files and
// message.
TEST(ApplyProgressUpdate, TheUpdatedStepTakesCountersAndMessage) {
    std::vector<ScanStep> steps{step(ScanStepKey::Metadata, StepStatus::Pending)};
    apply_progress_update(steps, "s", update(ScanStepKey::Metadata, 4, 10, ""));
    EXPECT_EQ(steps[0].total, 10u);
    EXPECT_EQ(steps[0].discovered_files, 3u);
    EXPECT_EQ(steps[0].message, "");  // present, also when empty
}

// With no pass requested only the VolumeInfo step is made. With all three, the order is fixed:
// volume info, metadata, residual MFT, signatures.
TEST(InitialSteps, OnePerRequestedPass) {
    ScanOptions none;
    auto steps = initial_steps(none);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].label, "Reading volume information");

    ScanOptions all;
    all.metadata_scan = all.raw_mft_scan = all.signature_scan = true;
    steps = initial_steps(all);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1].label, "Scanning metadata");
    EXPECT_EQ(steps[2].label, "Scanning residual MFT");
    EXPECT_EQ(steps[3].label, "Scanning file signatures");
    for (const auto& s : steps) {
        EXPECT_EQ(s.status, StepStatus::Pending);
        EXPECT_FALSE(s.total.has_value());
        EXPECT_FALSE(s.message.has_value());
    }
}

// Lets a test hold a fake scan at chosen points.
struct Gate {
    // Guards both flags; the condition variable below serves both waits.
    std::mutex m;
    std::condition_variable cv;
    // Set once the scan thread arrives; never cleared, so a late wait_reached returns at once.
    bool reached = false;
    // Never cleared either: after release, any later reach_and_wait returns without blocking, so a
    // gate holds only one pass.
    bool released = false;

    // Called on the engine's thread. It signals arrival first and only then blocks, so the test
    // thread can act while the engine is parked.
    void reach_and_wait() {
        std::unique_lock<std::mutex> lk(m);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    }
    // Called on the test thread; returns once the engine has reached reach_and_wait.
    void wait_reached() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return reached; });
    }
    // Unparks the engine; notify_all also wakes any wait_reached caller, which re-checks its own
    // flag.
    void release() {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
};

// Polls every millisecond and spins forever without a stop, so only engines whose test calls
// stop_scan use it.
void wait_for_stop(const StopFlag& stop) {
    while (!stop.is_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ScanJobTest : public ::testing::Test {
protected:
    static constexpr const char* kImage = "/images/fake.img";

    // Registers kImage as an opened image so resolve_prepared_volume accepts the volume that
    // start() sends.
    ScanJobTest() : state(tree.root()) { state.opened_images->add(kImage); }

    // Sends the volume and options as JSON to start_scan_prepared, as the page would. The answer
    // is a JSON string holding the new scan id. FAT32 by default, a type
    // PreparedVolumesGetTheirSupportWorkedOutHere shows is supported.
    std::string start(const ScanOptions& options, std::string fs_type = "FAT32") {
        VolumeInfo v;
        v.id = kImage;
        v.mount_point = "fake.img @ 0x0";
        v.fs_type = std::move(fs_type);
        auto id = dispatch_command(state, "start_scan_prepared",
                                   {{"volume", json::parse(to_compact_json(v))}, {"options", json::parse(to_compact_json(options))}});
        EXPECT_TRUE(id.ok());
        return json::parse(id.value()).get<std::string>();
    }

    // Gives three steps: index 0 VolumeInfo, 1 Metadata, 2 Signature. The tests index steps by
    // these positions.
    static ScanOptions metadata_and_signatures() {
        ScanOptions o;
        o.metadata_scan = true;
        o.signature_scan = true;
        return o;
    }

    // Members are built in declaration order, so tree exists before state takes tree.root() in the
    // constructor.
    testing::FakeSystemTree tree;
    testing::SessionHome home;
    AppState state;
};

TEST_F(ScanJobTest, StopRequestedWhileRunningEndsCancelled) {
    auto gate = std::make_shared<Gate>();
    state.scan_engine = [gate](VolumeInfo, const ScanOptions&, const StopFlag& stop, ProgressSink& progress,
                               ReportSink&) -> Result<ScanReport, CoreError> {
        // Makes Metadata (index 1) Running with 4 of 10 before the engine parks on the stop.
        progress.report(update(ScanStepKey::Metadata, 4, 10, "reading"));
        wait_for_stop(stop);
        gate->reach_and_wait();
        return err(CoreError::stopped());
    };
    const std::string id = start(metadata_and_signatures());
    // The message turns to "reading" only once the sink has merged the update, so a stop sent
    // after this loop meets a Running step.
    while (call_ok(state, "get_scan_progress", {{"scanId", id}})["message"] != "reading")
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    EXPECT_TRUE(call_ok(state, "stop_scan", {{"scanId", id}}).is_null());
    // The engine has seen the stop but has not returned yet, so this poll shows the record during
    // stopping.
    gate->wait_reached();
    json p = call_ok(state, "get_scan_progress", {{"scanId", id}});
    EXPECT_EQ(p["stage"], "ParsingRecords");
    EXPECT_EQ(p["message"], "Stopping scan...");
    EXPECT_EQ(p["steps"][1]["status"], "Running");
    EXPECT_EQ(p["steps"][1]["message"], "Stopping scan...");
    // VolumeInfo was completed by the merge rule, never updated itself, so it has no message of
    // its own.
    EXPECT_EQ(p["steps"][0]["message"], nullptr);

    gate->release();
    p = testing::wait_for_scan_end(state, id);
    // The final record takes its counters from the last update (7, 20, 3), not from any report.
    EXPECT_EQ(p["stage"], "Cancelled");
    EXPECT_EQ(p["message"], "Scan stopped");
    // The share reached and the rows found stay, as the listed rows do.
    EXPECT_EQ(p["scanned_records"], 7);
    EXPECT_EQ(p["total_records"], 20);
    EXPECT_EQ(p["discovered_files"], 3);
    EXPECT_EQ(p["steps"][0]["status"], "Completed");
    // The Running step becomes Cancelled, the earlier Completed one stays, and the never-started
    // Signature step stays Pending.
    EXPECT_EQ(p["steps"][1]["status"], "Cancelled");
    EXPECT_EQ(p["steps"][2]["status"], "Pending");
    // The map lookup itself succeeds, but the scan's stop flag is gone once it ends.
    EXPECT_FALSE(state.stop_flags->get(id).value().has_value());
    // No report was published: the scan has none.
    EXPECT_EQ(testing::call_err(state, "preview_file_content", {{"scanId", id}, {"fileId", "x"}, {"maxBytes", 1}}),
              "Scan is not complete yet: " + id);
}

TEST_F(ScanJobTest, TheNextPublicationReplacesTheStoppingTexts) {
    auto gate = std::make_shared<Gate>();
    state.scan_engine = [gate](VolumeInfo, const ScanOptions&, const StopFlag& stop, ProgressSink& progress,
                               ReportSink&) -> Result<ScanReport, CoreError> {
        progress.report(update(ScanStepKey::Metadata, 4, 10, "reading"));
        // The stop is already requested here, so the next update is merged after the stopping
        // texts were written.
        wait_for_stop(stop);
        // An engine that has not reached its next test point yet still reports.
        progress.report(update(ScanStepKey::Metadata, 6, 10, "still reading"));
        gate->reach_and_wait();
        return err(CoreError::stopped());
    };
    const std::string id = start(metadata_and_signatures());
    while (call_ok(state, "get_scan_progress", {{"scanId", id}})["message"] != "reading")
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    call_ok(state, "stop_scan", {{"scanId", id}});
    gate->wait_reached();

    json p = call_ok(state, "get_scan_progress", {{"scanId", id}});
    // The stopping text does not stick: a later update's message and count replace it.
    EXPECT_EQ(p["message"], "still reading");
    EXPECT_EQ(p["steps"][1]["message"], "still reading");
    EXPECT_EQ(p["steps"][1]["scanned"], 6);
    gate->release();
    EXPECT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Cancelled");
}

TEST_F(ScanJobTest, StopBeforeTheFirstUpdateLeavesEveryStepPending) {
    state.scan_engine = [](VolumeInfo, const ScanOptions&, const StopFlag& stop, ProgressSink&,
                           ReportSink&) -> Result<ScanReport, CoreError> {
        wait_for_stop(stop);
        return err(CoreError::stopped());
    };
    const std::string id = start(metadata_and_signatures());
    // The engine sends no update, so until the stop the record is the one made at start: Idle with
    // the queued message.
    json queued = call_ok(state, "get_scan_progress", {{"scanId", id}});
    EXPECT_EQ(queued["stage"], "Idle");
    EXPECT_EQ(queued["message"], "Background scan queued");
    call_ok(state, "stop_scan", {{"scanId", id}});
    json p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["stage"], "Cancelled");
    EXPECT_EQ(p["message"], "Scan stopped");
    // Three steps for metadata plus signatures; with no update before the stop, none leaves
    // Pending.
    ASSERT_EQ(p["steps"].size(), 3u);
    for (const auto& s : p["steps"]) EXPECT_EQ(s["status"], "Pending");
}

TEST_F(ScanJobTest, CompletedScanStoresSavesAndSummarises) {
    auto gate = std::make_shared<Gate>();
    state.scan_engine = [gate](VolumeInfo volume, const ScanOptions& options, const StopFlag&, ProgressSink& progress,
                               ReportSink& reports) -> Result<ScanReport, CoreError> {
        progress.report(update(ScanStepKey::VolumeInfo, 1, 1));
        progress.report(update(ScanStepKey::Metadata, 5, 9));
        ScanReport partial = testing::make_report("scan-engine", {testing::make_file("fat-1-1", "\\a.txt")});
        partial.volume = volume;
        // No completion time on the partial report.
        partial.completed_ms.reset();
        reports.publish(std::make_shared<ReadyReport>(partial));
        gate->reach_and_wait();
        ScanReport final_report = partial;
        final_report.options = options;
        final_report.completed_ms = 5000;
        final_report.results.push_back(testing::make_file("fat-2-1", "\\b.txt"));
        final_report.results.push_back(testing::make_file("fat-3-1", "\\c.txt"));
        final_report.warnings = {"W1", "W2"};
        return final_report;
    };
    const std::string id = start(metadata_and_signatures());
    // From here the partial report is published and the engine is parked before returning its
    // final one.
    gate->wait_reached();

    // While the scan runs, the partial report is listed, under the scan's own id.
    json page = call_ok(state, "list_scan_results_page",
                        {{"scanId", id}, {"filter", json::object()}, {"offset", 0}, {"limit", 100}});
    EXPECT_EQ(page["total"], 1);
    EXPECT_TRUE(call_ok(state, "save_session", {{"scanId", id}}).is_null());
    // A save during the scan writes a session file named after the scan, with the scan's id
    // inside.
    EXPECT_NE(testing::read_text(home.sessions() / (id + ".json")).find("\"id\":\"" + id + "\""), std::string::npos);

    gate->release();
    json p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["stage"], "Completed");
    EXPECT_EQ(p["message"], "W1; W2");
    // At completion the counters come from the final report's three results, not from the last
    // update's 7 of 20 records.
    EXPECT_EQ(p["scanned_records"], 3);
    EXPECT_EQ(p["total_records"], 3);
    EXPECT_EQ(p["discovered_files"], 3);
    ASSERT_EQ(p["steps"].size(), 3u);
    EXPECT_EQ(p["steps"][0]["status"], "Completed");
    EXPECT_EQ(p["steps"][1]["status"], "Completed");
    // Metadata was last at 5 of 9; completion raises it to 9. Signature was never reported, so it
    // ends Skipped.
    EXPECT_EQ(p["steps"][1]["scanned"], 9);
    EXPECT_EQ(p["steps"][2]["status"], "Skipped");

    page = call_ok(state, "list_scan_results_page",
                   {{"scanId", id}, {"filter", json::object()}, {"offset", 0}, {"limit", 100}});
    EXPECT_EQ(page["total"], 3);
    const std::string saved = testing::read_text(home.sessions() / (id + ".json"));
    // The session file now holds the final report and still begins with the scan's id.
    EXPECT_TRUE(saved.starts_with("{\"id\":\"" + id + "\",\"volume\":"));
    EXPECT_NE(saved.find("\"warnings\":[\"W1\",\"W2\"]"), std::string::npos);
    EXPECT_FALSE(state.stop_flags->get(id).value().has_value());

    // A stop after the end leaves the finished record as it is.
    const json before = p;
    // The stop is answered but changes nothing in the finished record.
    call_ok(state, "stop_scan", {{"scanId", id}});
    EXPECT_EQ(call_ok(state, "get_scan_progress", {{"scanId", id}}), before);
}

TEST_F(ScanJobTest, TheFirstCompletedPollCarriesTheFinalRecordAndItsSession) {
    auto seen_while_completing = std::make_shared<std::string>();
    AppState* app = &state;
    state.scan_engine = [seen_while_completing, app](VolumeInfo volume, const ScanOptions&, const StopFlag&,
                                                     ProgressSink& progress, ReportSink&) -> Result<ScanReport, CoreError> {
        progress.report(update(ScanStepKey::Metadata, 9, 9, "metadata done"));
        // The engine's own Completed update, sent on the VolumeInfo step, which AppProgressSink
        // holds back.
        ProgressUpdate done = update(ScanStepKey::VolumeInfo, 1, 1, "Scan complete");
        done.stage = ScanStage::Completed;
        progress.report(done);
        // The engine has said Completed, but the job has not stored its report yet.
        auto l = app->progress->lock();
        for (const auto& [id, record] : l->map()) *seen_while_completing = std::string(enum_name(record.stage));
        ScanReport r = testing::make_report("scan-engine", {testing::make_file("fat-1-1", "\\a.txt")});
        r.volume = volume;
        r.warnings = {"A pass failed"};
        return r;
    };
    const std::string id = start(metadata_and_signatures());
    json p;
    // Spins until the first Completed poll; everything checked below must already be true at that
    // moment.
    do {
        p = call_ok(state, "get_scan_progress", {{"scanId", id}});
    } while (p["stage"] != "Completed");
    EXPECT_EQ(p["message"], "A pass failed");
    EXPECT_EQ(p["discovered_files"], 1);
    // The held Completed update's step list is used, so VolumeInfo keeps that update's message.
    EXPECT_EQ(p["steps"][0]["message"], "Scan complete");
    EXPECT_EQ(p["steps"][1]["status"], "Completed");
    EXPECT_EQ(p["steps"][2]["status"], "Skipped");
    // Proves the engine's Completed was not seen before the job stored its report.
    EXPECT_EQ(*seen_while_completing, "ParsingRecords");
    // Readers of the sessions folder see the session as soon as Completed shows.
    json sessions = call_ok(state, "list_saved_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], id);
    // load_session answers with the session id, equal to the scan id.
    EXPECT_EQ(call_ok(state, "load_session", {{"sessionId", id}}), id);
    testing::wait_for_scan_end(state, id);
}

TEST_F(ScanJobTest, AutoSaveOnTheScannedVolumeIsSkippedWithAWarning) {
    // The session home's directory, used below as the scanned volume's mount point.
    const std::string mount = home.dir().str();
    state.scan_engine = [mount](VolumeInfo volume, const ScanOptions&, const StopFlag&, ProgressSink&,
                                ReportSink&) -> Result<ScanReport, CoreError> {
        ScanReport r = testing::make_report("scan-engine", {});
        r.volume = volume;
        r.volume.mount_point = mount;  // the sessions folder lies inside the scanned volume
        return r;
    };
    const std::string id = start(ScanOptions{});
    json p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["stage"], "Completed");
    // The final message is the skip warning alone; the report itself had no warnings.
    EXPECT_EQ(p["message"], std::string(kSessionOnScannedVolumeWarning));
    EXPECT_FALSE(std::filesystem::exists(home.sessions() / (id + ".json")));
    // The manual save is refused the same way.
    EXPECT_EQ(testing::call_err(state, "save_session", {{"scanId", id}}),
              "Recovery output cannot be written to the source volume being scanned");
}

TEST_F(ScanJobTest, EngineFailuresEndFailedWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<Result<ScanReport, CoreError>()> outcome;
        std::string message;
    };
    // One expected failure message per case: a returned CoreError keeps its text; a thrown
    // exception gets the "Scan failed unexpectedly" prefix with what() appended.
    const Case cases[] = {
        {"error", [] { return Result<ScanReport, CoreError>(err(CoreError::invalid_ntfs("bad boot sector"))); },
         "Invalid NTFS structure: bad boot sector"},
        {"exception", []() -> Result<ScanReport, CoreError> { throw std::runtime_error("boom"); },
         "Scan failed unexpectedly: boom"},
        {"bad_alloc", []() -> Result<ScanReport, CoreError> { throw std::bad_alloc(); },
         "Scan failed unexpectedly: std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy held by the stored engine, so it does not refer into the case table.
        auto outcome = c.outcome;
        state.scan_engine = [outcome](VolumeInfo volume, const ScanOptions&, const StopFlag&, ProgressSink& progress,
                                      ReportSink& reports) -> Result<ScanReport, CoreError> {
            progress.report(update(ScanStepKey::Metadata, 1, 10));
            ScanReport partial = testing::make_report("scan-engine", {testing::make_file("fat-1-1", "\\a.txt")});
            partial.volume = volume;
            reports.publish(std::make_shared<ReadyReport>(partial));
            return outcome();
        };
        const std::string id = start(metadata_and_signatures());
        // Each case's scan is waited out before the next replaces the engine.
        json p = testing::wait_for_scan_end(state, id);
        EXPECT_EQ(p["stage"], "Failed");
        EXPECT_EQ(p["message"], c.message);
        // As with a stop, the failed record keeps the last update's counters, and the step running
        // at the failure turns Failed.
        EXPECT_EQ(p["scanned_records"], 7);
        EXPECT_EQ(p["total_records"], 20);
        EXPECT_EQ(p["discovered_files"], 3);
        EXPECT_EQ(p["steps"][1]["status"], "Failed");
        EXPECT_FALSE(state.stop_flags->get(id).value().has_value());
        // The last partial report stays readable.
        json page = call_ok(state, "list_scan_results_page",
                            {{"scanId", id}, {"filter", json::object()}, {"offset", 0}, {"limit", 100}});
        // The partial published before the failure is still listed: one row.
        EXPECT_EQ(page["total"], 1);
    }
}

TEST_F(ScanJobTest, UnknownVolumesEndFailed) {
    bool engine_ran = false;
    state.scan_engine = [&engine_ran](VolumeInfo, const ScanOptions&, const StopFlag&, ProgressSink&,
                                      ReportSink&) -> Result<ScanReport, CoreError> {
        engine_ran = true;
        return err(CoreError::stopped());
    };
    // start_scan is accepted even for an unknown id; the lookup happens on the job's thread, so
    // the failure shows in the record.
    auto id = call_ok(state, "start_scan", {{"volumeId", "/dev/nope"}, {"options", json::parse(to_compact_json(ScanOptions{}))}});
    json p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["stage"], "Failed");
    EXPECT_EQ(p["message"], "Selected volume not found: /dev/nope");

    VolumeInfo v;
    v.id = "/etc/passwd";
    v.fs_type = "FAT32";
    // A claimed support flag does not help: the id is neither an opened image nor a listed disk or
    // volume.
    v.is_read_only_scan_supported = true;
    id = call_ok(state, "start_scan_prepared",
                 {{"volume", json::parse(to_compact_json(v))}, {"options", json::parse(to_compact_json(ScanOptions{}))}});
    p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["message"], "Selected volume not found: /etc/passwd");
    // Neither scan reached the engine.
    EXPECT_FALSE(engine_ran);
}

TEST_F(ScanJobTest, PreparedVolumesGetTheirSupportWorkedOutHere) {
    struct Case {
        const char* fs_type;
        bool claimed;
        bool supported;
        std::optional<std::string> reason;
    };
    // Per case, the claim sent and the support and reason expected. Supported types keep the sent
    // reason; unsupported ones get a reason built from the type, whatever was claimed.
    const Case cases[] = {
        {"FAT32", false, true, "kept note"},
        {"NTFS", false, true, "kept note"},
        {"Unknown", true, false, "Unknown file system is not supported yet"},
        {"HFS+", true, false, "HFS+ file system is not supported yet"},
    };
    // Its own OpenedImages, since the function is called directly rather than through the app
    // state.
    OpenedImages images;
    images.add(kImage);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs_type);
        VolumeInfo sent;
        sent.id = kImage;
        sent.fs_type = c.fs_type;
        sent.is_read_only_scan_supported = c.claimed;
        sent.reason = "kept note";
        auto v = resolve_prepared_volume(sent, images, tree.root());
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->is_read_only_scan_supported, c.supported);
        EXPECT_EQ(v->reason, c.reason);
    }
}

TEST_F(ScanJobTest, ScanIdsStayUniqueWithinOneMillisecond) {
    state.scan_engine = [](VolumeInfo volume, const ScanOptions&, const StopFlag&, ProgressSink&,
                           ReportSink&) -> Result<ScanReport, CoreError> {
        ScanReport r = testing::make_report("scan-engine", {});
        r.volume = volume;
        return r;
    };
    std::set<std::string> ids;
    const std::regex form("scan-[0-9]+");
    // Forty starts in a row, several likely in the same millisecond, must still give forty
    // distinct ids of the form scan- plus digits.
    for (int i = 0; i < 40; ++i) {
        std::string id = start(ScanOptions{});
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 40u);
    for (const auto& id : ids) {
        json p = testing::wait_for_scan_end(state, id);
        EXPECT_EQ(p["scan_id"], id);
        EXPECT_EQ(p["stage"], "Completed");
        // Each of them ends Completed and gets its own session file.
        EXPECT_TRUE(std::filesystem::exists(home.sessions() / (id + ".json")));
    }
}

TEST_F(ScanJobTest, AStopTheEngineDidNotActOnLeavesTheScanCompleted) {
    state.scan_engine = [](VolumeInfo volume, const ScanOptions&, const StopFlag& stop, ProgressSink&,
                           ReportSink&) -> Result<ScanReport, CoreError> {
        // Sees the stop but returns a full report instead of an error, so the scan counts as
        // finished.
        wait_for_stop(stop);
        ScanReport r = testing::make_report("scan-engine", {});
        r.volume = volume;
        return r;
    };
    const std::string id = start(ScanOptions{});
    call_ok(state, "stop_scan", {{"scanId", id}});
    json p = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(p["stage"], "Completed");
    EXPECT_EQ(p["message"], "Scan complete");
}

TEST_F(ScanJobTest, EachScanKeepsItsOwnEntries) {
    auto gate = std::make_shared<Gate>();
    // Atomic, because both scans' engine threads run this lambda, and only the first one parks.
    auto first_call = std::make_shared<std::atomic<bool>>(true);
    state.scan_engine = [gate, first_call](VolumeInfo volume, const ScanOptions&, const StopFlag&, ProgressSink&,
                                           ReportSink&) -> Result<ScanReport, CoreError> {
        if (first_call->exchange(false)) gate->reach_and_wait();
        ScanReport r = testing::make_report("scan-engine", {});
        r.volume = volume;
        return r;
    };
    const std::string held = start(ScanOptions{});
    gate->wait_reached();
    const std::string quick = start(ScanOptions{});
    while (call_ok(state, "get_scan_progress", {{"scanId", quick}})["stage"] != "Completed")
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(held, quick);
    // The held scan still has its stop flag; the finished quick one no longer does.
    EXPECT_TRUE(state.stop_flags->get(held).value().has_value());
    EXPECT_FALSE(state.stop_flags->get(quick).value().has_value());
    // The held engine has sent no update, so its record is still the queued one.
    EXPECT_EQ(call_ok(state, "get_scan_progress", {{"scanId", held}})["stage"], "Idle");
    gate->release();
    EXPECT_EQ(testing::wait_for_scan_end(state, held)["stage"], "Completed");
}

TEST_F(ScanJobTest, AReportWithoutProgressAnswersAsCompleted) {
    ScanReport r = testing::make_report("scan-7", {testing::make_file("fat-1-1", "\\a.txt"), testing::make_file("fat-2-1", "\\b.txt")});
    // Stores a report with no progress record, as a loaded session has.
    testing::store(state, "scan-7", r);
    json p = call_ok(state, "get_scan_progress", {{"scanId", "scan-7"}});
    // Stage Completed, counts all equal to the two results, the plain complete message and no
    // steps.
    EXPECT_EQ(p, json::parse(R"({"scan_id":"scan-7","stage":"Completed","scanned_records":2,"total_records":2,
                                 "discovered_files":2,"message":"Scan complete","steps":[]})"));
    r.warnings = {"A", "B"};
    testing::store(state, "scan-7", r);
    EXPECT_EQ(call_ok(state, "get_scan_progress", {{"scanId", "scan-7"}})["message"], "A; B");
    // A damaged disk's hundreds of unreadable areas are counted in the status line, kept in the report.
    r.warnings = {"A"};
    // With these 119 warnings the status line keeps "A" by name and reduces the rest to a count.
    for (int i = 0; i < 119; ++i)
        r.warnings.push_back(fmt::format(
            "Residual MFT record scan could not read 4096 bytes between offsets {} and {}; the rest of the range was "
            "searched",
            i * 8192, i * 8192 + 4096));
    testing::store(state, "scan-7", r);
    EXPECT_EQ(call_ok(state, "get_scan_progress", {{"scanId", "scan-7"}})["message"],
              "A; 119 unreadable areas skipped, see the warnings");
}

TEST_F(ScanJobTest, PagesWaitForTheFinalReportWhileItTakesTheRowsAndOlderReportsKeepTheirs) {
    auto shown = std::make_shared<Gate>();
    auto released = std::make_shared<Gate>();
    state.scan_engine = [shown, released](VolumeInfo volume, const ScanOptions& options, const StopFlag&,
                                          ProgressSink&, ReportSink& reports) -> Result<ScanReport, CoreError> {
        // Builds a partial report from rows the way a real engine does, instead of a ready-made
        // report.
        auto header = std::make_shared<ReportHeader>();
        header->id = "scan-engine";
        header->volume = volume;
        header->options = options;
        ScanRows rows(header);
        rows.commit({testing::make_file("fat-2-1", "\\b.txt"), testing::make_file("fat-1-1", "\\a.txt")});
        // The partial is filed under the scan's id with both rows.
        rows.publish(reports, {});
        shown->reach_and_wait();
        // The callback runs while the final report is built. It files the handoff in place of the
        // partial, then parks so the test can query while the handoff stands.
        return rows.final_report({}, 5000, [&] {
            EXPECT_TRUE(reports.release_partial_reports());
            released->reach_and_wait();
            return std::chrono::milliseconds(50);
        });
    };
    const std::string id = start(metadata_and_signatures());
    shown->wait_reached();
    // A reader of the partial report, as a page request being answered.
    const StoredReportPtr held = state.reports->get(id).value().value();
    const std::vector<RecoverableFile> held_rows = held->report().results;
    ASSERT_EQ(held_rows.size(), 2u);
    shown->release();

    // The handoff is now filed, and the final report is not yet given.
    released->wait_reached();
    std::atomic<bool> answered{false};
    json waited;
    // A page request made now finds the handoff and must wait on it.
    std::thread page([&] {
        waited = call_ok(state, "list_scan_results_page",
                         {{"scanId", id}, {"filter", json::object()}, {"offset", 0}, {"limit", 100}});
        answered = true;
    });
    // Waits 30 ms: the page must still be blocked, since the engine is parked before the handoff
    // is fulfilled.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(answered.load());
    // The engine resumes, the final report is built and the handoff fulfilled, so the page
    // answers.
    released->release();
    page.join();
    EXPECT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
    EXPECT_EQ(waited["total"], 2);
    // The held partial report kept its rows; the final report has the same rows.
    EXPECT_EQ(held->report().results, held_rows);
    const StoredReportPtr final_report = state.reports->get(id).value().value();
    EXPECT_EQ(final_report->report().results, held_rows);
}

}  // namespace
}  // namespace bcx
