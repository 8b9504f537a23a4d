/*
 * Tests the result listing commands end to end through call_ok with JSON arguments, together with
 * the category, parent directory and directory normalization rules the page depends on. Fixed
 * cases pin counts, filters, paging bounds, the first-page wait and error answers. Two randomized
 * suites compare every sort and every filter combination with a plain transcription of the rules
 * over the same rows. random_rows draws rows with many ties, so the tie-breaks in those rules are
 * exercised.
 */
#include "app/result_paging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "app/test_support.h"

namespace bcx {
namespace {

using testing::quality_rank;

using nlohmann::json;
using testing::call_ok;
using testing::make_file;
using testing::make_report;

// A directory entry needs one of the directory id prefixes shown, size 0 and Unsupported quality;
// changing any one of these makes it Other. Otherwise the content kind decides before the
// extension, and the extension is matched regardless of case.
TEST(ResultCategory, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        RecoverableFile file;
        std::string_view expected;
    };
    // Returns a changed copy of a file, so each case can vary one field of a base file.
    auto with = [](RecoverableFile f, auto change) {
        change(f);
        return f;
    };
    auto dir = [](const char* id) {
        RecoverableFile f = make_file(id, "\\folder", 0, RecoveryQuality::Unsupported);
        return f;
    };
    const Case cases[] = {
        {"fat directory", dir("fat-dir-5"), "Directory"},
        {"exfat directory", dir("exfat-dir-5"), "Directory"},
        {"ext directory", dir("ext-dir-5"), "Directory"},
        {"directory id but a size", with(dir("fat-dir-5"), [](auto& f) { f.size = 1; }), "Other"},
        {"directory id but recoverable", with(dir("fat-dir-5"), [](auto& f) { f.quality = RecoveryQuality::Partial; }),
         "Other"},
        {"other id", dir("fat-5-0"), "Other"},
        {"content kind wins over extension",
         with(make_file("a", "\\x.jpg"), [](auto& f) { f.content_kind = ContentKind::Code; }), "Code"},
        {"extension upper case", make_file("a", "\\x.JPEG"), "Image"},
        {"spreadsheet", make_file("a", "\\x.csv"), "Spreadsheet"},
        {"presentation", make_file("a", "\\x.pptx"), "Presentation"},
        {"archive", make_file("a", "\\x.bz2"), "Archive"},
        {"code", make_file("a", "\\x.ps1"), "Code"},
        {"executable", make_file("a", "\\x.appx"), "Executable"},
        {"audio", make_file("a", "\\x.flac"), "Audio"},
        {"video", make_file("a", "\\x.3gp"), "Video"},
        {"document", make_file("a", "\\x.md"), "Document"},
        {"long extension", make_file("a", "\\x.jpegx"), "Other"},
        {"no extension", make_file("a", "\\README"), "Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(category_name(result_category(c.file)), c.expected);
    }
}

// Parent keys use backslashes and drop the last path part, even after a trailing separator, and a
// drive root stays "C:\\". Signature-found /CARVED files, and files with a note about an
// incomplete parent chain, fall back to "\\Path Lost". The same /CARVED path found through the MFT
// keeps its directory.
TEST(ResultParentDirectory, KeysAsTheBrowserShowsThem) {
    struct Case {
        std::string path;
        DiscoverySource source;
        std::vector<std::string> notes;
        std::string expected;
    };
    const Case cases[] = {
        {"\\Users\\a\\", DiscoverySource::Mft, {}, "\\Users"},
        {"\\Users\\a\\b.txt", DiscoverySource::Mft, {}, "\\Users\\a"},
        {"/Users/a/b.txt", DiscoverySource::Mft, {}, "\\Users\\a"},
        {"b.txt", DiscoverySource::Mft, {}, "\\"},
        {"\\b.txt", DiscoverySource::Mft, {}, "\\"},
        {"C:\\b.txt", DiscoverySource::Mft, {}, "C:\\"},
        {"C:\\x\\b.txt", DiscoverySource::Mft, {}, "C:\\x"},
        {"/CARVED/x.jpg", DiscoverySource::Signature, {}, "\\Path Lost"},
        {"/CARVED/x.jpg", DiscoverySource::Mft, {}, "\\CARVED"},
        {"\\a\\b.txt", DiscoverySource::Mft,
         {"x", "Parent directory chain is incomplete; original path may be a fragment"}, "\\Path Lost"},
        {"\\a\\\\b.txt", DiscoverySource::Mft, {}, "\\a\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the path, source and notes vary; size 1 and Excellent quality are fixed.
        RecoverableFile f = make_file("a", c.path, 1, RecoveryQuality::Excellent, c.source);
        f.notes = c.notes;
        EXPECT_EQ(result_parent_directory(f), c.expected);
    }
}

// Trailing separators are dropped except on a root, a bare drive gains its backslash, and forward
// slashes become backslashes. Two or more separators alone normalize to the empty string.
TEST(NormalizeDirectory, MakesDirectoriesComparable) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:", "C:\\"},   {"C:\\", "C:\\"},   {"C:/", "C:\\"},       {"\\", "\\"},     {"/", "\\"},
        {"\\\\", ""},     {"\\\\\\", ""},     {"\\Users\\", "\\Users"}, {"/Users/a/", "\\Users\\a"},
        {"\\a\\", "\\a"}, {"C:\\x\\", "C:\\x"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(normalize_directory(in), out);
    }
}

// Arguments for list_scan_results_page; the default limit of 100 is also the smallest page.
json page_args(const std::string& scan_id, json filter, uint64_t offset = 0, uint64_t limit = 100) {
    return {{"scanId", scan_id}, {"filter", std::move(filter)}, {"offset", offset}, {"limit", limit}};
}

// Result ids in page order.
std::vector<std::string> ids_of(const json& page) {
    std::vector<std::string> ids;
    for (const auto& r : page["results"]) ids.push_back(r["id"]);
    return ids;
}

// Row "4" is in use and row "fat-dir-9" counts as a Directory. That leaves four rows: one each of
// Document, Image, Executable and Directory, with one under "\\" and three under "\\docs".
TEST(ResultPage, CountsFiltersAndLeavesOutFilesInUse) {
    AppState state;
    std::vector<RecoverableFile> rows{
        make_file("1", "\\docs\\a.pdf"),
        make_file("2", "\\docs\\b.jpg", 0),
        make_file("3", "\\c.exe", 5, RecoveryQuality::Unsupported),
        make_file("4", "\\docs\\live.txt"),
        make_file("fat-dir-9", "\\docs\\sub", 0, RecoveryQuality::Unsupported),
    };
    rows[3].state = FileState::InUse;
    rows[4].extension.reset();
    testing::store(state, "scan-1", make_report("scan-1", rows));

    json page = call_ok(state, "list_scan_results_page", page_args("scan-1", json::object()));
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["offset"], 0);
    EXPECT_EQ(page["limit"], 100);
    // Every category appears, zero or not, in name order.
    EXPECT_EQ(page["category_counts"].dump(),
              R"({"All":4,"Archive":0,"Audio":0,"Code":0,"Directory":1,"Document":1,"Executable":1,"Image":1,)"
              R"("Other":0,"Presentation":0,"Spreadsheet":0,"Video":0})");
    // Only directories that hold rows appear, and "\\docs\\sub" counts under "\\docs".
    EXPECT_EQ(page["directory_counts"], json::parse(R"([{"path":"\\","count":1},{"path":"\\docs","count":3}])"));

