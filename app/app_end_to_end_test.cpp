// The back end driven only through dispatch_command, on committed disk images.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/report_export.h"
#include "app/saved_reports.h"
#include "app/scan_job.h"
#include "app/sessions.h"
#include "app/test_support.h"
#include "images/test_images.h"
#include "platform/fake_system_tree.h"
#include "tests/support/fixture.h"
#include "tests/support/loop_devices.h"
#include "tests/support/shell_run.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_err;
using testing::call_ok;

json quick_scan() {
    return {{"metadata_scan", true},      {"raw_mft_scan", false},       {"signature_scan", false},
            {"max_mft_records", nullptr}, {"max_raw_mft_bytes", nullptr}, {"max_signature_bytes", nullptr},
            {"full_usn_scan", false}};
}

std::string sha256_of(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

json default_filter() {
    return {{"query", nullptr},    {"quality", nullptr},     {"source", nullptr},   {"category", nullptr},
            {"directory", nullptr}, {"view_mode", "type"},   {"sort_by", "quality"}, {"sort_dir", "desc"}};
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : state(tree.root()) {}
    testing::FakeSystemTree tree;  // no real devices: only images are scanned
    testing::SessionHome home;
    AppState state;
};

TEST_F(EndToEnd, ImageScanPagesExportsAndSessions) {
    const std::string image = bcx::testing::fixture_to_temp_file("partitions/bare_ntfs.img.gz");

    json opened = call_ok(state, "open_disk_image", {{"path", image}});
    EXPECT_EQ(opened["path"], image);
    EXPECT_EQ(opened["disk_id"], image);
    EXPECT_EQ(opened["attachment"], "File");

    json partitions = call_ok(state, "list_image_partitions", {{"path", image}});
    ASSERT_EQ(partitions.size(), 1u);
    json volume = partitions[0];
    EXPECT_EQ(volume["source"], "WholeVolume");
    EXPECT_EQ(volume["fs_type"], "NTFS");
    // The page sends the entry back with keys of its own.
    volume["origin"] = "image";
    volume["uid"] = "image:0";

    const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
    json first = call_ok(state, "get_scan_progress", {{"scanId", id}});
    EXPECT_EQ(first["scan_id"], id);
    json done = testing::wait_for_scan_end(state, id);
    ASSERT_EQ(done["stage"], "Completed") << done.dump();
    ASSERT_EQ(done["steps"].size(), 2u);
    EXPECT_EQ(done["steps"][0]["key"], "VolumeInfo");
    EXPECT_EQ(done["steps"][0]["status"], "Completed");

    json page = call_ok(state, "list_scan_results_page",
                        {{"scanId", id}, {"filter", default_filter()}, {"offset", 0}, {"limit", 800}});
    EXPECT_EQ(page["limit"], 800);
    EXPECT_EQ(page["total"], done["discovered_files"]);
    EXPECT_EQ(page["category_counts"].size(), 12u);

    // Exports carry the scan's id and the volume read from the image.
    const std::string json_path = home.dir().str() + "/report.json";
    const std::string csv_path = home.dir().str() + "/report.csv";
    call_ok(state, "export_scan_report", {{"scanId", id}, {"format", "json"}, {"outputPath", json_path}});
    call_ok(state, "export_scan_report", {{"scanId", id}, {"format", "csv"}, {"outputPath", csv_path}});
    json exported = json::parse(testing::read_text(json_path));
    EXPECT_EQ(exported["id"], id);
    EXPECT_EQ(exported["volume"]["id"], image);
    EXPECT_TRUE(exported["boot_sector"].is_object());
    EXPECT_EQ(exported["boot_sector"]["bytes_per_sector"], 512);
    EXPECT_TRUE(testing::read_text(csv_path).starts_with("\xEF\xBB\xBFid,path,name,"));
    // Never over the image itself, whose bytes are what the user came to rescue.
    const std::string image_bytes = testing::read_text(image);
    for (const char* format : {"csv", "json"}) {
        EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", id}, {"format", format}, {"outputPath", image}}),
                  std::string(kReportOverImage) + image);
    }
    EXPECT_EQ(testing::read_text(image), image_bytes);
    EXPECT_EQ(call_ok(state, "list_image_partitions", {{"path", image}}).size(), 1u);

    // The completed scan was saved as a session on its own.
    json sessions = call_ok(state, "list_saved_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], id);
    EXPECT_EQ(sessions[0]["fs_type"], "NTFS");
    EXPECT_EQ(sessions[0]["label"], volume["mount_point"]);

    // A fresh process loads it back.
    testing::FakeSystemTree tree2;
    AppState later(tree2.root());
    EXPECT_EQ(call_ok(later, "load_session", {{"sessionId", id}}), id);
    EXPECT_EQ(call_ok(later, "get_scan_progress", {{"scanId", id}})["stage"], "Completed");
    EXPECT_EQ(call_ok(later, "list_scan_results_page",
                      {{"scanId", id}, {"filter", default_filter()}, {"offset", 0}, {"limit", 800}})["total"],
              page["total"]);
    call_ok(later, "delete_session", {{"sessionId", id}});
    EXPECT_EQ(call_ok(later, "list_saved_sessions"), json::array());
}

// What this run listed or scanned keeps its bytes wherever an export is pointed: another listed
// image, a fixed or dynamic VHD, the scanned image renamed since, a VHD renamed and let go since.
TEST_F(EndToEnd, ExportNeverReplacesAnImageThisRunListedOrScanned) {
    const std::string scanned = bcx::testing::fixture_to_temp_file("partitions/bare_ntfs.img.gz");
    const std::string copy = bcx::testing::fixture_to_temp_file("partitions/bare_ntfs.img.gz");
    const std::string raw = bcx::testing::fixture_to_temp_file("images/raw.img.gz");
    const std::string fixed = bcx::testing::fixture_to_temp_file("images/fixed.vhd.gz");
    const std::string dynamic = bcx::testing::fixture_to_temp_file("images/dynamic.vhd.gz");
    std::string first_scan;
    for (const std::string& image : {scanned, copy}) {
        json volume = call_ok(state, "list_image_partitions", {{"path", image}})[0];
        const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
        ASSERT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        if (first_scan.empty()) first_scan = id;
    }
    for (const std::string& image : {raw, fixed, dynamic}) call_ok(state, "list_image_partitions", {{"path", image}});
    const std::string renamed_scan = scanned + ".renamed";
    const std::string renamed_vhd = dynamic + ".renamed";
    ASSERT_EQ(::rename(scanned.c_str(), renamed_scan.c_str()), 0);
    ASSERT_EQ(::rename(dynamic.c_str(), renamed_vhd.c_str()), 0);
    // The VHD's reader is let go (as a failed read of the renamed file does); what was read stays guarded.
    call_ok(state, "release_disk_image", {{"path", dynamic}});

    for (const std::string& target : {copy, raw, fixed, renamed_scan, renamed_vhd}) {
        SCOPED_TRACE(target);
        const std::string before = testing::read_text(target);
        EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", first_scan}, {"format", "csv"}, {"outputPath", target}}),
                  std::string(kReportOverImage) + target);
        EXPECT_TRUE(testing::read_text(target) == before) << "the image was replaced";
    }
    // A file the program never read is still replaced.
    const std::string old_report = home.dir().str() + "/old.csv";
    testing::write_text(old_report, "old");
    call_ok(state, "export_scan_report", {{"scanId", first_scan}, {"format", "csv"}, {"outputPath", old_report}});
    EXPECT_TRUE(testing::read_text(old_report).starts_with("\xEF\xBB\xBFid,path,"));
    std::filesystem::remove(renamed_scan);
    std::filesystem::remove(renamed_vhd);
}

