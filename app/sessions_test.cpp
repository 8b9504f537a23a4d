#include "app/sessions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "app/saved_reports.h"
#include "app/session_file.h"
#include "app/test_support.h"
#include "platform/fake_system_tree.h"
#include "records/json_read.h"
#include "tests/support/fixture.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_err;
using testing::call_ok;
using testing::make_file;
using testing::make_report;
using testing::with_stored_count;

// Bytes this process has read from files so far, or nothing where the kernel keeps no count.
std::optional<uint64_t> bytes_read_so_far() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

// `parts` written one after another with a hole of `hole_bytes` where each part but the last ends
// (a sparse file: the holes take no disk).
void write_with_holes(const std::filesystem::path& p, const std::vector<std::string>& parts, off_t hole_bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) at += hole_bytes;
        ASSERT_EQ(::pwrite(fd, parts[i].data(), parts[i].size(), at), static_cast<ssize_t>(parts[i].size()));
        at += static_cast<off_t>(parts[i].size());
    }
    ASSERT_EQ(::ftruncate(fd, at), 0);
    ::close(fd);
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(SessionFiles, IdsAreFilteredToSafeFileNames) {
    testing::SessionHome home;
    auto path = session_file_path("scan-17/../x");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, (home.sessions() / "scan-17x.json").string());
    for (const char* bad : {"../", "", "/.", "é"}) {
        SCOPED_TRACE(bad);
        auto r = session_file_path(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(command_error_to_string(r.error()), "Unable to access the session storage directory");
    }
    AppState state;
    EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "../"}}), "Unable to access the session storage directory");
    EXPECT_EQ(call_err(state, "delete_session", {{"sessionId", "/"}}), "Unable to access the session storage directory");
}

TEST(SessionFiles, FolderFallsBackToTheHomeFolder) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv home_env("HOME", home.str());
    auto dir = sessions_dir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, home.str() + "/.local/share/brindlecrest/sessions");
    // A relative XDG_DATA_HOME is not a data home.
    testing::ScopedEnv relative("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(*sessions_dir(), home.str() + "/.local/share/brindlecrest/sessions");
}

// With the data folder on the scanned volume no folder is made there: a session write is refused
// before any missing folder is created, and listing sessions makes none (a missing folder lists
// nothing). The FUSE case goes through the mount table the scanned-volume check reads.
TEST(SessionFiles, NoFolderIsMadeOnTheScannedVolume) {
    testing::FakeSystemTree system;
    testing::TempDir data;
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.str());
    struct stat folder {};
    ASSERT_EQ(::stat(data.str().c_str(), &folder), 0);
    system.write("/images/scanned.img", "image bytes");
    system.add_mount(50, std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev)), "/",
                     "/mnt/image", "fuse", "/images/scanned.img");
    struct Case {
        const char* name;
        std::string volume_id;
        std::string mount_point;
    };
    const Case cases[] = {
        {"a FUSE mount of the scanned image file", system.host("/images/scanned.img").string(), "scanned.img"},
        {"the scanned partition's mount point", "/dev/sdz1", data.str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state(system.root());
        EXPECT_EQ(call_ok(state, "list_saved_sessions"), json::array());
        ScanReport report = make_report("scan-9", {make_file("fat-1-1", "\\a.txt")});
        report.volume.id = c.volume_id;
        report.volume.mount_point = c.mount_point;
        testing::store(state, "scan-9", report);
        EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-9"}}),
                  "Recovery output cannot be written to the source volume being scanned");
        EXPECT_FALSE(checked_session_file_path("scan-9", report.volume, system.root()).ok());
        EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "scan-9"}}), "Session not found: scan-9");
        EXPECT_TRUE(call_ok(state, "delete_session", {{"sessionId", "scan-9"}}).is_null());
        EXPECT_FALSE(std::filesystem::exists(data.path() / "brindlecrest"));
    }
    // Elsewhere the write makes the folder as before.
    AppState state;
    testing::store(state, "scan-9", make_report("scan-9", {}));
    EXPECT_TRUE(call_ok(state, "save_session", {{"scanId", "scan-9"}}).is_null());
    EXPECT_TRUE(std::filesystem::exists(data.path() / "brindlecrest" / "sessions" / "scan-9.json"));
}