    // "Recoverable" drops Unsupported and empty results, nothing else.
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"quality", "Recoverable"}}));
    // Row 2 has size 0, and rows 3 and fat-dir-9 are Unsupported, so only row 1 is left.
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"1"}));
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"quality", "Unsupported"}, {"sort_by", "path"}}));
    // Sorting by path puts "\\c.exe" before "\\docs\\sub".
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"3", "fat-dir-9"}));

    // Category and directory narrow the rows, not the counts.
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"category", "Image"}, {"directory", "/docs/"}}));
    // "/docs/" normalizes to "\\docs", and of its rows only "2" is an Image.
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"2"}));
    EXPECT_EQ(page["category_counts"]["All"], 4);
    EXPECT_EQ(page["directory_counts"].size(), 2u);
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"category", "All"}}));
    EXPECT_EQ(page["total"], 4);
    // An unknown category name selects nothing, yet the counts still cover every row.
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"category", "Pictures"}}));
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(page["results"], json::array());
    EXPECT_EQ(page["category_counts"]["All"], 4);
    // A doubled backslash normalizes to the empty string, which selects no rows.
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"directory", "\\\\"}}));
    EXPECT_EQ(page["total"], 0);
    // The root holds only "\\c.exe".
    page = call_ok(state, "list_scan_results_page", page_args("scan-1", {{"directory", "\\"}}));
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"3"}));
}