// A differencing image reads its parents: they stay guarded for the whole run, like the image, also
// once the image has been let go (as the page does when it stops being the scan source).
TEST_F(EndToEnd, ADifferencingImagesParentsStayGuardedAfterItsRelease) {
    testing::TempDir dir;
    bcx::testing::VhdBuild parent;
    parent.content = bcx::testing::tagged_content(256 * 1024, "parent");
    parent.unique_id.fill(0x51);
    bcx::testing::VhdBuild child;
    child.content = bcx::testing::tagged_content(256 * 1024, "child");
    child.differencing = true;
    child.present = [](uint64_t s) { return s % 2 == 1; };
    child.parent_unique_id.fill(0x51);
    child.parent_name = "parent.vhd";
    child.locators = {{"W2ru", "parent.vhd"}};
    const std::string parent_path = dir.str() + "/parent.vhd";
    const std::string child_path = dir.str() + "/child.vhd";
    const auto parent_bytes = bcx::testing::build_vhd(parent);
    testing::write_text(parent_path, std::string(parent_bytes.begin(), parent_bytes.end()));
    const auto child_bytes = bcx::testing::build_vhd(child);
    testing::write_text(child_path, std::string(child_bytes.begin(), child_bytes.end()));

    EXPECT_EQ(call_ok(state, "open_disk_image", {{"path", child_path}})["format"], "Differencing VHD");
    EXPECT_TRUE(call_ok(state, "release_disk_image", {{"path", child_path}}).get<bool>());
    testing::store(state, "scan-a", testing::make_report("scan-a", {testing::make_file("a-1", "\\a.txt")}));
    for (const std::string& image : {child_path, parent_path}) {
        SCOPED_TRACE(image);
        EXPECT_TRUE(replaces_file_in_use(state, image));
        EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", "scan-a"}, {"format", "csv"}, {"outputPath", image}}),
                  std::string(kReportOverImage) + image);
    }
    EXPECT_TRUE(testing::read_text(parent_path) == std::string(parent_bytes.begin(), parent_bytes.end()));
}

// A differencing image's parents are guarded in a later run as well: a session loaded from Scan
// History whose source is the child keeps the parent from the save prompt and from an export, though
// that run never opened the image. The parent is found by the child's own locator.
TEST_F(EndToEnd, ADifferencingImagesParentsStayGuardedWhenItsSessionIsLoadedInALaterRun) {
    struct Chain {
        const char* what;
        std::string parent_name;
        std::string child_name;
        std::vector<uint8_t> parent_bytes;
        std::vector<uint8_t> child_bytes;
    };
    std::vector<Chain> chains;
    {
        bcx::testing::VhdBuild parent;
        parent.content = bcx::testing::tagged_content(256 * 1024, "parent");
        parent.unique_id.fill(0x52);
        bcx::testing::VhdBuild child;
        child.content = bcx::testing::tagged_content(256 * 1024, "child");
        child.differencing = true;
        child.present = [](uint64_t s) { return s % 2 == 1; };
        child.parent_unique_id.fill(0x52);
        child.parent_name = "base.vhd";
        child.locators = {{"W2ru", ".\\base.vhd"}};
        chains.push_back({"VHD", "base.vhd", "child.vhd", bcx::testing::build_vhd(parent), bcx::testing::build_vhd(child)});
    }
    {
        bcx::testing::VhdxBuild parent;
        parent.content = bcx::testing::tagged_content(1024 * 1024, "parent");
        parent.data_write_guid.fill(0x0A);
        bcx::testing::VhdxBuild child;
        child.content = bcx::testing::tagged_content(1024 * 1024, "child");
        child.differencing = true;
        child.present = [](uint64_t s) { return s % 3 == 0; };
        child.parent_locator = {{"parent_linkage", "{0a0a0a0a-0a0a-0a0a-0a0a-0a0a0a0a0a0a}"},
                                {"relative_path", ".\\base.vhdx"}};
        chains.push_back({"VHDX", "base.vhdx", "child.vhdx", bcx::testing::build_vhdx(parent), bcx::testing::build_vhdx(child)});
    }
    std::filesystem::create_directories(home.sessions());
    int n = 0;
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.what);
        testing::TempDir dir;
        const std::string parent_path = dir.str() + "/" + chain.parent_name;
        const std::string child_path = dir.str() + "/" + chain.child_name;
        testing::write_text(parent_path, std::string(chain.parent_bytes.begin(), chain.parent_bytes.end()));
        testing::write_text(child_path, std::string(chain.child_bytes.begin(), chain.child_bytes.end()));
        const std::string id = "scan-" + std::to_string(90 + n++);
        ScanReport report = testing::make_report(id, {testing::make_file("a-1", "\\a.txt")});
        report.volume.id = child_path;
        testing::write_text(home.sessions() / (id + ".json"), serialize_report_compact(report));

        AppState later(tree.root());
        ASSERT_EQ(call_ok(later, "load_session", {{"sessionId", id}}), id);
        for (const std::string& image : {child_path, parent_path}) {
            SCOPED_TRACE(image);
            EXPECT_TRUE(replaces_file_in_use(later, image));
            EXPECT_EQ(call_err(later, "export_scan_report", {{"scanId", id}, {"format", "csv"}, {"outputPath", image}}),
                      std::string(kReportOverImage) + image);
        }
        EXPECT_TRUE(testing::read_text(parent_path) == std::string(chain.parent_bytes.begin(), chain.parent_bytes.end()));
        // Only what the image names is guarded: a file beside it is an ordinary target.
        const std::string beside = dir.str() + "/report.csv";
        EXPECT_FALSE(replaces_file_in_use(later, beside));
        call_ok(later, "export_scan_report", {{"scanId", id}, {"format", "csv"}, {"outputPath", beside}});
    }
}

