// A volume laid out like a Windows system drive, mounted through ntfs-3g from a read-only loop device
// and scanned as a listed volume is: shortcut clues, same-name copies, thumbnail pictures and the
// snapshot cache all come from it, and a copy recovers byte for byte. As root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "recover/recover_files.h"
#include "scanner/scan_driver.h"
#include "scanner/snapshot_cache.h"
#include "tests/support/fixture.h"
#include "tests/support/null_sinks.h"

namespace bcx {
namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell and returns its standard output with trailing newlines removed;
// if popen fails or nothing is printed the result is empty, which callers read as "not available".
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

using testing::NullProgress;
using testing::NullReports;

// Each step of SetUp that can fail skips the test. m_loop and m_mounted are set only once their
// step has worked, so TearDown undoes just what was done before a skip.
class MountedWindowsVolume : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and FUSE";
        if (run("command -v ntfs-3g").empty()) GTEST_SKIP() << "ntfs-3g is not installed";
        // The process id in the folder name keeps test processes running at the same time from
        // sharing a work folder.
        m_work = fs::temp_directory_path() / ("bcx-winvol-" + std::to_string(getpid()));
        fs::create_directories(m_work / "mnt");
        const std::string image = testing::fixture_to_temp_file("windows/windows-volume.img.gz");
        // -r attaches the image read-only, so the scan cannot change it; --show prints the device
        // name that becomes m_loop, and with stderr dropped a failure leaves the string empty.
        m_loop = run("losetup -f --show -r " + image + " 2>/dev/null");
        if (m_loop.empty()) GTEST_SKIP() << "no loop device could be attached";
        if (std::system(("ntfs-3g -o ro " + m_loop + " " + (m_work / "mnt").string() + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "ntfs-3g could not mount the volume here";
        m_mounted = true;
    }
    void TearDown() override {
        // Unmount comes before detaching the loop device, because the mount still holds that
        // device.
        if (m_mounted) std::system(("umount " + (m_work / "mnt").string()).c_str());
        if (!m_loop.empty()) std::system(("losetup -d " + m_loop).c_str());
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        if (!m_work.empty()) fs::remove_all(m_work, ec);
    }
    // Describes the mounted loop device as a listed volume: its id is the loop device path and its
    // mount point the read-only ntfs-3g folder.
    VolumeInfo volume() const {
        VolumeInfo v;
        v.id = m_loop;
        v.mount_point = (m_work / "mnt").string();
        v.fs_type = "NTFS";
        v.is_read_only_scan_supported = true;
        return v;
    }
    fs::path m_work;
    std::string m_loop;
    bool m_mounted = false;
};

// Returns the first row whose id starts with `prefix` and whose name matches exactly, or nullptr
// when there is none; the prefix separates rows found in different ways that may share a name.
const RecoverableFile* with_prefix(const ScanReport& r, const std::string& prefix, const std::string& name) {
    for (const auto& row : r.results)
        if (row.id.starts_with(prefix) && row.name == name) return &row;
    return nullptr;
}

TEST_F(MountedWindowsVolume, SystemCopiesAreFoundAndRecovered) {
    const auto manifest = nlohmann::json::parse(testing::load_fixture_text("windows/windows-volume.manifest.json"));
    ScanOptions options;
    options.metadata_scan = true;
    NullProgress progress;
    NullReports reports;
    const auto scanned = scan_volume(volume(), options, new_stop_flag(), progress, reports);
    ASSERT_TRUE(scanned.ok()) << core_error_display(scanned.error());
    const ScanReport& report = *scanned;

    // The shortcut clue's path must equal the target recorded in the manifest.
    const RecoverableFile* clue = with_prefix(report, "recent-", "report.docx");
    ASSERT_NE(clue, nullptr);
    EXPECT_EQ(clue->path, manifest.at("recent_target").get<std::string>());

    const RecoverableFile* budget = with_prefix(report, "artifact-", "Budget (2024_01_31 18_05_12 UTC).xlsx");
    ASSERT_NE(budget, nullptr);
    const RecoverableFile* beach = with_prefix(report, "artifact-", "beach.jpg");
    ASSERT_NE(beach, nullptr);
    const RecoverableFile* thumb = with_prefix(report, "thumb-", "thumbnail_0001.jpg");
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(thumb->size, manifest.at("thumbnail").at("size").get<uint64_t>());

    bool summary = false;
    // Any warning that begins with this text counts; on failure every warning is printed as JSON.
    for (const auto& w : report.warnings) summary = summary || w.starts_with("Added 3 candidate(s) from system copy sources");
    EXPECT_TRUE(summary) << nlohmann::json(report.warnings).dump();

    // The deleted files themselves were small enough to be cached during the scan.
    const RecoverableFile* deleted_budget = nullptr;
    // Only a row found through the MFT named exactly Budget.xlsx matches, so the same-name copy
    // with the timestamp in its name is never picked; if several match, the last one is kept.
    for (const auto& row : report.results)
        if (row.source == DiscoverySource::Mft && row.name == "Budget.xlsx") deleted_budget = &row;
    ASSERT_NE(deleted_budget, nullptr);
    ASSERT_TRUE(deleted_budget->snapshot_path.has_value());
    EXPECT_TRUE(fs::is_regular_file(*deleted_budget->snapshot_path));

    const fs::path out = m_work / "out";
    fs::create_directories(out);
    // The last check reads recovered[2] as the thumbnail, so it relies on results coming back in
    // the order of these ids.
    const std::vector<std::string> ids = {budget->id, beach->id, thumb->id};
    const auto batch = recover_files(report, ids, out.string());
    ASSERT_TRUE(batch.ok()) << core_error_display(batch.error());
    ASSERT_EQ(batch->recovered.size(), 3u);
    // Each copy in the manifest must match a recovered file whose source path ends with the copy's
    // path, with an equal SHA-256.
    for (const auto& copy : manifest.at("copies")) {
        bool found = false;
        for (const auto& r : batch->recovered)
            if (r.source_path.ends_with(copy.at("path").get<std::string>())) {
                found = true;
                EXPECT_EQ(r.sha256, copy.at("sha256").get<std::string>()) << r.source_path;
            }
        EXPECT_TRUE(found) << copy.at("path");
    }
    EXPECT_EQ(batch->recovered[2].sha256, manifest.at("thumbnail").at("sha256").get<std::string>());
}

// A snapshot taken during the scan outlives what later happens to the scanned bytes.
TEST(SnapshotRecovery, ACachedRowRecoversAfterTheImageWasOverwritten) {
    // This test needs no root: a plain file in the temp folder stands in for the disk.
    const fs::path work = fs::temp_directory_path() / ("bcx-snaprec-" + std::to_string(getpid()));
    fs::create_directories(work / "out");
    const std::string image = (work / "disk.img").string();
    std::vector<char> bytes(64 * 1024);
    // A varied pattern makes the hash depend on exactly which bytes are read; for example i = 1
    // gives (131 + 7) >> 3 = 17.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) >> 3);
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    ScanReport report;
    report.volume.id = image;
    report.volume.fs_type = "NTFS";
    report.volume.is_read_only_scan_supported = true;
    RecoverableFile row;
    row.id = "mft-77";
    row.name = "kept.bin";
    row.path = "\\kept.bin";
    row.size = 10000;
    row.state = FileState::Deleted;
    row.quality = RecoveryQuality::Excellent;
    // The digest below covers the 10000 bytes (row.size) starting at byte 16384 of the image, the
    // offset this run carries.
    row.data_runs = {DataRun{0, 4, 3, 16384, 12288}};
    report.results = {row};
    {
        const auto source = open_volume_source(report.volume);
        ASSERT_TRUE(source.ok());
        std::vector<std::string> warnings;
        ScanSnapshotFolder folder{1};
        // Caches the row's bytes under work/cache and records where in snapshot_path; the row's
        // notes are printed if no snapshot was made.
        write_scan_snapshots(*source, report.results, folder, warnings, (work / "cache").string());
        ASSERT_TRUE(report.results[0].snapshot_path.has_value()) << nlohmann::json(report.results[0].notes).dump();
    }
    unsigned char digest[32];
    unsigned int digest_len = 0;
    // Hashes the original bytes before they are overwritten, then writes the digest as lowercase
    // hex for comparison with the recovered sha256.
    EVP_Digest(bytes.data() + 16384, 10000, digest, &digest_len, EVP_sha256(), nullptr);
    std::string original;
    for (unsigned char b : digest) original += fmt::format("{:02x}", b);
    const std::vector<std::string> ids = {"mft-77"};
    // The user kept working: the file's clusters now hold something else.
    std::fstream(image, std::ios::in | std::ios::out | std::ios::binary).write(std::string(bytes.size(), 'Z').data(),
                                                                                static_cast<std::streamsize>(bytes.size()));
    // Every byte of the image is now 'Z', so the original hash can only come back if recovery
    // reads the snapshot rather than the image.
    const auto after = recover_files(report, ids, (work / "out").string());
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->recovered.size(), 1u);
    EXPECT_EQ(after->recovered[0].sha256, original);
    EXPECT_EQ(after->recovered[0].bytes_written, 10000u);
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
}  // namespace bcx