// The real thing where the machine allows: the data folder inside an ntfs-3g mount of the scanned
// image file itself.
TEST(SessionFiles, NoFolderIsMadeInAnNtfs3gMountOfTheScannedImage) {
    auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount with ntfs-3g";
    if (!run("command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null"))
        GTEST_SKIP() << "ntfs-3g or mkntfs is not installed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    testing::TempDir tmp;
    const std::string dir = std::filesystem::canonical(tmp.path()).string();
    const std::string image = dir + "/scanned.img";
    const std::string mount = dir + "/mnt";
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    ASSERT_TRUE(run("truncate -s 8M '" + image + "' && mkntfs -q -F -f '" + image + "' >/dev/null 2>&1"));
    if (!run("ntfs-3g '" + image + "' '" + mount + "' 2>/dev/null")) GTEST_SKIP() << "ntfs-3g cannot mount here";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)std::system(("umount '" + at + "'").c_str()); }
    } unmount{mount};
    testing::ScopedEnv xdg("XDG_DATA_HOME", mount);

    AppState state;
    EXPECT_EQ(call_ok(state, "list_saved_sessions"), json::array());
    ScanReport report = make_report("scan-9", {make_file("mft-40", "\\a.txt")});
    report.volume.id = image;
    report.volume.mount_point = "scanned.img";
    testing::store(state, "scan-9", report);
    EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-9"}}),
              "Recovery output cannot be written to the source volume being scanned");
    EXPECT_FALSE(std::filesystem::exists(mount + "/brindlecrest"));
}

TEST(SessionFiles, SaveWritesAPrivateFileInAPrivateFolder) {
    testing::SessionHome home;
    AppState state;
    ScanReport report = make_report("scan-42", {make_file("fat-1-1", "\\a.txt"), make_file("fat-2-1", "\\b,\"c\".txt")});
    report.results[0].snapshot_path = "/tmp/snap";
    report.boot_sector = NtfsBootSummary{512, 8, 4096, 1000, 4, 1024};
    report.warnings = {"w"};
    testing::store(state, "scan-42", report);

    EXPECT_TRUE(call_ok(state, "save_session", {{"scanId", "scan-42"}}).is_null());
    const auto file = home.sessions() / "scan-42.json";
    EXPECT_EQ(testing::read_text(file), with_stored_count(report));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(home.sessions()), 0700u);
    EXPECT_EQ(mode_of(home.sessions().parent_path()), 0700u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.sessions())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind

    // Saving again replaces the file.
    report.warnings = {"w2"};
    testing::store(state, "scan-42", report);
    call_ok(state, "save_session", {{"scanId", "scan-42"}});
    EXPECT_NE(testing::read_text(file).find("\"warnings\":[\"w2\"]"), std::string::npos);

    EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-0"}}), "Scan is not complete yet: scan-0");
}