// A second report is recovered, exported and saved while a scan reads an ext4 volume on a loop
// device, mounted read-write: nothing may land on that volume, whose free space the scan searches, nor
// replace the loop's backing file; once the scan has ended the volume is an ordinary target again.
TEST(RunningScan, RecoveryAndExportKeepOffTheVolumeItReads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
    testing::TempDir tmp;
    testing::SessionHome home;
    const std::string image = tmp.str() + "/volume.img";
    const std::string mount = tmp.str() + "/mnt";
    testing::LoopDevices loops;
    const auto loop = loops.mount_new_ext4(image, "8M", mount);
    if (!loop) GTEST_SKIP() << "no ext4 volume could be made, attached and mounted";

    AppState state;
    std::atomic<bool> reading{false};
    const std::string loop_device = *loop;
    // The scan of the loop device reads until it is stopped; any other ends at once.
    state.scan_engine = [&reading, loop_device](VolumeInfo volume, const ScanOptions&, const StopFlag& stop,
                                                ProgressSink&, ReportSink&) -> Result<ScanReport, CoreError> {
        if (volume.id != loop_device) {
            ScanReport report = testing::make_report("", {});
            report.volume = std::move(volume);
            return report;
        }
        reading = true;
        while (!stop.is_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return err(CoreError::stopped());
    };
    ScanReport other = testing::make_report("scan-a", {testing::make_file("a-1", "\\a.txt")});
    other.volume.id = tmp.str() + "/other.img";
    testing::store(state, "scan-a", other);

    json disk = call_ok(state, "list_disk_partitions", {{"diskId", *loop}});
    ASSERT_FALSE(disk.empty()) << disk.dump();
    const std::string scan = call_ok(state, "start_scan_prepared", {{"volume", disk[0]}, {"options", quick_scan()}});
    for (int i = 0; i < 2000 && !reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reading) << call_ok(state, "get_scan_progress", {{"scanId", scan}}).dump();

    // The refusals name the running scan: the reports' own volume is elsewhere.
    const std::string being_read = "cannot be written to a volume that a running scan is reading; choose another "
                                   "folder or wait for that scan to end";
    EXPECT_EQ(call_err(state, "recover_selected_files",
                       {{"scanId", "scan-a"}, {"fileIds", {"a-1"}}, {"outputDir", mount + "/out"}}),
              "Recovery output " + being_read);
    EXPECT_FALSE(std::filesystem::exists(mount + "/out"));
    EXPECT_EQ(call_err(state, "export_scan_report",
                       {{"scanId", "scan-a"}, {"format", "csv"}, {"outputPath", mount + "/report.csv"}}),
              "The report " + being_read);
    EXPECT_FALSE(std::filesystem::exists(mount + "/report.csv"));
    {
        testing::ScopedEnv sessions_there("XDG_DATA_HOME", mount + "/data");
        EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-a"}}), "Recovery output " + being_read);
        // A scan of another volume that ends meanwhile is not saved either, and says why.
        const std::string fixture = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
        const json image_volume = call_ok(state, "list_image_partitions", {{"path", fixture}})[0];
        const std::string quick =
            call_ok(state, "start_scan_prepared", {{"volume", image_volume}, {"options", quick_scan()}});
        // The loop device's scan runs on: wait for this one alone.
        json done = json::object();
        for (int i = 0; i < 60000 && !testing::is_final_stage(done.value("stage", "")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done = call_ok(state, "get_scan_progress", {{"scanId", quick}});
        }
        EXPECT_EQ(done["stage"], "Completed");
        EXPECT_EQ(done["message"], std::string(kSessionOnVolumeBeingReadWarning));
        EXPECT_FALSE(std::filesystem::exists(mount + "/data"));
    }
    const std::string image_bytes = testing::read_text(image);
    EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", "scan-a"}, {"format", "csv"}, {"outputPath", image}}),
              std::string(kReportOverImage) + image);

    call_ok(state, "stop_scan", {{"scanId", scan}});
    EXPECT_EQ(testing::wait_for_scan_end(state, scan)["stage"], "Cancelled");
    call_ok(state, "export_scan_report", {{"scanId", "scan-a"}, {"format", "csv"}, {"outputPath", mount + "/report.csv"}});
    EXPECT_TRUE(testing::read_text(mount + "/report.csv").starts_with("\xEF\xBB\xBFid,path,"));
    // The backing file stays guarded after the scan: it was read in this run.
    EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", "scan-a"}, {"format", "csv"}, {"outputPath", image}}),
              std::string(kReportOverImage) + image);
    loops.unmount_all();
    EXPECT_EQ(std::filesystem::file_size(image), image_bytes.size());
}

