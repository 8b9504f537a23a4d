/*
 * Runs read_session_summary on texts written to a temporary folder and checks which ones it offers
 * and with what count. The first test covers texts without a stored count, whose results are
 * counted as they stream past. The second covers session_json texts, which are summarised from
 * their head and accepted only when their end reads as written; it also covers megabyte files and
 * warnings longer than the first read of the end. The last tests cover early refusal, the cache
 * keyed by file identity, and the label fallback.
 */
#include "app/session_summaries.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/session_file.h"
#include "app/test_support.h"
#include "records/json_write.h"

namespace bcx {
namespace {

using testing::make_file;
using testing::make_report;

// Every row gets its own id (fat-0-1, fat-1-1, ...), while the id scan-10, the completion time
// 1234 and the single warning stay fixed, so each accepted case can be checked against the same
// fields.
ScanReport report_with(size_t results) {
    std::vector<RecoverableFile> files;
    for (size_t i = 0; i < results; ++i) files.push_back(make_file("fat-" + std::to_string(i) + "-1", "\\f.txt"));
    ScanReport r = make_report("scan-10", std::move(files));
    r.completed_ms = 1234;
    r.warnings = {"w"};
    return r;
}

TEST(SessionSummaries, ResultsAreCountedAndTheRestReadAsAReport) {
    ScanReport awkward = report_with(3);
    // Names that look like structure must not be taken for it.
    awkward.results[0].path = "\\a],[{\"results\":[1,2]}.txt";
    // At run time this is \back\\\"slash, and each backslash and the quote get escaped when
    // written as JSON. The escape flag must pair every backslash with the byte after it, so the
    // escaped quote does not end the string.
    awkward.results[1].path = "\\back\\\\\\\"slash";
    struct Case {
        const char* name;
        std::string text;
        std::optional<uint64_t> count;  // nothing: not a session
    };
    const std::string compact = serialize_report_compact(report_with(5));
    // Refusals come from two places. The scanner refuses "[" and "r" at the first byte. Anything
    // with no top-level results array reaches the closing brace and is also refused by the
    // scanner. A cut or a wrong type after the results makes the head, "[]" and tail fail to parse
    // as a report.
    const Case cases[] = {
        {"compact", compact, 5},
        {"no results", serialize_report_compact(report_with(0)), 0},
        {"pretty", to_pretty_json(report_with(4)), 4},
        {"names that look like structure", serialize_report_compact(awkward), 3},
        {"not an object", "[" + compact + "]", std::nullopt},
        {"not JSON", "results: none", std::nullopt},
        {"cut inside the results", compact.substr(0, compact.find("fat-3")), std::nullopt},
        {"cut after the results", compact.substr(0, compact.size() - 5), std::nullopt},
        {"a field after the results has the wrong type",
         compact.substr(0, compact.rfind("[\"w\"]")) + "5}", std::nullopt},
        {"an object without results", R"({"id":"scan-1","volume":{}})", std::nullopt},
        {"a nested results key only", R"({"id":"scan-1","volume":{"results":[1,2]}})", std::nullopt},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one path and passes no cache, so no summary from an earlier case can
        // be returned.
        const std::string path = dir.str() + "/s.json";
        testing::write_text(path, c.text);
        const auto summary = read_session_summary(path, nullptr);
        ASSERT_EQ(summary.has_value(), c.count.has_value());
        if (!summary) continue;
        EXPECT_EQ(summary->result_count, *c.count);
        EXPECT_EQ(summary->id, "scan-10");
        EXPECT_EQ(summary->completed_ms, 1234);
        // The label is make_report's mount point; the volume id is used only when the mount point
        // is empty.
        EXPECT_EQ(summary->label, "image.img @ 0x100000");
    }
}

TEST(SessionSummaries, AStoredCountIsReadFromTheHeadAndTheEndShowsTheFileWhole) {
    const std::string session = session_json(report_with(6), "scan-10");
    ScanReport end_in_warnings = report_with(6);
    // Written as JSON, each quote in these texts gets a backslash before it. A search from the end
    // for ],"warnings": therefore never lands inside them, and the real boundary is still found.
    end_in_warnings.warnings = {"],\"warnings\":[]}", "]", "}"};
    const size_t results = session.find("\"results\":[");
    // "\"results\":[" is 11 bytes long, so results + 11 is the offset just past the array's '['.
    ASSERT_NE(results, std::string::npos);
    std::string wrong_type = session;
    // The 16 bytes are "result_count":6. As a string, the count fails the SessionHead parse, so
    // the results are counted instead, giving 6.
    wrong_type.replace(wrong_type.find("\"result_count\":6"), 16, "\"result_count\":\"6\"");
    std::string bad_head = session;
    // The 13 bytes are "started_ms": once the replacement is made, started_ms holds the string "x"
    // and its number belongs to key y. The head parse and the full parse both fail.
    bad_head.replace(bad_head.find("\"started_ms\":"), 13, "\"started_ms\":\"x\",\"y\":");
    struct Case {
        const char* name;
        std::string text;
        std::optional<uint64_t> count;  // nothing: not a session
    };
    // Trace of "rows missing before the end": the stored count is 6, and the closing bytes sit
    // right after the '['. With that count, close must be past open + 1 and preceded by '}', so
    // the file is refused. "cut inside the head" ends before the '[', so a read returns nothing
    // and the file is not offered.
    const Case cases[] = {
        {"as saved", session, 6},
        {"saved with no results", session_json(report_with(0), "scan-10"), 0},
        // A load of these would fail: they are not offered.
        {"cut inside the results", session.substr(0, session.find("fat-3")), std::nullopt},
        {"cut right after the bracket", session.substr(0, results + 11), std::nullopt},
        {"cut inside the warnings", session.substr(0, session.size() - 3), std::nullopt},
        {"cut after the last row", session.substr(0, session.rfind("],\"warnings\"")), std::nullopt},
        {"trailing garbage", session + "x", std::nullopt},
        {"warnings of the wrong type", session.substr(0, session.rfind("[\"w\"]")) + "5}", std::nullopt},
        {"rows missing before the end", session.substr(0, results + 11) + session.substr(session.rfind("],\"warnings\"")),
         std::nullopt},
        {"followed by spaces and a line end", session + " \r\n", 6},
        {"warnings that look like the end", session_json(end_in_warnings, "scan-10"), 6},
        // Only a count ahead of the results is trusted; else the results are counted.
        {"count of the wrong type", wrong_type, 6},
        {"count after the results", serialize_report_compact(report_with(2)).insert(
                                        serialize_report_compact(report_with(2)).size() - 1, ",\"result_count\":9"), 2},
        {"a head that does not read", bad_head, std::nullopt},
        {"cut inside the head", session.substr(0, results - 3), std::nullopt},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.str() + "/s.json";
        testing::write_text(path, c.text);
        const auto summary = read_session_summary(path, nullptr);
        ASSERT_EQ(summary.has_value(), c.count.has_value());
        if (!summary) continue;
        EXPECT_EQ(summary->result_count, *c.count);
        EXPECT_EQ(summary->id, "scan-10");
        EXPECT_EQ(summary->completed_ms, 1234);
        EXPECT_EQ(summary->label, "image.img @ 0x100000");
    }

    // A session of megabytes is summarised from its head and its end; cut short, it is not offered.
    const std::string big = session_json(report_with(20000), "scan-10");
    // More than 2 MiB is larger than the 1 MiB head limit, so only the head and the end may be
    // read.
    ASSERT_GT(big.size(), 2u << 20);
    const std::string path = dir.str() + "/big.json";
    testing::write_text(path, big);
    EXPECT_EQ(read_session_summary(path, nullptr)->result_count, 20000u);
    // Cut at 80 KiB, the head still reads with its count, but the end holds no closing bytes, so
    // the file is refused.
    testing::write_text(path, big.substr(0, 80u << 10));
    EXPECT_FALSE(read_session_summary(path, nullptr).has_value());
    // Warnings longer than the first read of the end are read whole.
    ScanReport long_warnings = report_with(3);
    // The warnings total 40 × 8000 = 320000 bytes, more than the first 64 KiB read of the end. The
    // read grows fourfold to 256 KiB, still short, and then to the whole span after the '[', where
    // the closing bytes are found.
    long_warnings.warnings.assign(40, std::string(8000, 'w'));
    testing::write_text(path, session_json(long_warnings, "scan-10"));
    EXPECT_EQ(read_session_summary(path, nullptr)->result_count, 3u);
}

TEST(SessionSummaries, AFileThatIsNotAReportIsLeftEarly) {
    testing::TempDir dir;
    // Megabytes of an object whose first key never ends: refused once the longest head is read.
    const std::string path = dir.str() + "/big.json";
    // The key is never closed, so no results array appears. A 64 KiB read and then a 1 MiB read
    // pass the 1 MiB head limit, and the file is refused without the other 23 MiB being read.
    testing::write_text(path, "{\"" + std::string(24u << 20, 'x'));
    EXPECT_FALSE(read_session_summary(path, nullptr).has_value());
}

TEST(SessionSummaries, CachedWhileTheFileIsUnchanged) {
    testing::TempDir dir;
    const std::string path = dir.str() + "/s.json";
    SessionSummaryCache cache;
    testing::write_text(path, serialize_report_compact(report_with(2)));
    ASSERT_EQ(read_session_summary(path, &cache)->result_count, 2u);
    // Replaced by a new file (as a save does, by renaming): read again.
    const std::string next = dir.str() + "/next.json";
    testing::write_text(next, serialize_report_compact(report_with(7)));
    // The rename puts another file, with another inode and size, at the path, so the cached
    // identity no longer matches.
    std::filesystem::rename(next, path);
    EXPECT_EQ(read_session_summary(path, &cache)->result_count, 7u);
    // Gone: nothing, whatever the cache held.
    std::filesystem::remove(path);
    // The open fails before the cache is consulted, so a removed file is never listed.
    EXPECT_FALSE(read_session_summary(path, &cache).has_value());
}

TEST(SessionSummaries, LabelFallsBackToTheVolumeId) {
    ScanReport r = make_report("s", {});
    r.volume.mount_point.clear();
    r.volume.label = "USB";
    SessionSummary s = session_summary(r);
    // The cleared mount point makes the label the volume id, while volume_label keeps the volume's
    // own label.
    EXPECT_EQ(s.label, "/nonexistent/image.img");
    EXPECT_EQ(s.volume_label, "USB");
}

}  // namespace
}  // namespace bcx