TEST(SessionFiles, LoadStoresTheReportUnderItsFileName) {
    testing::SessionHome home;
    AppState state;
    ScanReport report = make_report("scan-1234", {make_file("fat-1-1", "\\a.txt")});
    report.results[0].snapshot_path = "/tmp/snap";
    std::filesystem::create_directories(home.sessions());
    // The file names the session; the id written inside is only data.
    testing::write_text(home.sessions() / "scan-77.json", serialize_report_compact(report));
    testing::store(state, "scan-77", make_report("scan-77", {}));

    EXPECT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-77"}}), "scan-77");
    EXPECT_FALSE(state.reports->get("scan-1234").value().has_value());
    json list = call_ok(state, "list_scan_results", {{"scanId", "scan-77"}, {"filter", json::object()}});
    ASSERT_EQ(list.size(), 1u);
    ScanReport expected = report;
    expected.id = "scan-77";
    expected.results[0].snapshot_path.reset();
    auto stored = state.reports->get("scan-77").value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->report(), expected);
    json p = call_ok(state, "get_scan_progress", {{"scanId", "scan-77"}});
    EXPECT_EQ(p["stage"], "Completed");
    EXPECT_EQ(p["steps"], json::array());

    EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "scan-9"}}), "Session not found: scan-9");
    testing::write_text(home.sessions() / "bad.json", "{\"id\":1}");
    EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "bad"}}),
              "Data serialization failed: invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(SessionFiles, ALoadedSessionNeverTakesAnIdWeDidNotMake) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    AppState state;
    // A scan of this process still running under scan-500.
    const ScanReport live = make_report("scan-500", {make_file("fat-9-1", "\\live.txt")});
    testing::store(state, "scan-500", live);
    state.stop_flags->put("scan-500", new_stop_flag());
    struct Case {
        const char* name;
        std::string id_in_file;
    };
    const Case cases[] = {
        {"empty", ""},
        {"a path", "../../etc/passwd"},
        {"a running scan", "scan-500"},
        {"not our digits", "scan-12a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(home.sessions() / "s.json",
                            serialize_report_compact(make_report(c.id_in_file, {make_file("fat-1-1", "\\a.txt")})));
        const json id = call_ok(state, "load_session", {{"sessionId", "s"}});
        ASSERT_TRUE(id.is_string());
        const std::string given = id;
        EXPECT_NE(given, c.id_in_file);
        EXPECT_TRUE(given.starts_with("scan-") && given.find_first_not_of("0123456789", 5) == std::string::npos) << given;
        auto stored = state.reports->get(given).value();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)->report().id, given);
    }
    // Nor does a file named after the running scan take its place.
    testing::write_text(home.sessions() / "scan-500.json",
                        serialize_report_compact(make_report("scan-500", {make_file("fat-1-1", "\\a.txt")})));
    EXPECT_NE(call_ok(state, "load_session", {{"sessionId", "scan-500"}}), "scan-500");
    // The running scan's report is untouched.
    EXPECT_EQ((*state.reports->get("scan-500").value())->report(), live);
}

