// get_recovery_progress answered while recover_selected_files runs on another thread, over a
// source that the test slows down so the recovery is caught half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include "app/test_support.h"
#include "disk/attached_images.h"
#include "disk/byte_device.h"
#include "platform/fake_system_tree.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_ok;

// Every read waits a little first: a recovery of a few MiB takes a few tenths of a second. Reads
// at or past `gate` also wait until the test opens it, so that a file is caught between two of
// its pieces however busy the machine is.
class SlowDevice final : public MemoryDevice {
public:
    SlowDevice(std::vector<uint8_t> bytes, uint64_t gate) : MemoryDevice(std::move(bytes)), m_gate(gate) {}
    // Every read sleeps 15 ms first, so a few MiB read in pieces take long enough for polls to
    // land between them.
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A read waits only when it ends past the gate. The 30-second limit lets a test that never
        // opens the gate finish instead of hanging. Example: with the gate at 4 MiB, a 64 KiB read
        // at offset 4 MiB - 1 KiB waits, but one ending exactly at 4 MiB does not.
        while (offset + out.size() > m_gate && !m_open.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return MemoryDevice::read_exact(offset, out);
    }
    void open_gate() { m_open.store(true); }

private:
    uint64_t m_gate;
    std::atomic<bool> m_open{false};
};

std::vector<uint8_t> varied_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    // Folding in bits 8 and 16 of the index makes the bytes differ from piece to piece instead of
    // repeating every 256. Example: index 0 gives 1, and index 256 gives (256 ^ 1) + 1 = 258,
    // which is stored as 2.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i ^ (i >> 8) ^ (i >> 16)) + 1);
    return v;
}

// The row is read straight from the device: raw_offset is where its bytes start, and raw_length
// equals its size.
RecoverableFile raw_file(std::string id, std::string name, uint64_t offset, uint64_t size) {
    RecoverableFile f = testing::make_file(std::move(id), "\\" + name, size, RecoveryQuality::Excellent,
                                           DiscoverySource::Signature);
    f.raw_offset = offset;
    f.raw_length = size;
    return f;
}

class RecoveryProgressTest : public ::testing::Test {
protected:
    RecoveryProgressTest() : state(tree.root()) {}
    // Releases the image that a test registered under volume_id.
    ~RecoveryProgressTest() override { release_disk_image(volume_id); }

    testing::FakeSystemTree tree;
    testing::TempDir out;
    AppState state;
    std::string volume_id = "slow-volume-" + std::to_string(::getpid());
};

TEST_F(RecoveryProgressTest, CountsOnlyGrowWhileTheRecoveryRunsAndEndFinished) {
    constexpr uint64_t kMiB = 1 << 20;
    // a.jpg is longer than one output piece: the reads of its second piece wait at the gate.
    constexpr uint64_t kSizeA = 4 * kMiB + kMiB / 2;
    auto device = std::make_shared<SlowDevice>(varied_bytes(9 * kMiB), 4 * kMiB);
    register_attached_image(volume_id, device);
    ScanReport report = testing::make_report("scan-slow", {raw_file("a", "a.jpg", 0, kSizeA),
                                                           raw_file("b", "b.txt", 5 * kMiB, kMiB + 3),
                                                           raw_file("c", "c.bin", 7 * kMiB + 7, kMiB + kMiB / 2)});
    report.volume.id = volume_id;
    testing::store(state, "scan-slow", std::move(report));
    // 4.5 MiB + (1 MiB + 3) + 1.5 MiB = 7 MiB + 3 = 7340035 bytes.
    const uint64_t total = kSizeA + (kMiB + 3) + (kMiB + kMiB / 2);

    json before = call_ok(state, "get_recovery_progress", {{"scanId", "scan-slow"}});
    // Before any recovery, the answer is the empty one: no files, and finished.
    EXPECT_EQ(before["total_files"], 0);
    EXPECT_EQ(before["finished"], true);

    json batch;
    std::thread recovery([&] {
        // "gone" names no row. It still counts toward total_files (4) and becomes the one failure,
        // next to three files recovered.
        batch = call_ok(state, "recover_selected_files",
                        {{"scanId", "scan-slow"}, {"fileIds", {"a", "gone", "b", "c"}}, {"outputDir", out.str() + "/o"}});
    });
    std::vector<json> seen;
    // Polls every millisecond, at most 20000 times. Only answers with a nonzero total are kept, so
    // the empty answer from before the start never enters the checks.
    for (int i = 0; i < 20000; ++i) {
        json p = call_ok(state, "get_recovery_progress", {{"scanId", "scan-slow"}});
        if (p["total_files"] != 0) seen.push_back(p);
        // The gate opens only once a.jpg is seen with bytes written. This makes at least one
        // answer catch it half-written, however slow the machine is.
        if (p["current_name"] == "a.jpg" && p["current_bytes"] > 0) device->open_gate();
        if (p["finished"] == true && p["total_files"] != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The gate opens again in case polling ended before a.jpg was seen, so the recovery thread can
    // finish and be joined.
    device->open_gate();
    recovery.join();
    ASSERT_EQ(batch["recovered"].size(), 3u) << batch.dump();
    ASSERT_EQ(batch["failed"].size(), 1u);

    ASSERT_GE(seen.size(), 3u);
    bool midway = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        const json& p = seen[i];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["total_files"], 4);
        EXPECT_EQ(p["total_bytes"], total);
        // Counts filed while the recovery runs must stay within the total, and a file's written
        // bytes within its size.
        EXPECT_LE(p["done_bytes"].get<uint64_t>(), total);
        EXPECT_LE(p["current_bytes"].get<uint64_t>(), p["current_size"].get<uint64_t>());
        if (p["finished"] == false && p["done_bytes"] > 0 && p["done_bytes"] < total) midway = true;
        // The first answer has nothing before it to compare with.
        if (i == 0) continue;
        EXPECT_GE(p["completed_files"].get<uint64_t>(), seen[i - 1]["completed_files"].get<uint64_t>());
        EXPECT_GE(p["done_bytes"].get<uint64_t>(), seen[i - 1]["done_bytes"].get<uint64_t>());
    }
    EXPECT_TRUE(midway) << "no answer caught the recovery half-way";
    // A file is named while it is written.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const json& p) {
        return p["current_name"] == "a.jpg" && p["current_bytes"] > 0 && p["current_size"] == kSizeA;
    }));

    const json& last = seen.back();
    EXPECT_EQ(last["finished"], true);
    // completed_files reaches 4 although only 3 files were recovered: the failed "gone" is counted
    // as finished too.
    EXPECT_EQ(last["completed_files"], 4);
    EXPECT_EQ(last["done_bytes"], total);
    EXPECT_EQ(last["current_name"], "");
}

