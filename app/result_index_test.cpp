// Partial reports of a running scan are paged through an index that each new report takes over
// from the one before; every page must equal the page of the same report finalised as a copy.
#include "app/result_index.h"

#include <gtest/gtest.h>

#include <random>

#include "app/result_paging.h"
#include "app/scan_job.h"
#include "app/test_support.h"
#include "scanner/publication.h"

namespace bcx {
namespace {

// Rows with many duplicate keys (few paths, sizes and times), every quality, some that the path
// class drops, and in-use rows that pages leave out.
std::vector<RecoverableFile> random_batch(std::mt19937& rng, size_t n, size_t& serial) {
    const char* names[] = {"a.txt", "A.txt", "b.JPG", "c", "B.jpg", "zeta.pdf", "$MFT", "q.zip"};
    const char* dirs[] = {"\\", "\\x\\", "\\X\\", "/x/", "\\x\\y\\", "C:\\", "\\Z\\deep\\er\\"};
    std::vector<RecoverableFile> rows;
    for (size_t i = 0; i < n; ++i) {
        RecoverableFile f = testing::make_file("r" + std::to_string(serial++),
                                               std::string(dirs[rng() % 7]) + names[rng() % 8], rng() % 3,
                                               static_cast<RecoveryQuality>(rng() % 4),
                                               static_cast<DiscoverySource>(rng() % 15));
        if (rng() % 4 != 0) f.modified_ms = int64_t(rng() % 3);
        if (rng() % 3 != 0) f.created_ms = int64_t(rng() % 5) - 2;
        if (rng() % 9 == 0) f.state = FileState::InUse;
        if (rng() % 6 == 0) f.content_kind = static_cast<ContentKind>(rng() % 9);
        rows.push_back(std::move(f));
    }
    return rows;
}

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
                f.directory = "\\x";
                out.push_back(f);
            }
    ResultPageFilter query;
    query.query = "A.T";
    query.sort_by = "name";
    out.push_back(query);
    query.query = "jpg";
    query.category = "Image";
    out.push_back(query);
    return out;
}

void expect_same_pages(const StoredReport& partial, const ScanReport& finalised) {
    const StoredReport copy("copy", std::make_shared<ReadyReport>(finalised));
    for (const auto& f : every_view()) {
        SCOPED_TRACE(f.sort_by.value_or("(none)") + " " + f.sort_dir.value_or("") + " " + f.view_mode.value_or("") +
                     " " + f.directory.value_or("-") + " " + f.query.value_or(""));
        const ScanResultPage got = build_result_page(partial, f, 0, 1200);
        const ScanResultPage want = build_result_page(copy, f, 0, 1200);
        ASSERT_EQ(got.total, want.total);
        ASSERT_EQ(got.results.size(), want.results.size());
        for (size_t i = 0; i < got.results.size(); ++i) ASSERT_EQ(got.results[i]->id, want.results[i]->id) << i;
        EXPECT_EQ(got.category_counts, want.category_counts);
        EXPECT_EQ(got.directory_counts, want.directory_counts);
    }
}

// What a pass settles on when it ends: most of its rows again as new objects, some changed in
// what decides their place or their filters, some dropped, two swapped, and rows it found late.
std::vector<RecoverableFile> settled_rows(std::mt19937& rng, const std::vector<RecoverableFile>& pass, size_t& serial) {
    std::vector<RecoverableFile> out;
    for (const RecoverableFile& row : pass) {
        RecoverableFile f = row;
        switch (rng() % 12) {
            case 0: continue;  // dropped
            case 1: f.content_kind = static_cast<ContentKind>(rng() % 9); break;
            case 2: f.quality = static_cast<RecoveryQuality>(rng() % 4); break;
            case 3: f.path = "\\x\\moved\\" + f.name; break;
            case 4: f.modified_ms = int64_t(rng() % 3); break;
            case 5: f.notes.push_back("changed"); break;
            default: break;
        }
        out.push_back(std::move(f));
    }
    if (out.size() > 10) std::swap(out[3], out[out.size() - 4]);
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

    auto stored = [&] { return reports->get("s").value().value(); };
    StoredReportPtr skipped;
    for (int step = 0; step < 14; ++step) {
        SCOPED_TRACE(step);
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
    EXPECT_EQ(ids(), (std::vector<std::string>{"better"}));
}

}  // namespace
}  // namespace bcx