// quality_rank orders Unsupported, OverwrittenRisk, Partial and Excellent from low to high. The
// two Partial rows tie and fall back to path, so p1 ("\\b.txt") comes before p2 ("\\q.txt")
// ascending. Descending reverses that tie-break too, giving p2 before p1.
TEST(ResultPage, QualityDescendingOpensOnTheBestFiles) {
    AppState state;
    testing::store(state, "s",
                   make_report("s", {make_file("u", "\\u.txt", 1, RecoveryQuality::Unsupported),
                                     make_file("p2", "\\q.txt", 1, RecoveryQuality::Partial),
                                     make_file("e", "\\z.txt", 1, RecoveryQuality::Excellent),
                                     make_file("o", "\\a.txt", 1, RecoveryQuality::OverwrittenRisk),
                                     make_file("p1", "\\b.txt", 1, RecoveryQuality::Partial)}));
    EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page",
                             page_args("s", {{"sort_by", "quality"}, {"sort_dir", "desc"}}))),
              (std::vector<std::string>{"e", "p2", "p1", "o", "u"}));
    EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page", page_args("s", {{"sort_by", "quality"}, {"sort_dir", "asc"}}))),
              (std::vector<std::string>{"u", "o", "p1", "p2", "e"}));
}

// The work started after Completed waits for the first page; a page served ends that wait, and
// without one it ends at its limit.
TEST(ResultPage, AServedPageEndsTheWaitForTheFirstPage) {
    AppState state;
    testing::store(state, "s", make_report("s", {make_file("a", "\\a.txt", 1, RecoveryQuality::Excellent)}));
    // The lock guard is a temporary, so it lasts only for this statement; the waits below run on
    // the copied pointer.
    StoredReportPtr stored = state.reports->lock()->map().at("s");
    using Clock = std::chrono::steady_clock;

    // No page has been served yet, so this wait runs its full 50 ms.
    auto started = Clock::now();
    stored->wait_for_first_page(std::chrono::milliseconds(50));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));

    // Serves a page from another thread 20 ms in, while the wait below has a 4 s limit.
    std::thread page([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        call_ok(state, "list_scan_results_page", page_args("s", json::object()));
    });
    started = Clock::now();
    stored->wait_for_first_page(std::chrono::seconds(4));
    // Ending well under the limit shows the served page ended the wait.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    page.join();

    started = Clock::now();
    // Once a page has been served, a new wait also returns quickly.
    stored->wait_for_first_page(std::chrono::seconds(4));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

// Each spelling of the drive root selects "C:\\a.txt" but not the file in "C:\\x".
TEST(ResultPage, DriveRootsSelectTheSameRows) {
    AppState state;
    testing::store(state, "s", make_report("s", {make_file("1", "C:\\a.txt"), make_file("2", "C:\\x\\b.txt")}));
    for (const char* dir : {"C:", "C:\\", "C:/"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page", page_args("s", {{"directory", dir}}))),
                  (std::vector<std::string>{"1"}));
    }
}

// Each row is built so that one field alone can match. The query is checked against the lowered
// content kind, the lowered path and the name.
TEST(ResultPage, QueryMatchesNamePathExtensionOrContentKind) {
    AppState state;
    RecoverableFile kind = make_file("k", "\\x\\noext");
    kind.content_kind = ContentKind::Spreadsheet;
    RecoverableFile upper_ext = make_file("u", "\\x\\a.JPG");
    // Renamed, so only the path carries "JPG".
    upper_ext.name = "renamed";
    RecoverableFile other_name = make_file("n", "\\x\\a.bin");
    // The name, not the path, carries "Holiday".
    other_name.name = "Holiday.bin";
    testing::store(state, "s", make_report("s", {kind, upper_ext, other_name, make_file("p", "\\Photos\\b.txt")}));
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"SHEET", {"k"}},        // content kind, lower-cased
        {"jpg", {"u"}},          // the path, lower-cased
        {"JPG", {"u"}},          // the query is lower-cased too
        {"holi", {"n"}},         // the name differs from the path's last part
        {"photos\\", {"p"}},
        {"", {"k", "u", "n", "p"}},
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page", page_args("s", {{"query", c.query}}))), c.ids);
    }
    // The extension is matched as stored: upper-case letters in it do not match the lowered query alone.
    RecoverableFile ext_only = make_file("e", "\\x\\data");
    ext_only.extension = "TMP";
    testing::store(state, "e", make_report("e", {ext_only}));
    EXPECT_EQ(call_ok(state, "list_scan_results_page", page_args("e", {{"query", "tmp"}}))["total"], 0);
}