// A session file loaded from Scan History is as hostile as a medium. Runs it places outside its
// volume, and holes that take a row past its size or past the largest file its volume's own file
// system holds, are refused when it loads, each row says so, and everything else in the file is kept
// as it was. The file says FAT32; the volume it names (ntfs-sparse) is NTFS of 4 KiB clusters, and
// that decides: good.vhd, a sparse file larger than its volume, is kept whole, with or without the
// volume's size; forged.vhd, a hole past 2^32 of those clusters, is refused. With the volume gone at
// load, the session still loads and forged.vhd keeps its hole: recovery judges it on the volume it
// opens. A report this program wrote is read back from its own file, its digest intact, when it has
// left memory: that path refuses nothing (last part below).
TEST(SessionFiles, RunsOutsideTheVolumeAreRefusedWhenTheSessionLoads) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    const std::string ntfs = bcx::testing::fixture_to_temp_file("ntfs/ntfs-sparse.img.gz");
    constexpr uint64_t kVolume = 1 << 20;
    auto mapped = [](uint64_t vcn, uint64_t offset, uint64_t len) {
        return DataRun{vcn, offset / 4096, (len + 4095) / 4096, offset, len};
    };
    auto sparse = [](uint64_t vcn, uint64_t len) { return DataRun{vcn, std::nullopt, len / 4096, std::nullopt, len}; };
    RecoverableFile good = make_file("mft-1", "\\good.vhd", (uint64_t{1} << 40) + 8192);
    good.data_runs = {mapped(0, 4096, 4096), sparse(1, uint64_t{1} << 40), mapped(1 + (1 << 28), 8192, 4096)};
    RecoverableFile endless = make_file("mft-2", "\\endless.doc", UINT64_MAX);
    endless.data_runs = {mapped(0, 4096, UINT64_MAX)};
    RecoverableFile past = make_file("mft-3", "\\past.doc", 12288, RecoveryQuality::OverwrittenRisk);
    past.data_runs = {mapped(0, 0, 4096), mapped(1, kVolume - 4096, 8192), mapped(3, 4096, 4096)};
    RecoverableFile forged = make_file("mft-4", "\\forged.vhd", uint64_t{1} << 62);
    forged.data_runs = {mapped(0, 8192, 4096), sparse(1, (uint64_t{1} << 62) - 4096)};
    const std::string endless_note =
        "Data run at byte offset 4096 of 18446744073709551615 bytes lies outside the volume; it and the runs after it "
        "were refused when the session was loaded";
    const std::string past_note = "Data run at byte offset 1044480 of 8192 bytes lies outside the volume; it and the "
                                  "runs after it were refused when the session was loaded";
    const std::string forged_note =
        "Data run 2 of 4611686018427383808 bytes brings the file's runs to more than 17592186044416 bytes, the largest "
        "file NTFS holds with the volume's 4096-byte clusters; it and the runs after it were refused when the "
        "session was loaded";

    struct Case {
        const char* name;
        std::optional<uint64_t> volume_bytes;
        std::string volume_id;
        bool past_refused;
        bool forged_refused;
    };
    const Case cases[] = {{"volume size known", kVolume, ntfs, true, true},
                          {"volume size unknown", std::nullopt, ntfs, false, true},
                          {"the volume gone at load", kVolume, "/nonexistent/image.img", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        ScanReport report = make_report("scan-88", {good, endless, past, forged});
        report.volume.id = c.volume_id;
        report.volume.total_bytes = c.volume_bytes;
        report.warnings = {"an earlier warning"};
        testing::write_text(home.sessions() / "scan-88.json", serialize_report_compact(report));
        EXPECT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-88"}}), "scan-88");
        auto stored = state.reports->get("scan-88").value();
        ASSERT_TRUE(stored.has_value());
        const ScanReport& loaded = (*stored)->report();

        ScanReport expected = report;
        expected.results[1].data_runs.clear();
        expected.results[1].notes.push_back(endless_note);
        expected.results[1].quality = RecoveryQuality::Partial;
        if (c.past_refused) {
            expected.results[2].data_runs.resize(1);
            expected.results[2].notes.push_back(past_note);
        }
        if (c.forged_refused) {
            expected.results[3].data_runs.resize(1);
            expected.results[3].notes.push_back(forged_note);
            expected.results[3].quality = RecoveryQuality::Partial;
        }
        expected.warnings.push_back(std::to_string(1 + c.past_refused + c.forged_refused) +
                                    " result(s) named data runs their volume cannot give (outside it, over one "
                                    "another, or holes past what the file or its format can have); those runs were "
                                    "refused when the session was loaded");
        EXPECT_EQ(loaded, expected);
    }

    // The program's own session file, read back once its report has left memory.
    AppState state;
    ScanReport own = make_report("scan-89", {good, past});
    own.volume.total_bytes = kVolume;
    testing::store(state, "scan-89", own);
    call_ok(state, "save_session", {{"scanId", "scan-89"}});
    ASSERT_EQ(drop_saved_reports(*state.reports, ""), 1u);
    EXPECT_EQ((*state.reports->get("scan-89").value())->report(), own);
}

TEST(SessionFiles, DeleteRemovesTheFileAndAMissingOneIsNoError) {
    testing::SessionHome home;
    AppState state;
    testing::store(state, "scan-5", make_report("scan-5", {}));
    call_ok(state, "save_session", {{"scanId", "scan-5"}});
    ASSERT_TRUE(std::filesystem::exists(home.sessions() / "scan-5.json"));
    EXPECT_TRUE(call_ok(state, "delete_session", {{"sessionId", "scan-5"}}).is_null());
    EXPECT_FALSE(std::filesystem::exists(home.sessions() / "scan-5.json"));
    EXPECT_TRUE(call_ok(state, "delete_session", {{"sessionId", "scan-5"}}).is_null());
    // A loaded report stays loaded.
    EXPECT_TRUE(call_ok(state, "get_scan_progress", {{"scanId", "scan-5"}}).is_object());
}

TEST(SessionFiles, ListIsNewestFirstAndSkipsWhatIsNotASession) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    auto write = [&](const std::string& file, const std::string& id, std::optional<int64_t> completed) {
        ScanReport r = make_report(id, {make_file("fat-1-1", "\\a.txt")});
        r.completed_ms = completed;
        testing::write_text(home.sessions() / file, serialize_report_compact(r));
    };
    write("a.json", "scan-a", 1000);
    write("none.json", "scan-none", std::nullopt);
    write("b.json", "scan-b", 2000);
    write("notes.JSON", "scan-upper", 3000);
    write("c.json.tmp", "scan-tmp", 4000);
    testing::write_text(home.sessions() / "x.json", "not a report");
    ASSERT_EQ(::mkfifo((home.sessions() / "fifo.json").c_str(), 0600), 0);  // never waited on

    AppState state;
    json list = call_ok(state, "list_saved_sessions");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "b");
    EXPECT_EQ(list[1]["id"], "a");
    EXPECT_EQ(list[2]["id"], "none");
    EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "fifo"}}), "Session not found: fifo");
    EXPECT_EQ(list[1], json::parse(R"({"id":"a","label":"image.img @ 0x100000","volume_label":null,
                                       "fs_type":"FAT32","completed_ms":1000,"result_count":1})"));
}