// The first scan's session is written into a folder on an ext4 volume after that scan shows
// Completed (a large report waits for the page's first request first); a scan of that volume
// started at that moment is refused, naming the write, rather than have the session land in the
// free space it searches. Once the session is in place the volume is scanned as usual.
TEST(RunningScan, AScanOfAVolumeASessionIsBeingWrittenToIsRefusedUntilItIsInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
    testing::TempDir tmp;
    const std::string image = tmp.str() + "/volume.img";
    const std::string mount = tmp.str() + "/mnt";
    testing::LoopDevices loops;
    const auto loop = loops.mount_new_ext4(image, "256M", mount);
    if (!loop) GTEST_SKIP() << "no ext4 volume could be made, attached and mounted";
    testing::ScopedEnv data_home("XDG_DATA_HOME", mount + "/data");

    AppState state;
    const std::string loop_device = *loop;
    // Enough rows that the session is written well after Completed.
    state.scan_engine = [loop_device](VolumeInfo volume, const ScanOptions&, const StopFlag&, ProgressSink&,
                                      ReportSink&) -> Result<ScanReport, CoreError> {
        ScanReport report = testing::make_report("", {});
        const size_t rows = volume.id == loop_device ? 1 : 60'000;
        for (size_t i = 0; i < rows; ++i)
            report.results.push_back(testing::make_file("f-" + std::to_string(i), "\\d\\f" + std::to_string(i) + ".txt"));
        report.volume = std::move(volume);
        return report;
    };
    const std::string fixture = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    const json first_volume = call_ok(state, "list_image_partitions", {{"path", fixture}})[0];
    const json loop_volume = call_ok(state, "list_disk_partitions", {{"diskId", *loop}})[0];

    const std::string first = call_ok(state, "start_scan_prepared", {{"volume", first_volume}, {"options", quick_scan()}});
    for (int i = 0; i < 60000; ++i) {
        if (call_ok(state, "get_scan_progress", {{"scanId", first}})["stage"] == "Completed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string second = call_ok(state, "start_scan_prepared", {{"volume", loop_volume}, {"options", quick_scan()}});
    const json refused = testing::wait_for_scan_end(state, second);
    EXPECT_EQ(refused["stage"], "Failed");
    EXPECT_EQ(refused["message"], "This volume cannot be scanned while the program writes a scan's session file to " +
                                      mount + "/data/brindlecrest/sessions; scan it once that has ended");

    const json sessions = call_ok(state, "list_saved_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["id"], first);
    EXPECT_EQ(call_ok(state, "get_scan_progress", {{"scanId", first}})["message"], "Scan complete");
    const std::string third = call_ok(state, "start_scan_prepared", {{"volume", loop_volume}, {"options", quick_scan()}});
    EXPECT_EQ(testing::wait_for_scan_end(state, third)["stage"], "Completed");
}

// Deleting a session writes to the volume that holds it, where a scan of that volume looks for removed
// names: with the sessions folder on an ext4 volume under scan, the delete is refused as the save is,
// and the file stays; once the scan has ended the session is deleted.
TEST(RunningScan, ASessionOnTheVolumeBeingScannedIsDeletedOnlyOnceTheScanHasEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach and mount a loop device";
    testing::TempDir tmp;
    const std::string image = tmp.str() + "/volume.img";
    const std::string mount = tmp.str() + "/mnt";
    testing::LoopDevices loops;
    const auto loop = loops.mount_new_ext4(image, "8M", mount);
    if (!loop) GTEST_SKIP() << "no ext4 volume could be made, attached and mounted";
    testing::ScopedEnv data_home("XDG_DATA_HOME", mount + "/data");
    const std::filesystem::path sessions = mount + "/data/brindlecrest/sessions";
    std::filesystem::create_directories(sessions);
    ScanReport saved = testing::make_report("scan-5", {testing::make_file("a-1", "\\a.txt")});
    saved.volume.id = tmp.str() + "/other.img";
    testing::write_text(sessions / "scan-5.json", serialize_report_compact(saved));

    AppState state;
    std::atomic<bool> reading{false};
    state.scan_engine = [&reading](VolumeInfo, const ScanOptions&, const StopFlag& stop, ProgressSink&,
                                   ReportSink&) -> Result<ScanReport, CoreError> {
        reading = true;
        while (!stop.is_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return err(CoreError::stopped());
    };
    testing::store(state, "scan-a", testing::make_report("scan-a", {testing::make_file("a-1", "\\a.txt")}));
    json disk = call_ok(state, "list_disk_partitions", {{"diskId", *loop}});
    ASSERT_FALSE(disk.empty()) << disk.dump();
    const std::string scan = call_ok(state, "start_scan_prepared", {{"volume", disk[0]}, {"options", quick_scan()}});
    for (int i = 0; i < 2000 && !reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reading) << call_ok(state, "get_scan_progress", {{"scanId", scan}}).dump();

    EXPECT_EQ(call_err(state, "delete_session", {{"sessionId", "scan-5"}}), kSessionDeleteUnderScan);
    EXPECT_TRUE(std::filesystem::exists(sessions / "scan-5.json"));
    EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-a"}}),
              "Recovery output cannot be written to a volume that a running scan is reading; choose another "
              "folder or wait for that scan to end");
    // A session that is not there asks for no write, and is gone as before.
    call_ok(state, "delete_session", {{"sessionId", "scan-6"}});

    call_ok(state, "stop_scan", {{"scanId", scan}});
    EXPECT_EQ(testing::wait_for_scan_end(state, scan)["stage"], "Cancelled");
    call_ok(state, "delete_session", {{"sessionId", "scan-5"}});
    EXPECT_FALSE(std::filesystem::exists(sessions / "scan-5.json"));
    EXPECT_EQ(call_ok(state, "list_saved_sessions"), json::array());
    loops.unmount_all();
}

// Every step asked for on FAT: the residual MFT step has nothing to do there and ends Skipped, also
// when the signature step after it runs.
TEST_F(EndToEnd, AStepTheFileSystemHasNothingForEndsSkipped) {
    const std::string image = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    call_ok(state, "open_disk_image", {{"path", image}});
    json partitions = call_ok(state, "list_image_partitions", {{"path", image}});
    ASSERT_EQ(partitions.size(), 1u);
    json volume = partitions[0];
    ASSERT_EQ(volume["fs_type"], "FAT32");
    json options = quick_scan();
    options["raw_mft_scan"] = true;
    options["signature_scan"] = true;
    const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", options}});
    json done = testing::wait_for_scan_end(state, id);
    ASSERT_EQ(done["stage"], "Completed") << done.dump();
    ASSERT_EQ(done["steps"].size(), 4u);
    EXPECT_EQ(done["steps"][2]["key"], "ResidualMft");
    EXPECT_EQ(done["steps"][2]["status"], "Skipped");
    EXPECT_EQ(done["steps"][2]["message"], "FAT does not use MFT; residual MFT scan skipped");
    EXPECT_EQ(done["steps"][1]["status"], "Completed");
    EXPECT_EQ(done["steps"][3]["key"], "Signature");
    EXPECT_NE(done["steps"][3]["status"], "Pending");
}

TEST_F(EndToEnd, AnImageNotOpenedHereIsNotScanned) {
    const std::string image = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    json volume = {{"id", image},          {"label", nullptr},       {"mount_point", "x @ 0x0"},
                   {"fs_type", "FAT32"},    {"total_bytes", nullptr}, {"available_bytes", nullptr},
                   {"media_kind", "Unknown"}, {"is_system", false},  {"is_read_only_scan_supported", true},
                   {"reason", nullptr},     {"read_offset", 0}};
    const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
    json done = testing::wait_for_scan_end(state, id);
    EXPECT_EQ(done["stage"], "Failed");
    EXPECT_EQ(done["message"], "Selected volume not found: " + image);
}

// A report that points into a real image: preview and recovery read its bytes back.
TEST_F(EndToEnd, PreviewAndRecoveryReadTheStoredReport) {
    const std::string image = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    const std::vector<uint8_t> bytes = bcx::testing::load_fixture("partitions/bare_fat32.img.gz");
    RecoverableFile boot = testing::make_file("raw-0", "\\boot.bin", 512);
    boot.source = DiscoverySource::Signature;
    boot.raw_offset = 0;
    boot.raw_length = 512;
    ScanReport report = testing::make_report("scan-p", {boot});
    report.volume.id = image;
    report.volume.mount_point = "img @ 0x0";
    testing::store(state, "scan-p", report);

    json preview = call_ok(state, "preview_file_content", {{"scanId", "scan-p"}, {"fileId", "raw-0"}, {"maxBytes", 100000}});
    EXPECT_EQ(preview["file_id"], "raw-0");
    EXPECT_EQ(preview["bytes"].get<std::vector<uint8_t>>(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512));
    EXPECT_EQ(preview["truncated"], false);
    preview = call_ok(state, "preview_file_content", {{"scanId", "scan-p"}, {"fileId", "raw-0"}, {"maxBytes", 16}});
    EXPECT_EQ(preview["bytes"].size(), 16u);
    EXPECT_EQ(preview["truncated"], true);
    preview = call_ok(state, "preview_file_content", {{"scanId", "scan-p"}, {"fileId", "raw-0"}, {"maxBytes", 0}});
    EXPECT_EQ(preview["bytes"], json::array());
    EXPECT_EQ(preview["truncated"], true);
    EXPECT_EQ(call_err(state, "preview_file_content", {{"scanId", "scan-p"}, {"fileId", "nope"}, {"maxBytes", 1}}),
              "Scan result not found: nope");

    const std::string out = home.dir().str() + "/recovered";
    json batch = call_ok(state, "recover_selected_files",
                         {{"scanId", "scan-p"}, {"fileIds", {"raw-0", "missing"}}, {"outputDir", out}});
    ASSERT_EQ(batch["recovered"].size(), 1u);
    EXPECT_EQ(batch["recovered"][0]["bytes_written"], 512);
    EXPECT_EQ(batch["recovered"][0]["sha256"].get<std::string>().size(), 64u);
    const std::string written = testing::read_text(batch["recovered"][0]["output_path"].get<std::string>());
    EXPECT_EQ(written, std::string(bytes.begin(), bytes.begin() + 512));
    ASSERT_EQ(batch["failed"].size(), 1u);
    EXPECT_EQ(batch["failed"][0]["file_id"], "missing");
    EXPECT_EQ(call_err(state, "recover_selected_files", {{"scanId", "scan-x"}, {"fileIds", json::array()}, {"outputDir", out}}),
              "Scan is not complete yet: scan-x");
}

// A hand-edited session cannot make recovery give more than the volume holds: a row of 20,000 runs
// over the same two clusters (80 MB from a small image) and one whose sparse run makes it 1 GiB keep
// only the runs before the first impossible one, and recovery writes what those give.
TEST_F(EndToEnd, ALoadedRowGivesNoMoreThanItsVolume) {
    const std::string image = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    const uint64_t volume_bytes = bcx::testing::load_fixture("partitions/bare_fat32.img.gz").size();
    auto mapped = [](uint64_t vcn, uint64_t offset) { return DataRun{vcn, offset / 4096, 1, offset, 4096}; };
    RecoverableFile repeated = testing::make_file("mft-40", "\\repeated.bin", 20000 * 4096);
    for (uint64_t i = 0; i < 20000; ++i) repeated.data_runs.push_back(mapped(i, 4096 * (i % 2)));
    RecoverableFile vast = testing::make_file("mft-41", "\\vast.bin", (uint64_t{1} << 30) + 4096);
    vast.data_runs = {mapped(0, 0), DataRun{1, std::nullopt, (uint64_t{1} << 30) / 4096, std::nullopt, uint64_t{1} << 30}};
    ScanReport report = testing::make_report("scan-77", {repeated, vast});
    report.volume.id = image;
    report.volume.mount_point = "img @ 0x0";
    report.volume.total_bytes = volume_bytes;
    std::filesystem::create_directories(home.sessions());
    testing::write_text(home.sessions() / "scan-77.json", serialize_report_compact(report));
    ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-77"}}), "scan-77");

    const std::string out = home.dir().str() + "/recovered";
    const json batch = call_ok(state, "recover_selected_files",
                               {{"scanId", "scan-77"}, {"fileIds", {"mft-40", "mft-41"}}, {"outputDir", out}});
    ASSERT_EQ(batch["recovered"].size(), 2u) << batch.dump();
    for (const json& file : batch["recovered"]) {
        SCOPED_TRACE(file["file_id"].get<std::string>());
        EXPECT_EQ(file["bytes_written"], file["file_id"] == "mft-40" ? 8192 : 4096);
        EXPECT_LE(std::filesystem::file_size(file["output_path"].get<std::string>()), volume_bytes);
    }
}

// A loaded row's holes are held to what its volume's own file system holds, read from the volume,
// whatever the session says of its format or size: on the FAT32 image a row of 4 KiB of data and a
// forged hole keeps only its data when it loads. With the image away at load the session loads as
// it is, and recovery, once the image is back, holds the rows to the volume it opens. Either way the
// row gives its 4 KiB and ends, and a row of only the forged hole fails at once, saying why. Unheld,
// each wrote zeros with no end.
TEST_F(EndToEnd, ALoadedRowIsHeldToTheFormatOfTheVolumeItself) {
    const std::string fixture = bcx::testing::fixture_to_temp_file("partitions/bare_fat32.img.gz");
    auto sparse = [](uint64_t vcn, uint64_t len) { return DataRun{vcn, std::nullopt, len / 4096, std::nullopt, len}; };
    struct Case {
        const char* name;
        std::optional<uint64_t> volume_bytes;
        uint64_t sparse_bytes;
        const char* fs;
        bool away_at_load;
    };
    const Case cases[] = {{"no volume size", std::nullopt, uint64_t{1} << 42, "FAT32", false},
                          {"a volume size of 2^63", uint64_t{1} << 63, uint64_t{1} << 62, "FAT32", false},
                          {"no format named", std::nullopt, uint64_t{1} << 42, "", false},
                          {"NTFS named", uint64_t{1} << 63, uint64_t{1} << 42, "NTFS", false},
                          {"the image away at load", std::nullopt, uint64_t{1} << 42, "NTFS", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = home.dir().str() + "/volume-" + std::to_string(&c - cases) + ".img";
        if (!c.away_at_load) std::filesystem::copy_file(fixture, image);
        RecoverableFile headed = testing::make_file("mft-42", "\\headed.vhd", 4096 + c.sparse_bytes);
        headed.data_runs = {DataRun{0, 0, 1, 0, 4096}, sparse(1, c.sparse_bytes)};
        RecoverableFile hollow = testing::make_file("mft-43", "\\hollow.vhd", c.sparse_bytes);
        hollow.data_runs = {sparse(0, c.sparse_bytes)};
        ScanReport report = testing::make_report("scan-78", {headed, hollow});
        report.volume.id = image;
        report.volume.mount_point = "img @ 0x0";
        report.volume.total_bytes = c.volume_bytes;
        report.volume.fs_type = c.fs;
        std::filesystem::create_directories(home.sessions());
        testing::write_text(home.sessions() / "scan-78.json", serialize_report_compact(report));
        ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-78"}}), "scan-78");
        const std::vector<RecoverableFile>& loaded = (*state.reports->get("scan-78").value())->report().results;
        if (c.away_at_load) {
            EXPECT_EQ(loaded, report.results);
            std::filesystem::copy_file(fixture, image);
        } else {
            ASSERT_EQ(loaded.size(), 2u);
            EXPECT_EQ(loaded[0].data_runs, std::vector<DataRun>{headed.data_runs[0]});
            EXPECT_TRUE(loaded[1].data_runs.empty());
        }

        const std::string out = home.dir().str() + "/recovered-" + std::to_string(&c - cases);
        const json batch = call_ok(state, "recover_selected_files",
                                   {{"scanId", "scan-78"}, {"fileIds", {"mft-42", "mft-43"}}, {"outputDir", out}});
        const std::string refused = fmt::format("Data run 1 of {} bytes is a hole, and FAT32 files have none; it and "
                                                "the runs after it were refused when {}",
                                                c.sparse_bytes,
                                                c.away_at_load ? "recovery read the volume" : "the session was loaded");
        ASSERT_EQ(batch["recovered"].size(), 1u) << batch.dump();
        EXPECT_EQ(batch["recovered"][0]["file_id"], "mft-42");
        EXPECT_EQ(batch["recovered"][0]["bytes_written"], 4096);
        EXPECT_EQ(batch["recovered"][0]["quality"], "Partial");
        const json& warnings = batch["recovered"][0]["warnings"];
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Data run 2" + refused.substr(10)), warnings.end())
            << warnings.dump();
        ASSERT_EQ(batch["failed"].size(), 1u) << batch.dump();
        EXPECT_EQ(batch["failed"][0]["file_id"], "mft-43");
        EXPECT_EQ(batch["failed"][0]["error"],
                  "Unable to recover requested file: \\hollow.vhd has no readable data runs: " + refused);
    }
}

// A sparse file may be larger than its volume, and a scan keeps such a row: ntfs-sparse holds a deleted
// vast.vhd of 64 KiB, a 1 TiB hole and 64 KiB on a 64 MiB volume made by mkntfs and ntfs-3g. Once a
// second scan has sent the first scan's report back to the session file it wrote, that report reads
// back as it was: the same three runs, rating, notes and warnings. Loaded from Scan History, the same
// file is checked as any other, and the row keeps its three runs: NTFS holds a file of 1 TiB.
TEST_F(EndToEnd, AScansOwnReportReadsBackAsItWas) {
    const std::string image = bcx::testing::fixture_to_temp_file("ntfs/ntfs-sparse.img.gz");
    call_ok(state, "open_disk_image", {{"path", image}});
    json volume = call_ok(state, "list_image_partitions", {{"path", image}})[0];
    auto scan = [&] {
        const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
        EXPECT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        return id;
    };
    auto stored = [&](const std::string& id) { return state.reports->get(id).value().value(); };
    auto vast_of = [](const ScanReport& report) {
        auto it = std::find_if(report.results.begin(), report.results.end(),
                               [](const RecoverableFile& f) { return f.path == "\\vast.vhd"; });
        return it == report.results.end() ? std::optional<RecoverableFile>() : std::optional(*it);
    };
    const std::string first = scan();
    const ScanReport before = stored(first)->report();
    const auto vast = vast_of(before);
    ASSERT_TRUE(vast);
    ASSERT_EQ(vast->data_runs.size(), 3u);
    EXPECT_EQ(vast->data_runs[1].byte_len, uint64_t{1} << 40);
    EXPECT_FALSE(vast->data_runs[1].byte_offset);
    EXPECT_EQ(vast->size, (uint64_t{1} << 40) + 2 * 65536);

    scan();
    ASSERT_FALSE(stored(first)->holds_rows());
    EXPECT_EQ(stored(first)->report(), before);

    ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", first}}), first);
    const auto loaded = vast_of(stored(first)->report());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *vast);
}

// A removed sparse file larger than its volume (ext4_sparse, ext3_sparse: 40 MiB of three 8 KiB pieces
// and holes on a 16 MiB volume, beside a 1 MiB file preallocated with only its head written), saved by
// the scan and loaded by a fresh process, comes back as it was. A forged copy of its row, its size
// 2^62 and a last hole to match, keeps only the runs before that hole: no ext volume holds it.
TEST_F(EndToEnd, ASparseFileLargerThanItsVolumeComesBackWholeFromALoadedSession) {
    for (const char* name : {"ext4_sparse", "ext3_sparse"}) {
        SCOPED_TRACE(name);
        const std::string image = bcx::testing::fixture_to_temp_file(std::string("ext/") + name + ".img.gz");
        const json manifest = json::parse(bcx::testing::load_fixture_text(std::string("ext/") + name + ".json"));
        const json volume = call_ok(state, "list_image_partitions", {{"path", image}})[0];
        const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
        ASSERT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        const ScanReport scanned = state.reports->get(id).value().value()->report();
        ASSERT_LT(*scanned.volume.total_bytes, uint64_t{40} << 20);

        testing::FakeSystemTree tree2;
        AppState later(tree2.root());
        ASSERT_EQ(call_ok(later, "load_session", {{"sessionId", id}}), id);
        std::map<std::string, std::string> id_of;
        for (const RecoverableFile& row : later.reports->get(id).value().value()->report().results)
            id_of[row.path] = row.id;
        json ids = json::array();
        for (const json& e : manifest["entries"])
            if (e["intact"].get<bool>()) ids.push_back(id_of[e["path"].get<std::string>()]);
        const std::string out = home.dir().str() + "/recovered-" + name;
        const json batch =
            call_ok(later, "recover_selected_files", {{"scanId", id}, {"fileIds", ids}, {"outputDir", out}});
        ASSERT_EQ(batch["recovered"].size(), ids.size()) << batch.dump();
        for (const json& e : manifest["entries"]) {
            if (!e["intact"].get<bool>()) continue;
            SCOPED_TRACE(e["path"].get<std::string>());
            const auto got = std::find_if(batch["recovered"].begin(), batch["recovered"].end(),
                                          [&](const json& f) { return f["file_id"] == id_of[e["path"]]; });
            ASSERT_NE(got, batch["recovered"].end());
            EXPECT_EQ((*got)["bytes_written"], e["size"]);
            const std::string written = testing::read_text((*got)["output_path"].get<std::string>());
            EXPECT_EQ(sha256_of(written), e["sha256"].get<std::string>());
        }

        const auto sparse = std::find_if(scanned.results.begin(), scanned.results.end(),
                                         [](const RecoverableFile& f) { return f.path == "\\sparse.bin"; });
        ASSERT_NE(sparse, scanned.results.end());
        RecoverableFile forged = *sparse;
        forged.id = "forged";
        forged.size = uint64_t{1} << 62;
        const uint64_t hole = forged.size - sparse->size;
        forged.data_runs.push_back(DataRun{0, std::nullopt, hole / 4096, std::nullopt, hole});
        ScanReport report = scanned;
        report.id = "scan-92";
        report.results = {forged};
        testing::write_text(home.sessions() / "scan-92.json", serialize_report_compact(report));
        ASSERT_EQ(call_ok(later, "load_session", {{"sessionId", "scan-92"}}), "scan-92");
        const RecoverableFile& loaded = later.reports->get("scan-92").value().value()->report().results.at(0);
        EXPECT_EQ(loaded.data_runs, sparse->data_runs);
        EXPECT_TRUE(loaded.notes.back().ends_with("refused when the session was loaded")) << loaded.notes.back();
        const json held = call_ok(later, "recover_selected_files",
                                  {{"scanId", "scan-92"}, {"fileIds", {"forged"}}, {"outputDir", out + "-forged"}});
        ASSERT_EQ(held["recovered"].size(), 1u) << held.dump();
        EXPECT_EQ(held["recovered"][0]["bytes_written"], sparse->size);
    }
}

// A saved scan of a 64 MiB ext4 of 4 KiB blocks (ext4_forged_maps), edited: a hole of 256 TiB in runs
// that imply 64 KiB blocks; the format named NTFS and a hole of 8 PiB in runs that imply 2 MiB
// clusters; the real sparse row's last hole stretched so that its last 8 KiB end past 16 TiB. Each
// keeps only the runs before the first that passes 2^32 of the volume's own blocks, whatever the
// session says. The real row, 4.5 GiB of pieces and holes, loads whole. With the image away at
// load every row loads as it is; once it is back, recovery holds the rows it is given the same way
// and writes what they keep, and a row of only a forged hole fails at once, saying why.
TEST_F(EndToEnd, ALoadedRowsHolesAreHeldToTheBlocksOfItsOwnVolume) {
    const std::string image = bcx::testing::fixture_to_temp_file("ext/ext4_forged_maps.img.gz");
    const json volume = call_ok(state, "list_image_partitions", {{"path", image}})[0];
    const std::string id = call_ok(state, "start_scan_prepared", {{"volume", volume}, {"options", quick_scan()}});
    ASSERT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
    const ScanReport scanned = state.reports->get(id).value().value()->report();
    const auto real = std::find_if(scanned.results.begin(), scanned.results.end(),
                                   [](const RecoverableFile& f) { return f.path == "\\big_sparse.bin"; });
    ASSERT_NE(real, scanned.results.end());
    ASSERT_GE(real->data_runs.size(), 3u);
    ASSERT_TRUE(real->data_runs.front().byte_offset);
    ASSERT_TRUE(real->data_runs.back().byte_offset);
    ASSERT_FALSE(real->data_runs[real->data_runs.size() - 2].byte_offset);

    constexpr uint64_t kTiB = uint64_t{1} << 40;
    // The real row's first piece read as one cluster of `cluster` bytes, then a hole to `size`.
    auto one_cluster_and_hole = [&](const std::string& row_id, uint64_t cluster, uint64_t size) {
        RecoverableFile row = *real;
        row.id = row_id;
        row.size = size;
        DataRun head = real->data_runs.front();
        head.clusters = 1;
        head.byte_len = cluster;
        row.data_runs = {head, DataRun{1, std::nullopt, (size - cluster) / cluster, std::nullopt, size - cluster}};
        return row;
    };
    RecoverableFile wide = one_cluster_and_hole("wide", 65536, 256 * kTiB);
    RecoverableFile vast = one_cluster_and_hole("vast", 2 << 20, 8192 * kTiB);
    RecoverableFile stretched = *real;
    stretched.id = "stretched";
    uint64_t before_last = 0;
    for (size_t i = 0; i + 2 < real->data_runs.size(); ++i) before_last += real->data_runs[i].byte_len;
    DataRun& last_hole = stretched.data_runs[stretched.data_runs.size() - 2];
    last_hole.byte_len = 16 * kTiB - before_last;
    last_hole.clusters = last_hole.byte_len / 4096;
    stretched.size = 16 * kTiB + stretched.data_runs.back().byte_len;
    RecoverableFile hollow = one_cluster_and_hole("hollow", 4096, 32 * kTiB);
    hollow.data_runs.erase(hollow.data_runs.begin());

    const std::string past_blocks =
        "bytes brings the file's runs to more than 17592186044416 bytes, the largest file ext4 holds with the volume's "
        "4096-byte blocks; it and the runs after it were refused when ";
    struct Edit {
        const RecoverableFile& row;
        size_t kept;
        std::string note;  // the refused run's number and length
    };
    const Edit edits[] = {{wide, 1, "Data run 2 of 281474976645120 "},
                          {vast, 1, "Data run 2 of 9007199252643840 "},
                          {stretched, real->data_runs.size() - 1,
                           fmt::format("Data run {} of {} ", real->data_runs.size(), real->data_runs.back().byte_len)},
                          {hollow, 0, "Data run 1 of 35184372084736 "},
                          {*real, real->data_runs.size(), ""}};
    const std::string away = home.dir().str() + "/away.img";
    for (const bool away_at_load : {false, true}) {
        SCOPED_TRACE(away_at_load ? "the image away at load" : "the image there at load");
        ScanReport report = scanned;
        report.id = "scan-93";
        report.volume.fs_type = "NTFS";
        if (away_at_load) report.volume.id = away;
        report.results.clear();
        for (const Edit& e : edits) report.results.push_back(e.row);
        testing::write_text(home.sessions() / "scan-93.json", serialize_report_compact(report));
        ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-93"}}), "scan-93");
        const std::vector<RecoverableFile>& loaded = state.reports->get("scan-93").value().value()->report().results;
        ASSERT_EQ(loaded.size(), std::size(edits));
        for (size_t i = 0; i < std::size(edits); ++i) {
            SCOPED_TRACE(edits[i].row.id);
            const std::vector<DataRun>& runs = edits[i].row.data_runs;
            const size_t kept = away_at_load ? runs.size() : edits[i].kept;
            EXPECT_EQ(loaded[i].data_runs, std::vector<DataRun>(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(kept)));
            if (kept < runs.size())
                EXPECT_EQ(loaded[i].notes.back(), edits[i].note + past_blocks + "the session was loaded");
        }
        if (away_at_load) std::filesystem::copy_file(image, away);

        const std::string out = home.dir().str() + "/recovered-93-" + std::to_string(away_at_load);
        const json batch = call_ok(state, "recover_selected_files",
                                   {{"scanId", "scan-93"}, {"fileIds", {"wide", "vast", "hollow"}}, {"outputDir", out}});
        const std::string when = away_at_load ? "recovery read the volume" : "the session was loaded";
        ASSERT_EQ(batch["recovered"].size(), 2u) << batch.dump();
        for (const json& file : batch["recovered"]) {
            const Edit& e = file["file_id"] == "wide" ? edits[0] : edits[1];
            SCOPED_TRACE(e.row.id);
            EXPECT_EQ(file["bytes_written"], e.row.data_runs[0].byte_len);
            EXPECT_NE(file["quality"], "Excellent");
            const json& warnings = file["warnings"];
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), e.note + past_blocks + when), warnings.end())
                << warnings.dump();
        }
        ASSERT_EQ(batch["failed"].size(), 1u) << batch.dump();
        EXPECT_EQ(batch["failed"][0]["error"], "Unable to recover requested file: \\big_sparse.bin has no readable "
                                               "data runs: " + edits[3].note + past_blocks + when);
    }
}