// Paths run from "\\f1000" to "\\f1249", so sorting by path keeps row order at every offset.
TEST(ResultPage, OffsetAndLimitAreClamped) {
    AppState state;
    std::vector<RecoverableFile> rows;
    for (int i = 0; i < 250; ++i) rows.push_back(make_file("f" + std::to_string(i), "\\f" + std::to_string(1000 + i)));
    testing::store(state, "s", make_report("s", rows));
    testing::store(state, "empty", make_report("empty", {}));
    struct Case {
        const char* scan;
        uint64_t offset, limit;
        uint64_t want_offset, want_limit, want_count;
    };
    // Offsets past the end land on the last page: 1000 and 249 both give offset 200 and 50 rows.
    // Mid-page offsets round down to a page start. Limits below 100 rise to 100 and limits above
    // 1200 fall to 1200. An empty report answers offset 0 with no rows.
    const Case cases[] = {
        {"s", 1000, 100, 200, 100, 50}, {"s", 150, 100, 100, 100, 100}, {"s", 0, 0, 0, 100, 100},
        {"s", 0, 50, 0, 100, 100},      {"s", 0, 5000, 0, 1200, 250},   {"s", 249, 100, 200, 100, 50},
        {"empty", 500, 100, 0, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
        json page = call_ok(state, "list_scan_results_page", page_args(c.scan, {{"sort_by", "path"}}, c.offset, c.limit));
        EXPECT_EQ(page["offset"], c.want_offset);
        EXPECT_EQ(page["limit"], c.want_limit);
        EXPECT_EQ(page["results"].size(), c.want_count);
    }
}

// A scan with only progress gets an empty page without clamping: offset 300 becomes 0, but limit 7
// stays 7. The 12 counts are "All" and the eleven categories, each at zero.
TEST(ResultPage, AScanWithoutAReportGivesAnEmptyPageAndUnknownIdsFail) {
    AppState state;
    state.progress->put("scan-run", ScanProgress{});
    json page = call_ok(state, "list_scan_results_page", page_args("scan-run", json::object(), 300, 7));
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(page["offset"], 0);
    EXPECT_EQ(page["limit"], 7);
    EXPECT_EQ(page["category_counts"].size(), 12u);
    EXPECT_EQ(page["directory_counts"], json::array());
    // The plain list gives an empty array for the same scan, and an id in neither map fails with
    // the not-found message.
    EXPECT_EQ(call_ok(state, "list_scan_results", {{"scanId", "scan-run"}, {"filter", json::object()}}), json::array());
    EXPECT_EQ(testing::call_err(state, "list_scan_results_page", page_args("scan-x", json::object())),
              "Scan result not found: scan-x");
}

// The plain list keeps report order, so "\\b.txt" comes before "\\a.txt", and it leaves out the
// in-use row. Each file is returned whole, as its compact JSON.
TEST(ResultList, FiltersInReportOrder) {
    AppState state;
    std::vector<RecoverableFile> rows{make_file("1", "\\b.txt"), make_file("2", "\\a.txt", 1, RecoveryQuality::Partial),
                                      make_file("3", "\\c.txt"), make_file("4", "\\d.jpg")};
    rows[2].state = FileState::InUse;
    testing::store(state, "s", make_report("s", rows));
    json list = call_ok(state, "list_scan_results", {{"scanId", "s"}, {"filter", {{"query", "TXT"}}}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "1");
    EXPECT_EQ(list[1]["id"], "2");
    EXPECT_EQ(list[1], json::parse(to_compact_json(rows[1])));
    // Only row 2 is Partial.
    list = call_ok(state, "list_scan_results", {{"scanId", "s"}, {"filter", {{"quality", "Partial"}}}});
    EXPECT_EQ(list.size(), 1u);
}

// ---- sorting, checked against a plain transcription of the rules ----

std::optional<int64_t> pick_time(std::mt19937& rng) {
    // A quarter of the draws are missing; the rest are one of five values from -2 to 2, so times
    // often tie.
    if (rng() % 4 == 0) return std::nullopt;
    return int64_t(rng() % 5) - 2;
}

// Names differ only in case, and directories include "/x/" and "\\X\\" beside "\\x\\". Lowered
// names, directory keys and sort fields therefore tie often, and the tie-breaks decide the order.
std::vector<RecoverableFile> random_rows(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* names[] = {"a.txt", "A.txt", "b.JPG", "c", "B.jpg", "a.TXT", "zeta.pdf"};
    const char* dirs[] = {"\\", "\\x\\", "\\X\\", "/x/", "\\x\\y\\", "C:\\", "\\CARVED\\"};
    std::vector<RecoverableFile> rows;
    for (size_t i = 0; i < n; ++i) {
        std::string path = std::string(dirs[rng() % 7]) + names[rng() % 7];
        RecoverableFile f = make_file("r" + std::to_string(i), path, rng() % 3,
                                      static_cast<RecoveryQuality>(rng() % 4),
                                      static_cast<DiscoverySource>(rng() % 15));
        if (rng() % 5 == 0) f.name = names[rng() % 7];  // a name the path does not end with
        f.created_ms = pick_time(rng);
        f.modified_ms = pick_time(rng);
        if (rng() % 9 == 0) f.state = FileState::InUse;
        if (rng() % 6 == 0) f.content_kind = static_cast<ContentKind>(rng() % 9);
        if (rng() % 7 == 0) f.extension.reset();
        rows.push_back(f);
    }
    return rows;
}

// Rules as written: stable sorts over report order.
std::vector<std::string> reference_order(const std::vector<RecoverableFile>& rows, const ResultPageFilter& f) {
    // Each kept row with its parent directory key, computed once.
    struct Row {
        const RecoverableFile* file;
        std::string key;
    };
    std::vector<Row> kept;
    for (const auto& r : rows) {
        // In-use rows never appear on a page.
        if (r.state == FileState::InUse) continue;
        kept.push_back({&r, result_parent_directory(r)});
    }
    // Comparing the optional with a string is false when it is unset, so no view mode means the
    // type view.
    const bool dir_view = f.view_mode == "directory";
    const bool dir_filter = f.directory && !f.directory->empty();
    if (dir_filter) {
        const std::string want = normalize_directory(*f.directory);
        std::erase_if(kept, [&](const Row& r) { return normalize_directory(r.key) != want; });
    }
    auto lower_name = [](const Row& r) { return ascii_lower(r.file->name); };
    // The directory view orders by directory key, then lowered name, then path, and skips the key
    // when a directory is chosen. This is the earlier order whose rank breaks ties in
    // build_result_page.
    if (dir_view) {
        std::stable_sort(kept.begin(), kept.end(), [&](const Row& a, const Row& b) {
            if (!dir_filter && a.key != b.key) return a.key < b.key;
            if (lower_name(a) != lower_name(b)) return lower_name(a) < lower_name(b);
            return a.file->path < b.file->path;
        });
    }
    if (f.sort_by) {
        const bool desc = f.sort_dir && ascii_lower(*f.sort_dir) == "desc";
        // A three-way compare on the sort field, with path breaking ties; "path" itself compares
        // only paths. Sort names are case-sensitive, so "Size" and "bogus" fall through to the
        // name compare.
        auto cmp = [&](const Row& ra, const Row& rb) -> int {
            const RecoverableFile& a = *ra.file;
            const RecoverableFile& b = *rb.file;
            auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
            auto time = [&](const std::optional<int64_t>& x, const std::optional<int64_t>& y) {
                // A missing time is lower than any present one, since missing against present
                // gives -1. Missing times therefore come first ascending and last descending.
                if (!x || !y) return int(x.has_value()) - int(y.has_value());
                return three(*x, *y);
            };
            int c = 0;
            const std::string& s = *f.sort_by;
            if (s == "modified") c = time(a.modified_ms, b.modified_ms);
            else if (s == "created") c = time(a.created_ms, b.created_ms);
            else if (s == "quality") c = three(quality_rank(a.quality), quality_rank(b.quality));
            else if (s == "size") c = three(a.size, b.size);
            else if (s == "path") c = 0;
            else if (s == "source") c = three(enum_name(a.source), enum_name(b.source));
            else c = three(ascii_lower(a.name), ascii_lower(b.name));
            return c != 0 ? c : three(a.path, b.path);
        };
        // Descending uses cmp > 0 instead of reversing the list, so rows equal in every compared
        // field keep their earlier order.
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const Row& a, const Row& b) { return desc ? cmp(a, b) > 0 : cmp(a, b) < 0; });
    }
    std::vector<std::string> ids;
    for (const auto& r : kept) ids.push_back(r.file->id);
    return ids;
}