TEST(SessionFiles, ASessionIsNamedByItsFileNotByTheIdWrittenInside) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    AppState state;
    const ScanReport real = make_report("scan-5", {make_file("fat-1-1", "\\real.txt")});
    testing::write_text(home.sessions() / "scan-5.json", session_json(real, "scan-5"));
    const ScanReport evil = make_report("../scan-5", {make_file("fat-2-1", "\\evil.txt")});
    testing::write_text(home.sessions() / "evil.json", session_json(evil, "../scan-5"));
    // A name that no session id leads back to is not offered.
    testing::write_text(home.sessions() / "two words.json", session_json(real, "scan-5"));

    json list = call_ok(state, "list_saved_sessions");
    std::set<std::string> ids;
    for (const auto& s : list) ids.insert(s["id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"evil", "scan-5"}));

    // Load and delete follow the file's name.
    const std::string loaded = call_ok(state, "load_session", {{"sessionId", "evil"}});
    EXPECT_EQ((*state.reports->get(loaded).value())->report().results.at(0).path, "\\evil.txt");
    call_ok(state, "delete_session", {{"sessionId", "evil"}});
    EXPECT_FALSE(std::filesystem::exists(home.sessions() / "evil.json"));
    EXPECT_TRUE(std::filesystem::exists(home.sessions() / "scan-5.json"));

    // Files that share one inner id are each their own entry.
    for (int i = 0; i < 20; ++i)
        testing::write_text(home.sessions() / ("copy-" + std::to_string(i) + ".json"), session_json(real, "scan-5"));
    list = call_ok(state, "list_saved_sessions");
    ids.clear();
    for (const auto& s : list) ids.insert(s["id"].get<std::string>());
    EXPECT_EQ(list.size(), 21u);
    EXPECT_EQ(ids.size(), 21u);
    EXPECT_TRUE(ids.contains("copy-7"));
    EXPECT_EQ(call_ok(state, "load_session", {{"sessionId", "copy-7"}}).get<std::string>().rfind("scan-", 0), 0u);
    call_ok(state, "delete_session", {{"sessionId", "copy-7"}});
    EXPECT_FALSE(std::filesystem::exists(home.sessions() / "copy-7.json"));
    EXPECT_EQ(call_ok(state, "list_saved_sessions").size(), 20u);
}

TEST(SessionFiles, AFileThatWouldNotLoadIsNotListed) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    AppState state;
    const std::string whole = session_json(make_report("scan-1", {make_file("fat-1-1", "\\a.txt")}), "scan-1");
    testing::write_text(home.sessions() / "scan-1.json", whole);
    testing::write_text(home.sessions() / "scan-2.json", whole + "garbage");
    testing::write_text(home.sessions() / "scan-3.json", whole.substr(0, whole.size() / 2));
    json list = call_ok(state, "list_saved_sessions");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "scan-1");
    // What is left out is indeed what a load refuses.
    EXPECT_TRUE(call_err(state, "load_session", {{"sessionId", "scan-2"}}).starts_with("Data serialization failed: trailing characters"));
    EXPECT_TRUE(call_err(state, "load_session", {{"sessionId", "scan-3"}}).starts_with("Data serialization failed: "));
}

