#include "scanner/snapshot_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "scanner/snapshot_cache.h"
#include "tests/support/snapshot_rows.h"
#include "tests/support/temp_folder.h"

namespace bcx {
namespace {

namespace fs = std::filesystem;

// Bytes made from their offset: never degenerate.
class PatternDevice final : public ByteDevice {
public:
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(((offset + i) * 131 + 7) >> 3);
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return 1 << 20; }
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using testing::contiguous_row;

class SnapshotFolders : public ::testing::Test {
protected:
    std::string folder(int64_t ms) const { return root + "/scan-" + std::to_string(ms); }
    // A scan folder as another process would leave it: a marker (or none) and `bytes` of copies.
    void make_folder(int64_t ms, std::optional<std::string> marker, size_t bytes = 16) const {
        fs::create_directories(folder(ms));
        if (marker) std::ofstream(folder(ms) + "/.owner") << *marker << "\n";
        std::ofstream(folder(ms) + "/0000000000000001-a.bin") << std::string(bytes, 'x');
    }
    // The marker of a process that has ended: a child that exits at once.
    static std::string ended_process_marker() {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[1]);
            char c = 0;
            (void)::read(ready[0], &c, 1);
            ::_exit(0);
        }
        const std::string marker = process_owner(child).value_or("");
        ::close(ready[1]);
        ::close(ready[0]);
        ::waitpid(child, nullptr, 0);
        return marker;
    }
    ScanReport report_with_snapshots(int64_t started_ms) {
        ScanReport report;
        report.volume.id = "/images/disk.img";
        report.volume.is_read_only_scan_supported = true;
        report.started_ms = started_ms;
        report.results = {contiguous_row("a", 0, 2048), contiguous_row("b", 8192, 2048)};
        std::vector<std::string> warnings;
        ScanSnapshotFolder folder{started_ms};
        write_scan_snapshots(make_scan_source(report.volume, std::make_shared<PatternDevice>()), report.results,
                             folder, warnings, root);
        EXPECT_TRUE(report.results[0].snapshot_path.has_value());
        return report;
    }

    testing::TempFolder tmp{"bcx-snapshots"};
    std::string root = tmp.str() + "/brindlecrest/snapshots";
};

TEST_F(SnapshotFolders, AScanFolderIsMarkedAsThisProcesssAndGoesWithItsReport) {
    const ScanReport report = report_with_snapshots(1000);
    EXPECT_EQ(read_text(folder(1000) + "/.owner"), current_process_owner().value() + "\n");

    // The same scan as a session file gives it back: no snapshot paths, nothing removed.
    ScanReport loaded = report;
    for (auto& f : loaded.results) f.snapshot_path.reset();
    remove_report_snapshots(loaded, root);
    EXPECT_TRUE(fs::exists(folder(1000)));
    // A copy found on the volume by the system-copy collectors is not the cache's.
    ScanReport found = loaded;
    found.results[0].snapshot_path = tmp.str() + "/Windows.old/a.bin";
    remove_report_snapshots(found, root);
    EXPECT_TRUE(fs::exists(folder(1000)));

    remove_report_snapshots(report, root);
    EXPECT_FALSE(fs::exists(folder(1000)));
    EXPECT_FALSE(fs::exists(*report.results[0].snapshot_path));
}

TEST_F(SnapshotFolders, AnotherProcesssFolderOfTheSameMillisecondIsLeftAlone) {
    const std::string parent = process_owner(::getppid()).value();
    make_folder(2000, parent);
    ScanReport report;
    report.started_ms = 2000;
    report.results = {contiguous_row("a", 0, 16)};
    report.results[0].snapshot_path = folder(2000) + "/0000000000000001-a.bin";
    remove_report_snapshots(report, root);
    EXPECT_TRUE(fs::exists(folder(2000)));
}

TEST_F(SnapshotFolders, AtTheEndOnlyThisProcesssFoldersGo) {
    (void)report_with_snapshots(3000);
    (void)report_with_snapshots(3001);
    make_folder(3002, process_owner(::getppid()).value());
    remove_own_snapshots(root);
    EXPECT_FALSE(fs::exists(folder(3000)));
    EXPECT_FALSE(fs::exists(folder(3001)));
    EXPECT_TRUE(fs::exists(folder(3002)));
}