// MatchesTheRules runs once with the rows as drawn and once with long shared prefixes.
class EverySort : public ::testing::TestWithParam<bool> {};

TEST_P(EverySort, MatchesTheRules) {
    AppState state;
    auto rows = random_rows(400, 7);
    // Paths that all share a long beginning, and names that share their first 16 bytes.
    if (GetParam()) {
        for (auto& r : rows) {
            r.path = "\\Users\\someone\\Documents" + r.path;
            r.name = "a-very-long-name-" + r.name;
        }
    }
    testing::store(state, "s", make_report("s", rows));
    // Besides every sort name, the list covers no sort, a case variant and an unknown name. "DESC"
    // checks that the direction is read regardless of case.
    const std::optional<std::string> sorts[] = {std::nullopt, "name", "path", "size", "created", "modified",
                                                "quality", "source", "Size", "bogus"};
    const std::optional<std::string> dirs[] = {std::nullopt, "\\x"};
    for (const auto& sort_by : sorts)
        for (const char* dir : {"asc", "DESC"})
            for (const char* view : {"type", "directory"})
                for (const auto& directory : dirs) {
                    ResultPageFilter f;
                    f.sort_by = sort_by;
                    f.sort_dir = dir;
                    f.view_mode = view;
                    f.directory = directory;
                    SCOPED_TRACE(sort_by.value_or("(none)") + " " + dir + " " + view + " " + directory.value_or("-"));
                    // A page of 1200 holds all 400 rows, so the whole order is compared; the
                    // filter travels in its own JSON form.
                    json page = call_ok(state, "list_scan_results_page",
                                        page_args("s", json::parse(to_compact_json(f)), 0, 1200));
                    EXPECT_EQ(ids_of(page), reference_order(rows, f));
                }
}

