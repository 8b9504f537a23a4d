/*
 * Exercises report export through the CSV cell escaper, the CSV line builder, and the
 * export_scan_report command called by name against an AppState that holds reports under scan ids.
 * The ExportTest fixture stores one two-result report as scan-3 and keeps a copy whose id matches
 * what the export prints, so expected text can be built from it. Each command case checks the
 * returned value or the exact error text, and also what is left on disk: the target, the files and
 * images that links lead to, and the folder around the target. Cases that need root or a mount
 * skip themselves when those are unavailable.
 */
#include "app/report_export.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/test_support.h"
#include "disk/attached_images.h"
#include "scanner/snapshot_cache.h"
#include "tests/support/bind_mount.h"

namespace bcx {
namespace {

using nlohmann::json;
using testing::call_err;
using testing::call_ok;
using testing::make_file;
using testing::make_report;

// Only a comma, a quote, CR or LF causes quoting. The semicolon row shows that the "; " separator
// csv_line puts between notes is left bare, and the empty string stays empty rather than becoming
// a quoted pair.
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

// The rows trace the order of the rules. A control character is named first, so a leading tab
// becomes <U+0009> and gets no apostrophe. A leading CR keeps its byte, gains the apostrophe, and
// then forces quoting. In the HYPERLINK row the apostrophe goes inside the surrounding quotes and
// every inner quote is doubled. Operators after the first character are left alone.
TEST(CsvEscape, FormulasAndHiddenCharactersNeverReachTheSpreadsheetRaw) {
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"http://x\",\"a\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"a\"\")\""},
        {"+1.txt", "'+1.txt"},
        {"-2.txt", "'-2.txt"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "<U+0009>cmd"},
        {"\r=1+1", "\"'\r=1+1\""},
        {"a=b-c+d@e", "a=b-c+d@e"},
        {"\x1B[31mred", "<U+001B>[31mred"},
        {"bell\x07.txt", "bell<U+0007>.txt"},
        {std::string("nul\0x", 5), "nul<U+0000>x"},
        {"del\x7F", "del<U+007F>"},
        {"c1\xC2\x9B", "c1<U+009B>"},
        {"photo\xE2\x80\xAEgpj.exe", "photo<U+202E>gpj.exe"},
        {"\xE2\x81\xA6iso\xE2\x81\xA9", "<U+2066>iso<U+2069>"},
        {"mark\xD8\x9C", "mark<U+061C>"},
        // Other characters of the same blocks stay as they are.
        {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        {"line\nbreak", "\"line\nbreak\""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(csv_escape(in), out);
    }
}

// The full line quotes both path and name because they hold a comma, joins the notes with "; ",
// and prints negative and zero times as plain numbers. The bare line shows that a missing kind,
// record number, times and notes become empty cells. Its 13 commas match the 14 header columns, so
// the columns never shift.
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
    // The first result carries a snapshot_path so the JSON test can show it is dropped, and the
    // note and warning give both formats something to carry. The report is stored before its id
    // changes, so the stored copy still holds scan-engine and the export must print scan-3 in its
    // place.
    ExportTest() {
        report = make_report("scan-engine", {make_file("fat-1-1", "\\a.txt"), make_file("fat-2-1", "\\q\"uote.txt")});
        report.results[0].notes = {"n1"};
        report.results[0].snapshot_path = "/tmp/never-exported";
        report.warnings = {"w"};
        // Filed under the scan's id, which replaces the engine's.
        testing::store(state, "scan-3", report);
        report.id = "scan-3";
    }
    // Passes the format through untouched so that upper-case, empty and unknown formats can be
    // tried.
    json args(std::string format, std::string path) {
        return {{"scanId", "scan-3"}, {"format", std::move(format)}, {"outputPath", std::move(path)}};
    }

    // Holds the stored reports that the command looks up by scan id; out is the temporary folder
    // the exports go into.
    AppState state;
    ScanReport report;
    testing::TempDir out;
};

// The file must equal to_pretty_json of the fixture copy with snapshot_path cleared, so a snapshot
// location never leaves the program. The prefix and suffix checks fix the two-space indent, the id
// as the first key, and no newline after the closing brace. Parsing the text back shows the quote
// inside a name survives escaping.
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

// The output starts with a UTF-8 byte order mark ahead of the header. The name q"uote.txt is
// quoted with its quote doubled in both the path and name cells. Writing over a 10000-byte file
// must leave none of its bytes, and "CSV" is accepted as readily as "csv".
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

