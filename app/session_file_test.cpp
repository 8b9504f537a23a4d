/*
 * Checks three things about session files. First, session_json gives the text that
 * with_stored_count builds from the report, writing the given id in place of the report's own, and
 * a report reader reads that text back unchanged. Second, HeldSessionFiles lets at most kMaxHeld
 * files be taken until one is given back. Third, SessionFileFd::open opens only a regular file
 * reached without a link, and read_session_file_report turns each refusal, carried as an errno
 * value, into an Io error.
 */
#include "app/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/test_support.h"
#include "records/json_read.h"

namespace bcx {
namespace {

using testing::make_file;
using testing::make_report;
using testing::with_stored_count;

TEST(SessionFile, SessionJsonIsTheCompactReportWithItsCountAheadOfTheResults) {
    ScanReport report = make_report("scan-1", {make_file("fat-1-1", "\\a.txt"), make_file("fat-2-1", "\\b.txt")});
    report.warnings = {"w"};
    EXPECT_EQ(session_json(report, "scan-1"), with_stored_count(report));
    ScanReport renamed = report;
    renamed.id = "scan-2";
    // Passing another id changes only the id in the text: it equals the report renamed to scan-2.
    EXPECT_EQ(session_json(report, "scan-2"), with_stored_count(renamed));
    // A reader of reports passes over the added member: the report reads back whole.
    auto read = from_json_text<ScanReport>(session_json(report, "scan-1"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, report);
    // A report with no rows also reads back, with its results empty.
    EXPECT_EQ(from_json_text<ScanReport>(session_json(make_report("scan-3", {}), "scan-3"))->results.size(), 0u);
}

TEST(SessionFile, TheFilesHeldOpenAreBounded) {
    HeldSessionFiles held;
    for (uint32_t i = 0; i < HeldSessionFiles::kMaxHeld; ++i) ASSERT_TRUE(held.take());
    // The take past the bound fails, and one give_back frees a place for the next take.
    EXPECT_FALSE(held.take());
    held.give_back();
    EXPECT_TRUE(held.take());
}

// Every read of a session file opens it so: a regular file, never through a link, never waited on.
TEST(SessionFile, OnlyARegularFileReachedWithoutALinkOpens) {
    testing::TempDir dir;
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    testing::write_text(at("session.json"), "{}");
    std::filesystem::create_symlink(at("session.json"), at("link.json"));
    std::filesystem::create_directory(at("folder.json"));
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int refusal;  // 0: opens
    };
    for (const Case& c : {Case{"session.json", 0}, Case{"link.json", ELOOP}, Case{"folder.json", EINVAL},
                          Case{"fifo.json", EINVAL}, Case{"missing.json", ENOENT}}) {
        SCOPED_TRACE(c.name);
        auto opened = SessionFileFd::open(at(c.name));
        if (c.refusal != 0) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error(), c.refusal);
            // Whatever errno the open refuses with, the read reports an Io error, not a text
            // error.
            auto read = read_session_file_report(at(c.name), SessionText::FromScanHistory);
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().kind, CommandErrorKind::Io);
            continue;
        }
        ASSERT_TRUE(opened.ok());
        // Two bytes: the "{}" written above.
        EXPECT_EQ(opened->status().st_size, 2);
        // Opened and read: the text's own error.
        auto read = read_session_file_report(at(c.name), SessionText::FromScanHistory);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(command_error_to_string(read.error()),
                  "Data serialization failed: missing field `id` at line 1 column 2");
    }
}

}  // namespace
}  // namespace bcx