// Names come back sorted, so comparing a listing does not depend on the order of directory
// entries.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A program that closes while a file is written (a signal, the window closed) stops the recovery:
// what is written never shows under the file's own name, and nothing unfinished is left.
TEST_F(RecoveryProgressTest, ClosingStopsTheRecoveryAndLeavesNoUnfinishedFile) {
    constexpr uint64_t kMiB = 1 << 20;
    constexpr uint64_t kSizeA = 4 * kMiB + kMiB / 2;
    // The device is 6 MiB: a.mp3 runs to 4.5 MiB, and b.txt sits at 5 MiB with 5 bytes less than 1
    // MiB.
    auto device = std::make_shared<SlowDevice>(varied_bytes(6 * kMiB), 4 * kMiB);
    register_attached_image(volume_id, device);
    ScanReport report = testing::make_report(
        "scan-close", {raw_file("a", "a.mp3", 0, kSizeA), raw_file("b", "b.txt", 5 * kMiB, kMiB - 5)});
    report.volume.id = volume_id;
    testing::store(state, "scan-close", std::move(report));
    const std::string folder = out.str() + "/o";

    json batch;
    std::thread recovery([&] {
        batch = call_ok(state, "recover_selected_files",
                        {{"scanId", "scan-close"}, {"fileIds", {"a", "b"}}, {"outputDir", folder}});
    });
    std::vector<std::string> midway;
    for (int i = 0; i < 20000 && midway.empty(); ++i) {
        json p = call_ok(state, "get_recovery_progress", {{"scanId", "scan-close"}});
        // The folder is listed while a.mp3 is half-written, which stops the loop.
        if (p["current_name"] == "a.mp3" && p["current_bytes"] > 0) midway = names_in(folder);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closing is set before the gate opens, so the held read of a.mp3 resumes only after the
    // program is closing.
    state.begin_closing();
    device->open_gate();
    recovery.join();

    ASSERT_EQ(midway.size(), 1u);
    // Mid-write, a.mp3 exists only under a hidden temporary name ending in ".partial", never under
    // its own name.
    EXPECT_TRUE(midway[0].starts_with(".a.mp3.") && midway[0].ends_with(".partial")) << midway[0];
    EXPECT_EQ(batch["recovered"], json::array()) << batch.dump();
    ASSERT_EQ(batch["failed"].size(), 2u) << batch.dump();
    // b.txt, never started, fails with the same message as the interrupted a.mp3.
    for (const json& f : batch["failed"]) EXPECT_EQ(f["error"], "Recovery stopped before this file was finished");
    // Nothing is left in the folder afterwards, not even the temporary file.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST_F(RecoveryProgressTest, AScanWithoutARecoveryAnswersNoneRunning) {
    testing::store(state, "scan-idle", testing::make_report("scan-idle", {testing::make_file("x", "\\x.txt")}));
    // A stored scan with no recovery and an id never stored both give the same all-zero, finished
    // answer.
    for (std::string id : {"scan-idle", "scan-unknown"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call_ok(state, "get_recovery_progress", {{"scanId", id}}),
                  json({{"finished", true},
                        {"total_files", 0},
                        {"completed_files", 0},
                        {"total_bytes", 0},
                        {"done_bytes", 0},
                        {"current_bytes", 0},
                        {"current_size", 0},
                        {"current_name", ""}}));
    }
}

TEST_F(RecoveryProgressTest, ARecoveryRefusedAsAWholeEndsFinished) {
    testing::store(state, "scan-bad", testing::make_report("scan-bad", {testing::make_file("x", "\\x.txt")}));
    // The report's volume cannot be opened: the recovery fails before its first file.
    auto reply = dispatch_command(state, "recover_selected_files",
                                  {{"scanId", "scan-bad"}, {"fileIds", {"x"}}, {"outputDir", out.str() + "/o"}});
    ASSERT_FALSE(reply.ok());
    json p = call_ok(state, "get_recovery_progress", {{"scanId", "scan-bad"}});
    // Even a recovery refused before its first file leaves its progress marked finished.
    EXPECT_EQ(p["finished"], true);
    EXPECT_EQ(p["completed_files"], 0);
}

}  // namespace
}  // namespace bcx
