#include "app/report_export.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/test_support.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_err;
using testing::call_ok;
using testing::make_file;
using testing::make_report;

TEST(CsvEscape, QuotesOnlyWhenNeeded) {
    const std::pair<std::string, std::string> cases[] = {
        {"a,b.txt", "\"a,b.txt\""}, {"say \"hi\".txt", "\"say \"\"hi\"\".txt\""}, {"plain.txt", "plain.txt"},
        {"", ""},                   {"line\nbreak", "\"line\nbreak\""},           {"cr\r", "\"cr\r\""},
        {"A; B", "A; B"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(csv_escape(in), out);
    }
}

TEST(CsvLine, FieldsInHeaderOrder) {
    RecoverableFile full = make_file("fat-7-3", "\\dir\\a,b.txt", 3, RecoveryQuality::Partial, DiscoverySource::RecycleBin);
    full.content_kind = ContentKind::Document;
    full.record_number = 12;
    full.created_ms = -1000;
    full.modified_ms = 5;
    full.accessed_ms = 0;
    full.notes = {"A", "B"};
    EXPECT_EQ(csv_line(full),
              "fat-7-3,\"\\dir\\a,b.txt\",\"a,b.txt\",txt,Document,3,Deleted,Partial,RecycleBin,12,-1000,5,0,A; B\n");

    RecoverableFile bare = make_file("x", "\\x", 0, RecoveryQuality::Unsupported, DiscoverySource::Signature);
    const std::string line = csv_line(bare);
    EXPECT_EQ(line, "x,\\x,x,,,0,Deleted,Unsupported,Signature,,,,,\n");
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 13);
}

class ExportTest : public ::testing::Test {
protected:
    ExportTest() {
        report = make_report("scan-engine", {make_file("fat-1-1", "\\a.txt"), make_file("fat-2-1", "\\q\"uote.txt")});
        report.results[0].notes = {"n1"};
        report.results[0].snapshot_path = "/tmp/never-exported";
        report.warnings = {"w"};
        // Filed under the scan's id, which replaces the engine's.
        testing::store(state, "scan-3", report);
        report.id = "scan-3";
    }
    json args(std::string format, std::string path) {
        return {{"scanId", "scan-3"}, {"format", std::move(format)}, {"outputPath", std::move(path)}};
    }

    AppState state;
    ScanReport report;
    testing::TempDir out;
};

TEST_F(ExportTest, JsonIsThePrettyReport) {
    const std::string path = out.str() + "/r.json";
    EXPECT_TRUE(call_ok(state, "export_scan_report", args("Json", path)).is_null());
    const std::string text = testing::read_text(path);
    ScanReport expected = report;
    expected.results[0].snapshot_path.reset();
    EXPECT_EQ(text, to_pretty_json(expected));
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"scan-3\",\n  \"volume\": {\n    \"id\": "));
    EXPECT_TRUE(text.ends_with("\n  \"warnings\": [\n    \"w\"\n  ]\n}"));
    EXPECT_EQ(text.find("never-exported"), std::string::npos);
    EXPECT_EQ(json::parse(text)["results"][1]["name"], "q\"uote.txt");
}

TEST_F(ExportTest, CsvHasBomHeaderAndOneLinePerResult) {
    const std::string path = out.str() + "/r.csv";
    // An existing longer file is truncated.
    testing::write_text(path, std::string(10000, 'x'));
    EXPECT_TRUE(call_ok(state, "export_scan_report", args("CSV", path)).is_null());
    EXPECT_EQ(testing::read_text(path),
              "\xEF\xBB\xBFid,path,name,extension,content_kind,size,state,quality,source,record_number,created_ms,"
              "modified_ms,accessed_ms,notes\n"
              "fat-1-1,\\a.txt,a.txt,txt,,100,Deleted,Excellent,FatDirectory,,,,,n1\n"
              "fat-2-1,\"\\q\"\"uote.txt\",\"q\"\"uote.txt\",txt,,100,Deleted,Excellent,FatDirectory,,,,,\n");

    testing::store(state, "scan-empty", make_report("scan-empty", {}));
    const std::string empty = out.str() + "/e.csv";
    call_ok(state, "export_scan_report", {{"scanId", "scan-empty"}, {"format", "csv"}, {"outputPath", empty}});
    EXPECT_EQ(testing::read_text(empty), std::string("\xEF\xBB\xBF") + std::string(kCsvHeader));
}