INSTANTIATE_TEST_SUITE_P(ResultPage, EverySort, ::testing::Bool());

// Compares the page's rows with matches_page_filter over every mix of query, quality and source.
// With no sort or view set, the page keeps report order.
TEST(ResultPage, FiltersMatchTheResultTest) {
    AppState state;
    auto rows = random_rows(500, 11);
    // An embedded NUL in a name, and a one-byte NUL query below, check that such text filters the
    // same way in both paths.
    rows[3].name = std::string("nul\0byte", 8);
    testing::store(state, "s", make_report("s", rows));
    const std::optional<std::string> queries[] = {std::nullopt, "", "A.T", "txt", "TXT", "x\\", "\\x\\y\\b",
                                                  "image", "sheet", "jpg", "JPG", std::string("\0", 1), "zzz"};
    const std::optional<PageQuality> qualities[] = {std::nullopt, PageQuality::Recoverable, PageQuality::Partial};
    const std::optional<DiscoverySource> sources[] = {std::nullopt, DiscoverySource::Signature};
    for (const auto& query : queries)
        for (const auto& quality : qualities)
            for (const auto& source : sources) {
                ResultPageFilter f;
                f.query = query;
                f.quality = quality;
                f.source = source;
                SCOPED_TRACE(query.value_or("(none)") + " " + std::to_string(int(quality.value_or(PageQuality(9)))) +
                             " " + std::to_string(int(source.value_or(DiscoverySource(99)))));
                const std::string lowered = query ? ascii_lower(*query) : "";
                std::vector<std::string> expected;
                for (const auto& r : rows)
                    if (matches_page_filter(r, f, lowered)) expected.push_back(r.id);
                json page = call_ok(state, "list_scan_results_page", page_args("s", json::parse(to_compact_json(f)), 0, 1200));
                EXPECT_EQ(ids_of(page), expected);
                // With no category or directory chosen, "All" counts exactly the rows the page
                // shows.
                EXPECT_EQ(page["category_counts"]["All"], expected.size());
            }
}

// Missing modified times sort below present ones, and "Desc" in mixed case still selects
// descending.
TEST(ResultPage, ModifiedTimesMissingComeFirstAscendingAndLastDescending) {
    AppState state;
    RecoverableFile none = make_file("none", "\\n.txt");
    RecoverableFile early = make_file("early", "\\e.txt");
    early.modified_ms = -5;
    RecoverableFile late = make_file("late", "\\l.txt");
    late.modified_ms = 9;
    // The rows are stored as late, none, early, so the expected order can only come from the sort.
    testing::store(state, "s", make_report("s", {late, none, early}));
    EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page", page_args("s", {{"sort_by", "modified"}}))),
              (std::vector<std::string>{"none", "early", "late"}));
    EXPECT_EQ(ids_of(call_ok(state, "list_scan_results_page",
                             page_args("s", {{"sort_by", "modified"}, {"sort_dir", "Desc"}}))),
              (std::vector<std::string>{"late", "early", "none"}));
}

}  // namespace
}  // namespace bcx