TEST_F(SnapshotFolders, AtStartFoldersNoRunningProcessOwnsAreRemoved) {
    const std::string own = current_process_owner().value();
    const std::string pid = std::to_string(::getpid());
    const int64_t now_ms = 10'000'000;
    struct Case {
        const char* name;
        int64_t ms;
        std::optional<std::string> marker;
        bool kept;
    };
    const Case cases[] = {
        {"this process", 4000, own, true},
        {"a running process", 4001, process_owner(::getppid()).value(), true},
        {"an ended process", 4002, ended_process_marker(), false},
        {"this pid, another start time (a reused pid)", 4003, pid + " 1", false},
        {"a marker that is no marker", 4004, std::string("garbage"), false},
        {"no marker, just made", 4005, std::nullopt, true},
        {"no marker, long ago", 4006, std::nullopt, false},
    };
    for (const Case& c : cases) make_folder(c.ms, c.marker);
    // The unmarked folders' ages, by their modification times.
    const struct timespec just_now[2] = {{now_ms / 1000 - 5, 0}, {now_ms / 1000 - 5, 0}};
    const struct timespec long_ago[2] = {{now_ms / 1000 - 3600, 0}, {now_ms / 1000 - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder(4005).c_str(), just_now, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, folder(4006).c_str(), long_ago, 0), 0);
    // Not scan folders: left as they are, and a link is never followed.
    testing::TempFolder elsewhere{"bcx-elsewhere"};
    std::ofstream(elsewhere.path() / "keep.txt") << "keep";
    fs::create_directory_symlink(elsewhere.path(), root + "/scan-1");
    std::ofstream(root + "/notes.txt") << "n";

    remove_orphaned_snapshots(root, now_ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(folder(c.ms)), c.kept);
    }
    EXPECT_TRUE(fs::is_symlink(root + "/scan-1"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.txt"));
    EXPECT_TRUE(fs::exists(root + "/notes.txt"));
}

// An owner file is read only when it is a regular file of its own: a FIFO is not waited on (the
// program hung at start) and a link is not followed (one to /dev/zero grew the program past 3 GB,
// one to a file naming this process made another's folder pass for ours). Neither is a valid owner,
// so the folder counts as unmarked.
TEST_F(SnapshotFolders, AnOwnerFileThatIsNoRegularFileIsNoOwner) {
    const int64_t now_ms = 10'000'000;
    testing::TempFolder elsewhere{"bcx-elsewhere"};
    const std::string own_marker = (elsewhere.path() / "own-marker").string();
    std::ofstream(own_marker) << current_process_owner().value() << "\n";
    const std::string fifo = folder(5000) + "/.owner";
    struct Case {
        const char* name;
        int64_t ms;
        std::function<void(const std::string&)> make_owner;
    };
    const Case cases[] = {
        {"a FIFO", 5000, [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to a file naming this process", 5001,
         [&](const std::string& path) { fs::create_symlink(own_marker, path); }},
    };
    const struct timespec long_ago[2] = {{now_ms / 1000 - 3600, 0}, {now_ms / 1000 - 3600, 0}};
    for (const Case& c : cases) {
        make_folder(c.ms, std::nullopt);
        c.make_owner(folder(c.ms) + "/.owner");
        ASSERT_EQ(::utimensat(AT_FDCWD, folder(c.ms).c_str(), long_ago, 0), 0);
    }

    std::vector<bool> kept_by_own_cleanup;
    auto cleanup = std::async(std::launch::async, [&] {
        remove_own_snapshots(root);
        for (const Case& c : cases) kept_by_own_cleanup.push_back(fs::exists(folder(c.ms)));
        remove_orphaned_snapshots(root, now_ms);
    });
    bool waited_on_fifo = false;
    while (cleanup.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // A reader stuck opening the FIFO is let go by a writer that opens and closes it.
        waited_on_fifo = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    cleanup.get();
    EXPECT_FALSE(waited_on_fifo);
    ASSERT_EQ(kept_by_own_cleanup.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(kept_by_own_cleanup[i]);
        EXPECT_FALSE(fs::exists(folder(cases[i].ms)));
    }
    EXPECT_TRUE(fs::exists(own_marker));
}

TEST_F(SnapshotFolders, TheCapRemovesTheOldestScansFirstButNeverTheOneBeingWritten) {
    struct Case {
        const char* name;
        uint64_t cap;
        std::optional<int64_t> keep;
        std::vector<bool> kept;  // folders 5001, 5002, 5003 of 3000 bytes each
    };
    const Case cases[] = {
        {"within the cap", 9000, 5003, {true, true, true}},
        {"one too many", 8999, 5003, {false, true, true}},
        {"room for one", 5000, 5003, {false, false, true}},
        {"the oldest is being written", 5000, 5001, {true, false, false}},
        {"no room at all", 0, std::nullopt, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int64_t ms : {5001, 5002, 5003}) make_folder(ms, std::string("1 1"), 2996);  // and the 4-byte marker
        cap_snapshot_cache(root, c.cap, c.keep);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fs::exists(folder(5001 + int64_t(i))), c.kept[i]) << i;
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace bcx
