/*
 * Tests dispatch_command from the outside, checking reply and error texts exactly. Each test
 * builds an AppState over an empty fake system tree, or one holding a stored report. The tests
 * cover unknown names, argument errors that name the first bad key, ignored extra keys, compact
 * JSON replies, command error messages, path checks, a nesting limit, poisoned maps and concurrent
 * calls. call_err's text and call_ok's value are compared with the expected answers, and each case
 * builds a fresh state so nothing carries over between cases.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/test_support.h"
#include "platform/fake_system_tree.h"
#include "records/json_read.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_err;
using testing::call_ok;

// Every field of the options record is present, since a missing one fails decoding (as the
// "options missing a field" case shows): only the metadata scan runs, and no byte or record limit
// is set.
json quick_options() {
    return {{"metadata_scan", true},       {"raw_mft_scan", false},       {"signature_scan", false},
            {"max_mft_records", nullptr},  {"max_raw_mft_bytes", nullptr}, {"max_signature_bytes", nullptr},
            {"full_usn_scan", false}};
}

// A state reading an empty fake system: no volumes, no disks.
struct EmptySystem {
    // tree must stay declared before state: members are built in declaration order, and state is
    // constructed from tree.root().
    testing::FakeSystemTree tree;
    AppState state{tree.root()};
};

// Names must match exactly: changed case, a trailing space, a prefix, a near miss, the empty
// string and an extra letter all give the same not-found text, even with an argument that would
// suit stop_scan.
TEST(Dispatcher, UnknownNamesAreNotFound) {
    EmptySystem sys;
    for (std::string name : {"Stop_Scan", "stop_scan ", "stop", "get_recovery_progres", "", "list_scan_results_pages"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call_err(sys.state, name, {{"scanId", "scan-1"}}), "Command " + name + " not found");
    }
}

// Each expected text names the key that failed first in the command's reading order, not the first
// bad key in the object. start_scan reports the missing volumeId rather than the bad options,
// recover_selected_files stops at fileIds and never reaches outputDir, and list_scan_results_page
// reports filter before offset. A null argument value reads like an empty object.
TEST(Dispatcher, ArgumentFailuresNameTheFirstBadKey) {
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"missing key", "stop_scan", json::object(),
         "invalid args `scanId` for command `stop_scan`: command stop_scan missing required key scanId"},
        {"arguments not an object", "stop_scan", nullptr,
         "invalid args `scanId` for command `stop_scan`: command stop_scan missing required key scanId"},
        {"null text", "stop_scan", {{"scanId", nullptr}},
         "invalid args `scanId` for command `stop_scan`: invalid type: null, expected a string"},
        {"wrong key read before options", "start_scan", {{"scanId", "x"}, {"options", 5}},
         "invalid args `volumeId` for command `start_scan`: command start_scan missing required key volumeId"},
        {"negative maxBytes", "preview_file_content", {{"scanId", "s"}, {"fileId", "f"}, {"maxBytes", -1}},
         "invalid args `maxBytes` for command `preview_file_content`: invalid value: integer `-1`, expected u64"},
        {"fractional maxBytes", "preview_file_content", {{"scanId", "s"}, {"fileId", "f"}, {"maxBytes", 1.5}},
         "invalid args `maxBytes` for command `preview_file_content`: invalid type: floating point `1.5`, expected u64"},
        {"fileIds a string, outputDir not examined", "recover_selected_files", {{"scanId", "s"}, {"fileIds", "a"}},
         "invalid args `fileIds` for command `recover_selected_files`: invalid type: string \"a\", expected a sequence"},
        {"device command without its key", "list_disk_partitions", json::object(),
         "invalid args `diskId` for command `list_disk_partitions`: command list_disk_partitions missing required key "
         "diskId"},
        {"filter read before offset", "list_scan_results_page", {{"scanId", "s"}, {"filter", {{"quality", "Good"}}}},
         "invalid args `filter` for command `list_scan_results_page`: unknown variant `Good`, expected one of "
         "`Excellent`, `Partial`, `OverwrittenRisk`, `Unsupported`, `Recoverable`"},
        {"a record given as null", "list_scan_results_page",
         {{"scanId", "s"}, {"filter", nullptr}, {"offset", 0}, {"limit", 1}},
         "invalid args `filter` for command `list_scan_results_page`: invalid type: null, expected struct "
         "ResultPageFilter"},
        {"options missing a field", "start_scan", {{"volumeId", "/dev/sda1"}, {"options", {{"metadata_scan", true}}}},
         "invalid args `options` for command `start_scan`: missing field `raw_mft_scan`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, so running() is checked on a state that no earlier case has
        // touched.
        EmptySystem sys;
        EXPECT_EQ(call_err(sys.state, c.command, c.args), c.expected);
        // Nothing ran: no scan was started, no record exists.
        EXPECT_EQ(sys.state.scan_threads->running(), 0u);
    }
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
    EmptySystem sys;
    json volume = {{"id", "/dev/none"},     {"label", nullptr},          {"mount_point", "none @ 0x0"},
                   {"fs_type", "FAT32"},    {"total_bytes", nullptr},     {"available_bytes", nullptr},
                   {"media_kind", "Unknown"}, {"is_system", false},       {"is_read_only_scan_supported", true},
                   {"reason", nullptr},     {"read_offset", 0},           {"trim_enabled", nullptr},
                   {"bus_type", nullptr},   {"removable", false},         {"origin", "image"},
                   {"uid", "u-1"}};
    // The unknown key "x" beside the complete volume record and options is dropped, so decoding
    // succeeds and a scan id comes back.
    json id = call_ok(sys.state, "start_scan_prepared", {{"volume", volume}, {"options", quick_options()}, {"x", 1}});
    ASSERT_TRUE(id.is_string());
    // The id is neither an opened image nor a listed disk or volume: the scan ends at once.
    json end = testing::wait_for_scan_end(sys.state, id);
    // The scan fails later, in its own thread, and the failure shows up only in the progress
    // record that wait_for_scan_end returns, not in the reply.
    EXPECT_EQ(end["stage"], "Failed");
    EXPECT_EQ(end["message"], "Selected volume not found: /dev/none");
}

// Success replies are the result's JSON text with no spaces: an empty list is "[]", a false result
// is "false", and both an absent icon and a command with no result are "null". stop_scan on an
// unknown id still succeeds.
TEST(Dispatcher, RepliesAreTheCompactJsonOfTheResult) {
    EmptySystem sys;
    auto r = dispatch_command(sys.state, "list_physical_disk_ids", json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "[]");
    r = dispatch_command(sys.state, "release_disk_image", {{"path", "/nowhere.vhdx"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "false");
    r = dispatch_command(sys.state, "get_default_file_icon", {{"extension", "tar-gz"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "null");
    r = dispatch_command(sys.state, "stop_scan", {{"scanId", "scan-unknown"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "null");
    EXPECT_EQ(call_ok(sys.state, "list_local_drive_letters"), json::array());
    EXPECT_EQ(call_ok(sys.state, "list_recovery_volumes"), json::array());
    EXPECT_EQ(call_ok(sys.state, "list_physical_disks"), json::array());
}

// Errors come back as the bare message text, not as JSON. Preview on an unknown scan reports that
// the scan is not complete rather than not found, and a missing disk id uses the same scan-result
// text.
TEST(Dispatcher, CommandErrorsAreTheirMessageTexts) {
    EmptySystem sys;
    EXPECT_EQ(call_err(sys.state, "get_scan_progress", {{"scanId", "scan-9"}}), "Scan result not found: scan-9");
    EXPECT_EQ(call_err(sys.state, "list_disk_partitions", {{"diskId", "/dev/SDA"}}), "Scan result not found: /dev/SDA");
    EXPECT_EQ(call_err(sys.state, "list_scan_results", {{"scanId", "scan-9"}, {"filter", json::object()}}),
              "Scan result not found: scan-9");
    EXPECT_EQ(call_err(sys.state, "preview_file_content", {{"scanId", "scan-9"}, {"fileId", "f"}, {"maxBytes", 10}}),
              "Scan is not complete yet: scan-9");
    EXPECT_EQ(call_err(sys.state, "open_external_url", {{"url", "http://brindlecrest.app/"}}),
              "Unable to open URL: Opening this URL is not allowed");
    EXPECT_EQ(call_err(sys.state, "open_disk_image", {{"path", "/nonexistent/disk.img"}}),
              "I/O error: No such file or directory (os error 2)");
}

// The image file really exists, so the NUL cases fail on the NUL check and not on a missing file.
// The expected texts show a NUL as the two characters \0, and a 5000-byte path is echoed as
// kEchoPrefixBytes bytes followed by "...".
TEST(Dispatcher, PathsMustBeAbsoluteAndFreeOfNul) {
    testing::TempDir dir;
    const std::string image = dir.str() + "/x.img";
    testing::write_text(image, std::string(4096, '\0'));
    // The explicit length 5 keeps the NUL; a plain string literal would end at it.
    const std::string nul_image = image + std::string("\0.vhd", 5);
    const std::string nul_folder = dir.str() + "/nul" + std::string("\0", 1) + "/etc";
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"relative image", "open_disk_image", {{"path", "x.img"}}, "An absolute path is required: x.img"},
        {"home-relative image", "list_image_partitions", {{"path", "~/x.img"}}, "An absolute path is required: ~/x.img"},
        {"empty path", "release_disk_image", {{"path", ""}}, "An absolute path is required: "},
        {"NUL inside an image path", "open_disk_image", {{"path", nul_image}},
         "A path may not contain a NUL character: " + image + "\\0.vhd"},
        {"NUL inside an output folder", "recover_selected_files",
         {{"scanId", "scan-1"}, {"fileIds", json::array()}, {"outputDir", nul_folder}},
         "A path may not contain a NUL character: " + dir.str() + "/nul\\0/etc"},
        {"relative report path", "export_scan_report",
         {{"scanId", "scan-1"}, {"format", "csv"}, {"outputPath", "report.csv"}},
         "An absolute path is required: report.csv"},
        {"a long path is echoed in part", "open_disk_image", {{"path", std::string(5000, 'a')}},
         "An absolute path is required: " + std::string(kEchoPrefixBytes, 'a') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmptySystem sys;
        EXPECT_EQ(call_err(sys.state, c.command, c.args), c.expected);
    }
    // The folder in front of the NUL was never created, so the check came before recovery touched
    // the output path.
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/nul"));
}

TEST(Dispatcher, ArgumentsNestedTooDeepAreRefusedBeforeAnyWalk) {
    EmptySystem sys;
    // Far deeper than a recursive walk could survive on a thread's stack.
    json deep = json::array();
    json* inner = &deep;
    // Each step replaces *inner with a one-element array holding an empty array, then points inner
    // at that element, so the nesting is built by a loop and not by recursion.
    for (int i = 0; i < 75000; ++i) inner = &(*inner = json::array({json::array()}))[0];
    json args = json::object();
    args["path"] = std::move(deep);  // moved: a copy would recurse as deep as the value
    EXPECT_EQ(call_err(sys.state, "open_disk_image", args),
              "invalid args `path` for command `open_disk_image`: recursion limit exceeded");
    // 127 levels, as deep as a record may nest, still reach the type check.
    json fine = "x";
    // fine is a string wrapped in 127 arrays, the deepest value still accepted: its error comes
    // from the type check. One more wrapping, in too_deep, hits the limit instead.
    for (int i = 0; i < 127; ++i) fine = json::array({fine});
    EXPECT_EQ(call_err(sys.state, "open_disk_image", {{"path", fine}}),
              "invalid args `path` for command `open_disk_image`: invalid type: sequence, expected a string");
    json too_deep = json::array({fine});
    EXPECT_EQ(call_err(sys.state, "open_disk_image", {{"path", too_deep}}),
              "invalid args `path` for command `open_disk_image`: recursion limit exceeded");
}

TEST(Dispatcher, PoisonedMapsAnswerStateLock) {
    EmptySystem sys;
    AppState& state = sys.state;
    // A holder that leaves by an exception poisons the map.
    try {
        // After reports is poisoned this way, both get_scan_progress and save_session answer the
        // lock message instead of a result.
        auto l = state.reports->lock();
        throw std::runtime_error("half-done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call_err(state, "get_scan_progress", {{"scanId", "scan-1"}}), "Failed to lock application state");
    EXPECT_EQ(call_err(state, "save_session", {{"scanId", "scan-1"}}), "Failed to lock application state");

    // stop_scan still sets the flag when only progress is poisoned.
    EmptySystem other;
    // The test keeps a copy of the flag it puts in stop_flags and expects that copy to see the
    // stop request, so copies share one request state.
    const StopFlag flag = new_stop_flag();
    other.state.stop_flags->put("scan-1", flag);
    try {
        auto l = other.state.progress->lock();
        throw std::runtime_error("half-done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(call_ok(other.state, "stop_scan", {{"scanId", "scan-1"}}).is_null());
    EXPECT_TRUE(flag.is_stop_requested());
}

// Eight threads each make 50 pairs of calls on one state holding one stored report. Failures are
// counted in an atomic, so the threads need no lock, and one check at the end covers all 800
// calls.
TEST(Dispatcher, SafeFromManyThreadsAtOnce) {
    EmptySystem sys;
    testing::store(sys.state, "scan-1", testing::make_report("scan-1", {testing::make_file("fat-1-1", "\\a.txt")}));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto r = dispatch_command(sys.state, "list_scan_results_page",
                                          {{"scanId", "scan-1"}, {"filter", json::object()}, {"offset", 0}, {"limit", 100}});
                if (!r.ok()) ++failures;
                if (!dispatch_command(sys.state, "get_scan_progress", {{"scanId", "scan-1"}}).ok()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace bcx