    // A report with no results yields the mark and the header alone, with no trailing blank line.
    testing::store(state, "scan-empty", make_report("scan-empty", {}));
    const std::string empty = out.str() + "/e.csv";
    call_ok(state, "export_scan_report", {{"scanId", "scan-empty"}, {"format", "csv"}, {"outputPath", empty}});
    EXPECT_EQ(testing::read_text(empty), std::string("\xEF\xBB\xBF") + std::string(kCsvHeader));
}

// The error text shows that the format is lower-cased before it is reported, and that it is
// checked before the scan id is looked up. An unknown scan id reads as an unfinished scan.
// /dev/null and a folder are refused as not regular files, and a ".." component is refused whether
// or not the folder before it exists.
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
    // The format and unknown-scan cases aimed at r.out, so its absence shows that none of those
    // refusals created the file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A real full disk: a one-page tmpfs, mounted as root.
TEST_F(ExportTest, AFailedExportLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string mount = out.str() + "/small";
    std::filesystem::create_directory(mount);
    // A 4 KiB tmpfs cannot hold 200 results in either format, so each write runs out of space
    // partway through.
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted";
    // Unmounts when the test body ends, so the small tmpfs does not outlive the test.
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
    // CSV reports the failure as an I/O error and JSON as a JSON error with the same OS text. The
    // mount must be empty afterwards, so a half-written file is not left behind.
    for (const auto& [format, error] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(call_err(state, "export_scan_report",
                           {{"scanId", "scan-big"}, {"format", format}, {"outputPath", mount + "/r.out"}}),
                  error);
        EXPECT_TRUE(std::filesystem::is_empty(mount));
    }
}