// Real scans of fixture images, saved by the scan and loaded by a fresh process: the loaded report
// writes the very bytes of its session file again.
TEST_F(EndToEnd, ALoadedSessionIsTheSavedReportByteForByte) {
    for (const char* fixture : {"partitions/bare_ntfs.img.gz", "partitions/bare_fat32.img.gz", "ntfs/ntfs-basic.img.gz"}) {
        SCOPED_TRACE(fixture);
        const std::string image = bcx::testing::fixture_to_temp_file(fixture);
        call_ok(state, "open_disk_image", {{"path", image}});
        json partitions = call_ok(state, "list_image_partitions", {{"path", image}});
        ASSERT_FALSE(partitions.empty());
        const std::string id =
            call_ok(state, "start_scan_prepared", {{"volume", partitions[0]}, {"options", quick_scan()}});
        ASSERT_EQ(testing::wait_for_scan_end(state, id)["stage"], "Completed");
        call_ok(state, "list_saved_sessions");  // waits for the session write
        const std::string saved = testing::read_text((home.sessions() / (id + ".json")).string());
        ASSERT_FALSE(saved.empty());

        testing::FakeSystemTree tree2;
        AppState later(tree2.root());
        EXPECT_EQ(call_ok(later, "load_session", {{"sessionId", id}}), id);
        auto stored = later.reports->get(id).value();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(session_json((*stored)->report(), id), saved);
    }
}

}  // namespace
}  // namespace bcx