// Only a regular file in the sessions folder itself is a session: what a link there leads to, a
// session kept elsewhere or any other file, is neither listed nor loaded, nor read on the way, also
// when no more files may be held open and the file is read whole.
TEST(SessionFiles, ALinkInTheFolderIsNeitherListedNorLoaded) {
    testing::SessionHome home;
    const auto dir = home.sessions();
    std::filesystem::create_directories(dir);
    const auto elsewhere = home.dir().path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::string text = session_json(make_report("scan-1", {make_file("fat-1-1", "\\a.txt")}), "scan-1");
    testing::write_text(dir / "scan-1.json", text);
    testing::write_text(elsewhere / "scan-2.json", text);
    testing::write_text(elsewhere / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    std::filesystem::create_symlink(elsewhere / "scan-2.json", dir / "scan-2.json");
    std::filesystem::create_symlink(elsewhere / "passwd", dir / "scan-3.json");
    std::filesystem::create_symlink("scan-1.json", dir / "scan-4.json");
    std::filesystem::create_symlink(elsewhere / "gone.json", dir / "scan-5.json");
    ASSERT_EQ(::mkfifo((dir / "scan-6.json").c_str(), 0600), 0);

    struct Case {
        const char* what;
        const char* session;
        const char* loads_as;  // nullptr: refused as not found
    };
    const Case cases[] = {
        {"a regular session file", "scan-1", "scan-1"},
        {"a link to a session elsewhere", "scan-2", nullptr},
        {"a link to a file that is not a session", "scan-3", nullptr},
        {"a link to a session in the folder", "scan-4", nullptr},
        {"a link that leads nowhere", "scan-5", nullptr},
        {"a FIFO", "scan-6", nullptr},
    };
    for (const bool held : {true, false}) {
        AppState state;
        if (!held)
            while (state.held_session_files->take()) {
            }
        std::vector<std::string> listed;
        for (const auto& s : call_ok(state, "list_saved_sessions")) listed.push_back(s["id"]);
        EXPECT_EQ(listed, std::vector<std::string>{"scan-1"});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", held open" : ", read whole"));
            if (c.loads_as) EXPECT_EQ(call_ok(state, "load_session", {{"sessionId", c.session}}), c.loads_as);
            else EXPECT_EQ(call_err(state, "load_session", {{"sessionId", c.session}}), std::string("Session not found: ") + c.session);
        }
    }
    // Deleting a link's session removes the link, never what it leads to.
    AppState state;
    call_ok(state, "delete_session", {{"sessionId", "scan-2"}});
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "scan-2.json"));
    EXPECT_EQ(testing::read_text(elsewhere / "scan-2.json"), text);
}

// A session long enough to be read in batches of rows on several threads: loaded, it is the report
// written, byte for byte; broken in a batch or after the last one, it is refused with the error the
// whole text gives.
TEST(SessionFiles, ALongSessionLoadsAsWrittenAndABrokenOneAsItsWholeTextReads) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    ScanReport report = make_report("scan-60", {});
    constexpr size_t kRows = 16000;  // about 36 MB, more than one batch
    for (size_t i = 0; i < kRows; ++i) {
        // The writer's row separator inside a name, escaped there, must not cut the list.
        RecoverableFile f = make_file("mft-" + std::to_string(i), i % 997 == 5 ? "\\},{\"id\":\"x.txt" : "\\a\\f.txt",
                                      512 + i);
        std::vector<uint8_t> content(400 + i % 300);
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<uint8_t>(k * 7 + i);
        f.resident_data = std::move(content);
        f.created_ms = 1500000000000 + static_cast<int64_t>(i);
        report.results.push_back(std::move(f));
    }
    const std::string text = session_json(report, "scan-60");
    ASSERT_GT(text.size(), size_t{33} << 20);
    // Where to break it: a byte of content in the middle rows, and in the last row.
    const size_t middle = text.find("\"resident_data\":[", text.size() / 3) + 17;
    const size_t last = text.rfind("\"resident_data\":[") + 17;
    // The same rows one to a line: no batch is cut, and the error names a line far into the file.
    std::string lines = text;
    for (size_t at = 0; (at = lines.find("},{\"id\":\"", at)) != std::string::npos; at += 3) lines.insert(at + 2, "\n");
    const size_t middle_line = lines.find("\"resident_data\":[", lines.size() / 3) + 17;
    struct Case {
        const char* name;
        const std::string* text;
        std::optional<size_t> broken_at;
    };
    for (const Case& c : {Case{"intact", &text, std::nullopt}, Case{"broken in a batch", &text, middle},
                          Case{"broken in the last row", &text, last},
                          Case{"one row a line, broken in the middle", &lines, middle_line}}) {
        SCOPED_TRACE(c.name);
        std::string written = *c.text;
        if (c.broken_at) written[*c.broken_at] = 'x';
        testing::write_text(home.sessions() / "scan-60.json", written);
        AppState state;
        if (!c.broken_at) {
            ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-60"}}), "scan-60");
            EXPECT_EQ(session_json((*state.reports->get("scan-60").value())->report(), "scan-60"), text);
            continue;
        }
        auto whole = from_json_text<ScanReport>(written);
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "scan-60"}}),
                  "Data serialization failed: " + whole.error().message);
    }
}

