// Partial reports of a running scan are paged through an index that each new report takes over
// from the one before; every page must equal the page of the same report finalised as a copy.
#include "app/result_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "app/result_paging.h"
#include "app/scan_job.h"
#include "app/test_support.h"
#include "scanner/finalize.h"
#include "scanner/publication.h"

namespace bcx {
namespace {

using testing::quality_rank;

// Rows with many duplicate keys (few paths, sizes and times), every quality, some that the path
// class drops, and in-use rows that pages leave out.
std::vector<RecoverableFile> random_batch(std::mt19937& rng, size_t n, size_t& serial) {
    // The names come in pairs that differ only in letter case, so the folded name orders meet ties
    // that the exact-byte path order must then break.
    const char* names[] = {"a.txt", "A.txt", "b.JPG", "c", "B.jpg", "zeta.pdf", "$MFT", "q.zip"};
    // One folder is spelled with different case and separators, so the directory view and the
    // "\\x" directory filter below meet spellings that differ only in those.
    const char* dirs[] = {"\\", "\\x\\", "\\X\\", "/x/", "\\x\\y\\", "C:\\", "\\Z\\deep\\er\\"};
    std::vector<RecoverableFile> rows;
    for (size_t i = 0; i < n; ++i) {
        // `serial` is shared by reference across calls, so ids stay unique across every batch,
        // including the rows settled_rows adds late.
        RecoverableFile f = testing::make_file("r" + std::to_string(serial++),
                                               std::string(dirs[rng() % 7]) + names[rng() % 8], rng() % 3,
                                               static_cast<RecoveryQuality>(rng() % 4),
                                               static_cast<DiscoverySource>(rng() % 15));
        if (rng() % 4 != 0) f.modified_ms = int64_t(rng() % 3);
        // Created times run from -2 to 2, so negative times must sort below zero once the number
        // orders flip their sign bit.
        if (rng() % 3 != 0) f.created_ms = int64_t(rng() % 5) - 2;
        if (rng() % 9 == 0) f.state = FileState::InUse;
        if (rng() % 6 == 0) f.content_kind = static_cast<ContentKind>(rng() % 9);
        rows.push_back(std::move(f));
    }
    return rows;
}

// Eight sorts (none meaning the default), two directions and two view modes give 32 filters. Each
// is pushed once without and once with a directory, making 64, and the two query views bring the
// total to 66.
std::vector<ResultPageFilter> every_view() {
    std::vector<ResultPageFilter> out;
    const std::optional<std::string> sorts[] = {std::nullopt, "name",     "path",    "size",
                                                "created",    "modified", "quality", "source"};
    for (const auto& sort_by : sorts)
        for (const char* dir : {"asc", "desc"})
            for (const char* view : {"type", "directory"}) {
                ResultPageFilter f;
                f.sort_by = sort_by;
                f.sort_dir = dir;
                f.view_mode = view;
                out.push_back(f);
                // `f` is pushed before its directory is set, so the directory is the only
                // difference within each pair.
                f.directory = "\\x";
                out.push_back(f);
            }
    ResultPageFilter query;
    query.query = "A.T";
    query.sort_by = "name";
    out.push_back(query);
    // The second query view reuses `query`, so it still sorts by name and adds a category to the
    // text test.
    query.query = "jpg";
    query.category = "Image";
    out.push_back(query);
    return out;
}

// The finalised copy is wrapped as a ready report, while `partial` is paged as it was published;
// both are asked for the same window.
void expect_same_pages(const StoredReport& partial, const ScanReport& finalised) {
    const StoredReport copy("copy", std::make_shared<ReadyReport>(finalised));
    for (const auto& f : every_view()) {
        SCOPED_TRACE(f.sort_by.value_or("(none)") + " " + f.sort_dir.value_or("") + " " + f.view_mode.value_or("") +
                     " " + f.directory.value_or("-") + " " + f.query.value_or(""));
        const ScanResultPage got = build_result_page(partial, f, 0, 1200);
        const ScanResultPage want = build_result_page(copy, f, 0, 1200);
        ASSERT_EQ(got.total, want.total);
        ASSERT_EQ(got.results.size(), want.results.size());
        // Ids are compared position by position, so both membership and order must match; the
        // streamed index names the first place that differs.
        for (size_t i = 0; i < got.results.size(); ++i) ASSERT_EQ(got.results[i]->id, want.results[i]->id) << i;
        // Counts use EXPECT so a mismatch is reported without leaving the loop, while each ASSERT
        // returns from this helper at the first wrong total or row.
        EXPECT_EQ(got.category_counts, want.category_counts);
        EXPECT_EQ(got.directory_counts, want.directory_counts);
    }
}

// What a pass settles on when it ends: most of its rows again as new objects, some changed in
// what decides their place or their filters, some dropped, two swapped, and rows it found late.
std::vector<RecoverableFile> settled_rows(std::mt19937& rng, const std::vector<RecoverableFile>& pass, size_t& serial) {
    // Each row is copied, so every settled row is a new object even where nothing in it changes.
    std::vector<RecoverableFile> out;
    for (const RecoverableFile& row : pass) {
        RecoverableFile f = row;
        // Cases 0 to 5 each take one row in twelve; the remaining six values, about half the rows,
        // leave the row as it was.
        switch (rng() % 12) {
            case 0: continue;  // dropped
            case 1: f.content_kind = static_cast<ContentKind>(rng() % 9); break;
            case 2: f.quality = static_cast<RecoveryQuality>(rng() % 4); break;
            // The moved path keeps the row's name, so only its directory and its place in path
            // order change.
            case 3: f.path = "\\x\\moved\\" + f.name; break;
            case 4: f.modified_ms = int64_t(rng() % 3); break;
            case 5: f.notes.push_back("changed"); break;
            default: break;
        }
        out.push_back(std::move(f));
    }
    // Swapping the fourth row with the fourth from the end puts two rows out of joining order;
    // with twelve rows, indexes 3 and 8 swap.
    if (out.size() > 10) std::swap(out[3], out[out.size() - 4]);
    // Twenty fresh rows with new ids stand for the rows the pass found late.
    for (RecoverableFile& f : random_batch(rng, 20, serial)) out.push_back(std::move(f));
    return out;
}

TEST(ResultIndex, PartialReportsPageAsTheirFinalisedCopies) {
    auto reports = std::make_shared<ReportMap>();
    AppReportSink sink("s", reports);
    auto header = std::make_shared<ReportHeader>();
    header->id = "s";
    ScanRows rows(header);
    std::mt19937 rng(26);
    size_t serial = 0;
    std::vector<RecoverableFile> pass;  // the running pass's rows so far

    // The report stored under "s" is fetched after each publish, so each step pages the report
    // that publish made.
    auto stored = [&] { return reports->get("s").value().value(); };
    StoredReportPtr skipped;
    for (int step = 0; step < 14; ++step) {
        SCOPED_TRACE(step);
        // Steps 6 and 10 end a pass; every other step adds between 1 and 90 rows to the running
        // pass.
        if (step == 6 || step == 10) {
            // The pass ends: its rows leave, and the rows it settled on are committed as new objects.
            std::vector<RecoverableFile> settled = settled_rows(rng, pass, serial);
            pass.clear();
            rows.end_pass();
            rows.commit(std::move(settled));
        } else {
            std::vector<RecoverableFile> batch = random_batch(rng, 1 + rng() % 90, serial);
            pass.insert(pass.end(), batch.begin(), batch.end());
            rows.add_pass_rows(std::move(batch));
        }
        rows.publish(sink, {});
        // Step 4's report stays unpaged while later reports are built and paged, and the last call
        // pages it only after them.
        if (step == 4) {
            skipped = stored();  // paged only after a later report
            continue;
        }
        StoredReportPtr report = stored();
        expect_same_pages(*report, report->report());
    }
    // An older report paged after its successors took the chain on.
    expect_same_pages(*skipped, skipped->report());
}

TEST(ResultIndex, ABetterRowOfTheSameKeyReplacesTheOneShownBefore) {
    auto reports = std::make_shared<ReportMap>();
    AppReportSink sink("s", reports);
    auto header = std::make_shared<ReportHeader>();
    ScanRows rows(header);
    // All three rows share the path and the third argument; "same" equals "worse" in quality but
    // joins later.
    RecoverableFile worse = testing::make_file("worse", "\\d\\a.txt", 5, RecoveryQuality::Partial);
    RecoverableFile better = testing::make_file("better", "\\d\\a.txt", 5, RecoveryQuality::Excellent);
    RecoverableFile same = testing::make_file("same", "\\d\\a.txt", 5, RecoveryQuality::Partial);
    rows.add_pass_rows({worse});
    rows.publish(sink, {});
    ResultPageFilter by_name;
    by_name.sort_by = "name";
    auto ids = [&] {
        std::vector<std::string> out;
        const auto page = build_result_page(*reports->get("s").value().value(), by_name, 0, 100);
        for (const auto* r : page.results) out.push_back(r->id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"worse"}));
    rows.add_pass_rows({better, same});
    rows.publish(sink, {});
    // The Excellent row replaces the Partial one already shown, while "same", equal to "worse" and
    // joining after it, never appears.
    EXPECT_EQ(ids(), (std::vector<std::string>{"better"}));
}


// Pass rows shown while a pass runs; when it ends its rows come again as new objects. A key whose
// shown row leaves or is beaten goes to the row a finalised copy would keep.
TEST(ResultIndex, AKeyGoesToTheRightRowWhenAPassEnds) {
    struct Case {
        const char* name;
        std::vector<const char*> settled;  // ids of the rows committed when the pass ends, in order
        const char* shown;
    };
    // Among rows of equal quality, the one earlier in the settled list is expected, while a better
    // quality wins wherever it stands. For example, "equal" listed before "better" (both Partial)
    // is shown, but when listed after it, "better" stays.
    const Case cases[] = {
        {"the shown row leaves", {"other", "worse"}, "worse"},
        {"an equal row joins before it", {"equal", "better", "worse"}, "equal"},
        {"an equal row joins after it", {"better", "equal", "worse"}, "better"},
        {"a better row joins", {"worse", "best", "better"}, "best"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reports = std::make_shared<ReportMap>();
        AppReportSink sink("s", reports);
        ScanRows rows(std::make_shared<ReportHeader>());
        // The map is rebuilt for every case and rows are copied out of it, so each pass and each
        // settled list holds new objects.
        std::map<std::string, RecoverableFile> made = {
            {"worse", testing::make_file("worse", "\\d\\a.txt", 5, RecoveryQuality::OverwrittenRisk)},
            {"better", testing::make_file("better", "\\d\\a.txt", 5, RecoveryQuality::Partial)},
            {"equal", testing::make_file("equal", "\\d\\a.txt", 5, RecoveryQuality::Partial)},
            {"best", testing::make_file("best", "\\d\\a.txt", 5, RecoveryQuality::Excellent)},
            {"other", testing::make_file("other", "\\d\\b.txt", 5, RecoveryQuality::Partial)},
        };
        // The pass shows "better" (Partial) over "worse" (OverwrittenRisk); "other" has another
        // path, which `shown` filters out.
        rows.add_pass_rows({made["better"], made["worse"], made["other"]});
        rows.publish(sink, {});
        ResultPageFilter f;
        const auto shown = [&] {
            std::vector<std::string> out;
            for (const auto* r : build_result_page(*reports->get("s").value().value(), f, 0, 100).results)
                if (r->path == "\\d\\a.txt") out.push_back(r->id);
            return out;
        };
        // ASSERT ends the case if the starting row is already wrong, since every expectation after
        // the pass rests on it.
        ASSERT_EQ(shown(), std::vector<std::string>{"better"});
        std::vector<RecoverableFile> settled;
        for (const char* id : c.settled) settled.push_back(made[id]);
        rows.end_pass();
        rows.commit(std::move(settled));
        rows.publish(sink, {});
        EXPECT_EQ(shown(), std::vector<std::string>{c.shown});
        StoredReportPtr last = reports->get("s").value().value();
        // Beyond the one key, every view of the report after the pass ends must equal its
        // finalised copy.
        expect_same_pages(*last, last->report());
    }
}

// A stored report large enough that its orders are built on several threads: rows in result
// order, equal paths in several qualities, paths where a folder's files and its subfolders'
// interleave, names longer and shorter than the bytes a sort key holds.
const ScanReport& big_finalised_report() {
    // The static keeps the 140,000 rows built once for both tests that use them.
    static const ScanReport report = [] {
        std::mt19937 rng(32);
        // "\\a b\\" sorts before "\\a\\" because a space is below a backslash, and paths under
        // "\\a\\b\\" land among the files of "\\a\\" by their first name bytes.
        const char* dirs[] = {"\\a\\", "\\a b\\", "\\A\\", "\\a\\b\\", "/x/", "\\deep\\er\\and\\deeper\\", "C:\\"};
        // The two "note" stems fold equal through their 17th byte, so names tie past the 16 bytes
        // the name order's numbers hold. "twelve-bytes" fills exactly the 12 bytes the directory
        // view holds, and the empty stem gives names of digits alone.
        const char* stems[] = {"a", "A", "b", "Note 000123 music", "note 000123 musicals", "twelve-bytes", ""};
        const char* exts[] = {".txt", ".JPG", "", ".pdf"};
        std::vector<RecoverableFile> rows;
        for (size_t i = 0; i < 140'000; ++i) {
            std::string name = std::string(stems[rng() % 7]) + std::to_string(rng() % 400) + exts[rng() % 4];
            RecoverableFile f = testing::make_file("r" + std::to_string(i), dirs[rng() % 7] + name, rng() % 50,
                                                   static_cast<RecoveryQuality>(rng() % 4),
                                                   static_cast<DiscoverySource>(rng() % 15));
            if (rng() % 3 != 0) f.modified_ms = int64_t(rng() % 100) - 50;
            if (rng() % 2 != 0) f.created_ms = int64_t(rng() % 100) - 50;
            rows.push_back(std::move(f));
        }
        // Sorting by result_order_less puts the rows in report order, which the one-argument
        // ResultIndex constructor expects of a finished report.
        std::stable_sort(rows.begin(), rows.end(), result_order_less);
        return testing::make_report("s", std::move(rows));
    }();
    return report;
}

TEST(ResultIndex, LargeReportOrdersEqualOneStableSortOfTheRows) {
    const ScanReport& report = big_finalised_report();
    const std::vector<RecoverableFile>& rows = report.results;
    // Built from finalised rows, the index's slots equal report positions, so the reference below
    // can sort the positions 0..n-1 directly.
    const ResultIndex index(rows);
    std::vector<std::string> lowered;
    // Lower-casing whole names once orders their bytes as compare_folded does.
    for (const auto& r : rows) lowered.push_back(ascii_lower(r.name));
    for (const SortKey key : {SortKey::Path, SortKey::Name, SortKey::DirectoryView, SortKey::Size, SortKey::Created,
                              SortKey::Modified, SortKey::Quality, SortKey::Source}) {
        SCOPED_TRACE(static_cast<int>(key));
        auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
        auto compare = [&](uint32_t a, uint32_t b) {
            const RecoverableFile& x = rows[a];
            const RecoverableFile& y = rows[b];
            int c = 0;
            switch (key) {
                case SortKey::Name: c = three(lowered[a], lowered[b]); break;
                case SortKey::DirectoryView:
                    // Directory keys are compared as strings here, where the index compares each
                    // key's rank in byte order; both must agree.
                    c = three(index.directory_keys()[index.directory(a)], index.directory_keys()[index.directory(b)]);
                    if (c == 0) c = three(lowered[a], lowered[b]);
                    break;
                case SortKey::Size: c = three(x.size, y.size); break;
                case SortKey::Created: c = three(x.created_ms, y.created_ms); break;
                case SortKey::Modified: c = three(x.modified_ms, y.modified_ms); break;
                case SortKey::Quality: c = three(quality_rank(x.quality), quality_rank(y.quality)); break;
                case SortKey::Source: c = three(enum_name(x.source), enum_name(y.source)); break;
                default: break;
            }
            // Every key falls back to the exact path, and the stable sort keeps any remaining ties
            // in report order.
            return c != 0 ? c : three(x.path, y.path);
        };
        std::vector<uint32_t> want(rows.size());
        for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
        const ResultIndex::Order& got = index.order(key);
        ASSERT_EQ(got.rows, want);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got.starts_group[i], i == 0 || compare(want[i - 1], want[i]) != 0) << i;
    }
}

// Pages asked while the orders are still being built beside them wait for the one they need.
TEST(ResultIndex, PagesAskedWhileTheOrdersAreBuiltEqualPagesAfter) {
    // Both stored reports share one published report; "built" has every order ready, and "racing"
    // has none when the pages start.
    auto published = std::make_shared<ReadyReport>(big_finalised_report());
    const StoredReport built("built", published);
    built.index().build_everything();
    const StoredReport racing("racing", published);
    // call_once in order() makes a page that needs an order still under construction block until
    // that order is stored.
    std::thread warm([&] { warm_whole_result_index(racing); });
    for (const auto& f : every_view()) {
        SCOPED_TRACE(f.sort_by.value_or("(none)") + " " + f.sort_dir.value_or("") + " " + f.view_mode.value_or(""));
        const ScanResultPage got = build_result_page(racing, f, 600, 300);
        const ScanResultPage want = build_result_page(built, f, 600, 300);
        ASSERT_EQ(got.total, want.total);
        ASSERT_EQ(got.results, want.results);
    }
    // `racing` is captured by reference, so the thread is joined before the report leaves scope.
    warm.join();
}

// The first query of a report tests the rows where they are; later ones read the folded search
// text built meanwhile. Both give the same pages.
TEST(ResultIndex, QueriesFromTheRowsEqualQueriesFromTheSearchText) {
    std::mt19937 rng(26);
    size_t serial = 0;
    std::vector<RecoverableFile> rows = random_batch(rng, 3000, serial);
    // Every fifth row becomes "\\Up\\Q.TXT", so the lower-case queries "q.txt" and "up\\q" match
    // only if matching folds case.
    for (size_t i = 0; i < rows.size(); i += 5) {
        rows[i].name = "Q.TXT";
        rows[i].path = "\\Up\\Q.TXT";
    }
    std::stable_sort(rows.begin(), rows.end(), result_order_less);
    auto published = std::make_shared<ReadyReport>(testing::make_report("s", std::move(rows)));
    const char* queries[] = {"a.t", "A.T", "jpg", "JPG", "\\x\\", "q.txt", "up\\q", "zip", "deep\\er",
                             "document", "IMAGE", "e", "no such text"};
    const StoredReport built("built", published);
    // build_everything also builds the search text, so `built` answers queries from it.
    built.index().build_everything();
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        ResultPageFilter f;
        f.query = q;
        f.sort_by = "name";
        // A fresh report per query makes each query that report's first, which tests the rows
        // directly.
        const StoredReport fresh("fresh", published);
        const ScanResultPage from_rows = build_result_page(fresh, f, 0, 1200);
        const ScanResultPage from_text = build_result_page(built, f, 0, 1200);
        ASSERT_EQ(from_rows.total, from_text.total);
        ASSERT_EQ(from_rows.results, from_text.results);
        EXPECT_EQ(from_rows.category_counts, from_text.category_counts);
    }
}

}  // namespace
}  // namespace bcx