// Setting the mount point to the temporary folder puts the target, one subfolder down, on the
// scanned volume. The refusal must come before any folder is made, since sub must still not exist
// afterwards.
TEST_F(ExportTest, NothingIsWrittenOntoTheScannedVolume) {
    ScanReport mounted = report;
    mounted.volume.mount_point = out.str();  // the chosen folder lies inside the scanned volume
    testing::store(state, "scan-m", mounted);
    const std::string path = out.str() + "/sub/r.csv";
    EXPECT_EQ(call_err(state, "export_scan_report", {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", path}}),
              "Recovery output cannot be written to the source volume being scanned");
    EXPECT_FALSE(std::filesystem::exists(out.path() / "sub"));
}

// A link at the chosen name is replaced by the report; what it leads to is never written, also when
// it leads onto the scanned volume, nowhere yet, or out of the folder.
TEST_F(ExportTest, ALinkAtTheChosenNameIsReplacedNotFollowed) {
    const auto scanned = out.path() / "scanned";
    const auto chosen = out.path() / "chosen";
    std::filesystem::create_directories(scanned);
    std::filesystem::create_directories(chosen);
    ScanReport mounted = report;
    mounted.volume.mount_point = scanned.string();
    testing::store(state, "scan-m", mounted);
    testing::write_text(scanned / "old.csv", "kept");
    testing::write_text(out.path() / "elsewhere.csv", "kept too");
    struct Case {
        const char* name;
        std::filesystem::path link_target;
    };
    const Case cases[] = {
        {"old.csv", scanned / "old.csv"},
        {"new.csv", scanned / "new.csv"},  // leads nowhere yet
        {"away.csv", "../elsewhere.csv"},
        {"self.csv", "self.csv"},  // a link to itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // create_symlink stores the target as given, so ../elsewhere.csv resolves from chosen and
        // self.csv leads back to itself.
        std::filesystem::create_symlink(c.link_target, chosen / c.name);
        EXPECT_TRUE(call_ok(state, "export_scan_report",
                            {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", (chosen / c.name).string()}})
                        .is_null());
        EXPECT_FALSE(std::filesystem::is_symlink(chosen / c.name));
        EXPECT_TRUE(testing::read_text(chosen / c.name).starts_with("\xEF\xBB\xBFid,path,"));
    }
    EXPECT_EQ(testing::read_text(scanned / "old.csv"), "kept");
    EXPECT_FALSE(std::filesystem::exists(scanned / "new.csv"));
    EXPECT_EQ(testing::read_text(out.path() / "elsewhere.csv"), "kept too");
    // Nothing but the reports is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(chosen)) ++entries;
    EXPECT_EQ(entries, std::size(cases));

    // A folder reached through a link is judged by where it leads.
    std::filesystem::create_directory_symlink(scanned, out.path() / "to-scanned");
    // Here the link is a folder in the middle of the path, not the final name; it resolves onto
    // the scanned mount point, so the export is refused and r.csv must not appear there.
    EXPECT_EQ(call_err(state, "export_scan_report",
                       {{"scanId", "scan-m"}, {"format", "csv"}, {"outputPath", (out.path() / "to-scanned/r.csv").string()}}),
              "Recovery output cannot be written to the source volume being scanned");
    EXPECT_FALSE(std::filesystem::exists(scanned / "r.csv"));
}

// In a shared sticky folder another user's link cannot be replaced by us; it must not be written
// through either.
TEST_F(ExportTest, AnotherUsersLinkInASharedFolderIsNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a link owned by another user needs root";
    const auto shared = out.path() / "shared";
    std::filesystem::create_directory(shared);
    // Mode 01777 makes the folder world-writable with the sticky bit set, as shared temporary
    // folders are.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto victim = out.path() / "victim.txt";
    testing::write_text(victim, "precious");
    std::filesystem::create_symlink(victim, shared / "r.json");
    // lchown changes the owner of the link itself, not of victim.txt, so the link belongs to
    // another user while its target stays ours.
    ASSERT_EQ(::lchown((shared / "r.json").c_str(), 65534, 65534), 0);
    // Root may replace it; a user may not. Either way the file it leads to keeps its bytes.
    (void)dispatch_command(state, "export_scan_report", args("json", (shared / "r.json").string()));
    EXPECT_EQ(testing::read_text(victim), "precious");
}

// An existing report is replaced only when the new one is complete.
TEST_F(ExportTest, AnExistingFileIsReplacedWhole) {
    const std::string path = out.str() + "/r.json";
    testing::write_text(path, "old report");
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_TRUE(call_ok(state, "export_scan_report", args("json", path)).is_null());
    EXPECT_TRUE(testing::read_text(path).starts_with("{\n  \"id\": \"scan-3\""));
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A new inode shows the report was written to a fresh file that then took the name. Rewriting
    // the old file in place would keep st_ino, and a failure halfway would leave the old report
    // damaged.
    EXPECT_NE(after.st_ino, before.st_ino);
}

// The user picked, by whatever name, the very image the program reads: replacing it would destroy
// what they came to rescue. An ordinary file is still replaced.
TEST_F(ExportTest, NeverReplacesTheScannedImageOrAnImageInUse) {
    const auto scanned = out.path() / "scanned.img";
    const auto attached = out.path() / "other.vhdx";
    const auto parent = out.path() / "parent.vhd";
    const auto chosen = out.path() / "chosen";
    std::filesystem::create_directory(chosen);
    for (const auto& image : {scanned, attached, parent}) testing::write_text(image, "image bytes of " + image.string());
    // The scanned image is known by a link, as the user may have opened it.
    std::filesystem::create_symlink(scanned, out.path() / "opened-as.img");
    // The volume id names the image by its link, so the export must resolve links before
    // comparing. The attached image is registered with parent.vhd's file identity as the last
    // argument, and the cases treat that as the parent the image reads. Release detaches it when
    // the test ends.
    ScanReport scan = report;
    scan.volume.id = (out.path() / "opened-as.img").string();
    testing::store(state, "scan-i", scan);
    register_attached_image(attached.string(), std::make_shared<MemoryDevice>(std::vector<uint8_t>(512)), std::nullopt,
                            {*image_file_identity(parent.string())});
    struct Release {
        std::string path;
        ~Release() { release_disk_image(path); }
    } release{attached.string()};

    enum class Make { Nothing, HardLink, Link, File };
    struct Case {
        const char* name;
        std::filesystem::path target;
        Make make;
        std::filesystem::path of;
        bool refused;
    };
    const Case cases[] = {
        {"the scanned image", scanned, Make::Nothing, {}, true},
        {"the link it was opened by", out.path() / "opened-as.img", Make::Nothing, {}, true},
        {"a hard link to it", chosen / "hard.img", Make::HardLink, scanned, true},
        {"a link to it", chosen / "soft.csv", Make::Link, scanned, true},
        {"a link to a link to it", chosen / "twice.csv", Make::Link, out.path() / "opened-as.img", true},
        {"another image in use", attached, Make::Nothing, {}, true},
        {"a hard link to that image", chosen / "hard.vhdx", Make::HardLink, attached, true},
        {"the parent that image reads", parent, Make::Nothing, {}, true},
        {"an ordinary file", chosen / "old.csv", Make::File, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A hard link has a new name but the image's inode, so refusing it shows the check does
        // not rest on the path.
        if (c.make == Make::HardLink) std::filesystem::create_hard_link(c.of, c.target);
        if (c.make == Make::Link) std::filesystem::create_symlink(c.of, c.target);
        if (c.make == Make::File) testing::write_text(c.target, "old report");
        const json call = {{"scanId", "scan-i"}, {"format", "csv"}, {"outputPath", c.target.string()}};
        if (c.refused) {
            // The refusal quotes the target exactly as passed, not the image it resolves to.
            EXPECT_EQ(call_err(state, "export_scan_report", call), std::string(kReportOverImage) + c.target.string());
        } else {
            EXPECT_TRUE(call_ok(state, "export_scan_report", call).is_null());
            EXPECT_TRUE(testing::read_text(c.target).starts_with("\xEF\xBB\xBFid,path,"));
        }
    }
    for (const auto& image : {scanned, attached, parent}) {
        SCOPED_TRACE(image);
        EXPECT_EQ(testing::read_text(image), "image bytes of " + image.string());
    }
    // Links that were refused as targets must still be links, untouched. The dot-prefix loops
    // below check that no hidden leftover remains in either folder.
    EXPECT_TRUE(std::filesystem::is_symlink(out.path() / "opened-as.img"));
    EXPECT_TRUE(std::filesystem::is_symlink(chosen / "soft.csv"));
    // No unfinished report is left behind.
    for (const auto& e : std::filesystem::directory_iterator(chosen))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A report in the program's snapshot cache would stand where a copy the scan took is read back as
// a deleted file. The cache is known by what it is on disk, so every path that reaches it is
// refused; the program's folder above it is an ordinary folder.
TEST_F(ExportTest, NeverWritesIntoTheSnapshotCache) {
    // Points XDG_CACHE_HOME into the temporary folder before snapshot_root_dir is read, so the
    // cache under test lives there.
    testing::ScopedEnv cache_home("XDG_CACHE_HOME", out.str() + "/cache");
    const std::filesystem::path root = snapshot_root_dir();
    const std::filesystem::path scan = root / "scan-1700000000000";
    const std::filesystem::path snapshot = scan / "0123456789abcdef-a.txt";
    std::filesystem::create_directories(scan);
    testing::write_text(snapshot, "copy taken during the scan");
    const auto elsewhere = out.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_symlink(snapshot, elsewhere / "a.json");
    std::filesystem::create_directory_symlink(root, elsewhere / "cache");
    const auto bound = out.path() / "bound";
    std::filesystem::create_directory(bound);
    // The bind-mount case is added only when mounted() reports success, since bind mounting
    // usually needs privileges; the other cases run either way.
    const testing::ScopedBindMount bind(scan.string(), bound.string());
    const bool bind_mounted = bind.mounted();

    struct Case {
        const char* name;
        std::filesystem::path target;
        bool refused;
    };
    std::vector<Case> cases = {
        {"a file in the cache root", root / "r.json", true},
        {"a file in a scan's folder", scan / "r.json", true},
        {"a snapshot itself", snapshot, true},
        {"a link to a snapshot", elsewhere / "a.json", true},
        {"a folder reached through a link to the cache", elsewhere / "cache/scan-1700000000000/r.json", true},
        {"the program's folder above the cache", root.parent_path() / "r.json", false},
    };
    if (bind_mounted) cases.push_back({"a bind mount of a scan's folder", bound / "r.json", true});
    // Every refused target is quoted as given, whether it reaches the cache directly, through a
    // file link, or through a folder link. The folder above the root is accepted as an ordinary
    // folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json call = args("json", c.target.string());
        if (c.refused) {
            EXPECT_EQ(call_err(state, "export_scan_report", call), std::string(kReportIntoSnapshotCache) + c.target.string());
        } else {
            EXPECT_TRUE(call_ok(state, "export_scan_report", call).is_null());
            EXPECT_TRUE(testing::read_text(c.target).starts_with("{\n  \"id\": \"scan-3\""));
        }
    }
    EXPECT_EQ(testing::read_text(snapshot), "copy taken during the scan");
    EXPECT_TRUE(std::filesystem::is_symlink(elsewhere / "a.json"));
    std::vector<std::filesystem::path> in_cache;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) in_cache.push_back(e.path());
    // The recursive listing yields the scan folder, then its one snapshot. Any report written into
    // the cache would add an entry and break this equality.
    EXPECT_EQ(in_cache, (std::vector<std::filesystem::path>{scan, snapshot}));
}

}  // namespace
}  // namespace bcx