// A sparse session file (its head and first row as written, then a hole of gigabytes) is neither
// listed nor loaded, and the load reads no further than the hole's first pieces: its answer is the
// error the text gives at the first NUL byte, as for the same text with a short run of NUL bytes.
TEST(SessionFiles, ASparseFileIsRefusedWithoutReadingItsHole) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    const std::string text = session_json(
        make_report("scan-1", {make_file("fat-1-1", "\\a.txt"), make_file("fat-2-1", "\\b.txt")}), "scan-1");
    const size_t row_end = text.find("},{\"id\":\"") + 1;
    constexpr off_t kHole = off_t{3} << 30;
    constexpr uint64_t kMostRead = uint64_t{256} << 20;
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // a hole between each two
    };
    const Case cases[] = {
        {"a hole after the first row", {text.substr(0, row_end), text.substr(row_end)}},
        {"a hole ahead of the text", {"", text}},
        {"a hole after the report", {text, ""}},
    };
    for (const Case& c : cases) {
        std::string with_nuls;
        for (size_t i = 0; i < c.parts.size(); ++i) with_nuls += (i != 0 ? std::string(16, '\0') : "") + c.parts[i];
        auto whole = from_json_text<ScanReport>(with_nuls);
        ASSERT_FALSE(whole.ok()) << c.name;
        write_with_holes(home.sessions() / "scan-5.json", c.parts, kHole);
        for (const bool held : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held open" : ", not held"));
            AppState state;
            if (!held)
                while (state.held_session_files->take()) {
                }
            EXPECT_EQ(call_ok(state, "list_saved_sessions"), json::array());
            const auto before = bytes_read_so_far();
            EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "scan-5"}}),
                      "Data serialization failed: " + whole.error().message);
            if (const auto after = bytes_read_so_far(); before && after) EXPECT_LT(*after - *before, kMostRead);
        }
    }
}

// White space after a session's text loads, as before; a long run of it is passed over a piece at a
// time, never held whole. Anything else after the text is refused where it begins.
TEST(SessionFiles, WhiteSpaceAfterASessionIsPassedOverInPieces) {
    testing::SessionHome home;
    std::filesystem::create_directories(home.sessions());
    const ScanReport report = make_report("scan-1", {make_file("fat-1-1", "\\a.txt")});
    const std::string text = session_json(report, "scan-1");
    constexpr size_t kLongRun = size_t{80} << 20;
    struct Case {
        const char* name;
        std::string after;
        const char* error;  // nullptr: loads
    };
    const Case cases[] = {
        {"a newline", "\n", nullptr},
        {"a few line ends", "\r\n\n \t\n", nullptr},
        {"80 MiB of spaces", std::string(kLongRun, ' '), nullptr},
        {"80 MiB of spaces, then a byte", std::string(kLongRun, ' ') + "x", "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_text(home.sessions() / "scan-7.json", text + c.after);
        AppState state;
        if (c.error) {
            EXPECT_EQ(call_err(state, "load_session", {{"sessionId", "scan-7"}}),
                      "Data serialization failed: " + from_json_text<ScanReport>(text + c.after).error().message);
            continue;
        }
        ASSERT_EQ(call_ok(state, "load_session", {{"sessionId", "scan-7"}}), "scan-7");
        auto stored = state.reports->get("scan-7").value();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)->report().results, report.results);
        const auto file = (*stored)->session_file();
        ASSERT_TRUE(file);
        // A few pieces, far less than the run of spaces.
        EXPECT_LE(file->held_bytes(), kLongRun / 2);
    }
}

}  // namespace
}  // namespace bcx