TEST_F(ExportTest, RefusalsAndFailures) {
    const std::string path = out.str() + "/r.out";
    struct Case {
        const char* name;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"xml", args("xml", path), "Unknown report format: xml"},
        {"XML lower-cased", args("XML", path), "Unknown report format: xml"},
        {"empty format", args("", path), "Unknown report format: "},
        {"format checked before the report", {{"scanId", "nope"}, {"format", "pdf"}, {"outputPath", path}},
         "Unknown report format: pdf"},
        {"no report", {{"scanId", "nope"}, {"format", "csv"}, {"outputPath", path}}, "Scan is not complete yet: nope"},
        {"missing folder", args("csv", out.str() + "/no/such/r.csv"), "I/O error: No such file or directory (os error 2)"},
        {"a device is never written", args("csv", "/dev/null"), "I/O error: /dev/null is not a regular file"},
        // The one rule recovery folders follow too.
        {"dot dot after a missing folder", args("csv", out.str() + "/no/../r.out"),
         "An output path may not contain \"..\": " + out.str() + "/no/../r.out"},
        {"dot dot after an existing folder", args("json", out.str() + "/../" + std::filesystem::path(out.str()).filename().string() + "/r.out"),
         "An output path may not contain \"..\": " + out.str() + "/../" + std::filesystem::path(out.str()).filename().string() + "/r.out"},
        {"a folder", args("json", out.str()), "I/O error: " + out.str() + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_err(state, "export_scan_report", c.args), c.expected);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A real full disk: a one-page tmpfs, mounted as root.
TEST_F(ExportTest, AFailedExportLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string mount = out.str() + "/small";
    std::filesystem::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount};
    std::vector<RecoverableFile> files;
    for (int i = 0; i < 200; ++i) files.push_back(make_file("fat-" + std::to_string(i) + "-1", "\\a.txt"));
    testing::store(state, "scan-big", make_report("scan-big", files));
    const std::pair<const char*, const char*> cases[] = {
        {"csv", "I/O error: No space left on device (os error 28)"},
        {"json", "JSON error: No space left on device (os error 28)"},
    };
    for (const auto& [format, error] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(call_err(state, "export_scan_report",
                           {{"scanId", "scan-big"}, {"format", format}, {"outputPath", mount + "/r.out"}}),
                  error);
        EXPECT_TRUE(std::filesystem::is_empty(mount));
    }
}

TEST_F(ExportTest, NothingIsWrittenOntoTheScannedVolume) {
    ScanReport mounted = report;
    mounted.volume.mount_point = out.str();  // the chosen folder lies inside the scanned volume
    testing::store(state, "scan-m", mounted);
    const std::string path = out.str() + "/sub/r.csv";
    EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", path}}),
              "Recovery output cannot be written to the source volume being scanned");
    EXPECT_FALSE(std::filesystem::exists(out.path() / "sub"));
}

TEST_F(ExportTest, ALinkIsJudgedByWhereItLeads) {
    const auto scanned = out.path() / "scanned";
    const auto chosen = out.path() / "chosen";
    std::filesystem::create_directories(scanned);
    std::filesystem::create_directories(chosen);
    ScanReport mounted = report;
    mounted.volume.mount_point = scanned.string();
    testing::store(state, "scan-m", mounted);
    testing::write_text(scanned / "old.csv", "kept");
    std::filesystem::create_symlink(scanned / "old.csv", chosen / "old.csv");
    std::filesystem::create_symlink(scanned / "new.csv", chosen / "new.csv");  // leads nowhere yet
    for (const char* name : {"old.csv", "new.csv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call_err(state, "export_scan_report",
                           {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", (chosen / name).string()}}),
                  "Recovery output cannot be written to the source volume being scanned");
    }
    EXPECT_EQ(testing::read_text(scanned / "old.csv"), "kept");
    EXPECT_FALSE(std::filesystem::exists(scanned / "new.csv"));

    // A link that leads off the scanned volume is followed, from the link's own folder.
    const auto elsewhere = out.path() / "elsewhere.csv";
    std::filesystem::create_symlink("../elsewhere.csv", chosen / "away.csv");
    EXPECT_TRUE(call_ok(state, "export_scan_report",
                        {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", (chosen / "away.csv").string()}})
                    .is_null());
    EXPECT_TRUE(testing::read_text(elsewhere).starts_with("\xEF\xBB\xBFid,path,"));
}

}  // namespace
}  // namespace bcx
