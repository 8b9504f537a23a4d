#include "scanner/publication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scanner/finalize.h"
#include "scanner/path_class.h"
#include "scanner/test_rows.h"

namespace bcx {
namespace {

class NoSink final : public ReportSink {
public:
    void publish(std::shared_ptr<const PublishedReport> report) override { last = std::move(report); }
    std::shared_ptr<const PublishedReport> last;
};

// Rows with every reason finalisation has to act: order by quality then path bytes, one row per
// key (the better or earlier one), rows the path class drops, and a duplicate split across batches.
std::vector<std::vector<RecoverableFile>> batches() {
    using Q = RecoveryQuality;
    RecoverableFile tmp = test_row("tmp", "\\Docs\\a.tmp", Q::Excellent);
    RecoverableFile live = test_row("live", "\\Docs\\live.txt", Q::Excellent);
    live.state = FileState::InUse;
    return {
        {test_row("b", "\\Docs\\b.txt", Q::Partial), test_row("a", "\\Docs\\a.txt", Q::Excellent), tmp},
        {},
        {test_row("a-again", "\\Docs\\a.txt", Q::Excellent), test_row("b-better", "\\Docs\\b.txt", Q::Excellent), live},
        {test_row("c", "\\Docs\\c.txt", Q::Partial, std::nullopt),
         test_row("c-other-time", "\\Docs\\c.txt", Q::Partial, 9)},
        {test_row("meta", "\\$Extend\\x", Q::Excellent), test_row("A", "\\Docs\\A.txt", Q::Excellent)},
    };
}

std::vector<RecoverableFile> all_rows() {
    std::vector<RecoverableFile> out;
    for (auto& b : batches())
        for (auto& r : b) out.push_back(std::move(r));
    return out;
}

TEST(ScanRows, FinalReportEqualsFinalisingACopyOfEveryRow) {
    auto header = std::make_shared<ReportHeader>(ReportHeader{"scan-1", {}, {}, 1, std::nullopt});
    ScanRows rows(header);
    for (auto& b : batches()) rows.commit(std::move(b));

    std::vector<RecoverableFile> expected = all_rows();
    finalize_results(expected);
    ASSERT_FALSE(expected.empty());
    const ScanReport report = rows.final_report({"w"}, 7);
    EXPECT_EQ(report.results, expected);
    EXPECT_EQ(report.warnings, std::vector<std::string>{"w"});
    EXPECT_EQ(report.completed_ms, 7);
    EXPECT_EQ(report.id, "scan-1");
    // A partial report of the same rows, half committed and half still a pass's, finalises alike.
    ScanRows split(header);
    auto parts = batches();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i < 2) split.commit(std::move(parts[i]));
        else split.add_pass_rows(std::move(parts[i]));
    }
    NoSink sink;
    split.publish(sink, {});
    ASSERT_TRUE(sink.last);
    EXPECT_EQ(sink.last->report().results, expected);
    // Batches the path filter has already seen are committed without a second classification.
    ScanRows filtered(header);
    for (auto& b : batches()) {
        filter_results_by_path_class(b);
        filtered.commit(std::move(b), true);
    }
    EXPECT_EQ(filtered.finalized_count(), expected.size());
    EXPECT_EQ(filtered.final_report({"w"}, 7).results, expected);
}

// Two deleted files of different passes claiming one cluster: the final list rates neither
// Excellent and orders them by their new quality.
TEST(ScanRows, FinalReportRatesRowsSharingClustersBelowExcellent) {
    using Q = RecoveryQuality;
    auto header = std::make_shared<ReportHeader>(ReportHeader{"scan-1", {}, {}, 1, std::nullopt});
    ScanRows rows(header);
    auto with_runs = [](RecoverableFile f, uint64_t lcn) {
        f.resident_data = std::nullopt;
        f.data_runs = {DataRun{0, lcn, 2, lcn * 4096, 2 * 4096}};
        return f;
    };
    rows.commit({with_runs(test_row("a", "\\Docs\\a.txt", Q::Excellent), 10),
                 with_runs(test_row("m", "\\Docs\\m.txt", Q::Excellent), 50)});
    rows.commit({with_runs(test_row("b", "\\Docs\\b.txt", Q::Excellent), 11),
                 test_row("z", "\\Docs\\z.txt", Q::OverwrittenRisk)});
    const ScanReport report = rows.final_report({}, 7);
    std::vector<std::pair<std::string, Q>> got;
    for (const auto& r : report.results) got.emplace_back(r.id, r.quality);
    const std::vector<std::pair<std::string, Q>> want = {
        {"m", Q::Excellent}, {"a", Q::OverwrittenRisk}, {"b", Q::OverwrittenRisk}, {"z", Q::OverwrittenRisk}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(report.results[1].notes.size(), 1u);
}

TEST(ScanRows, LentPassRowsAreShownWhereTheyAreAndFinaliseAlike) {
    auto header = std::make_shared<ReportHeader>(ReportHeader{"scan-1", {}, {}, 1, std::nullopt});
    std::vector<RecoverableFile> expected = all_rows();
    finalize_results(expected);
    // The first batch committed; of the others every second row lent from the pass's own lists.
    auto kept = std::make_shared<std::vector<std::vector<RecoverableFile>>>(batches());
    ScanRows rows(header);
    rows.commit((*kept)[0]);
    std::vector<const RecoverableFile*> order = rows.committed_rows();  // nullptr: a row handed over
    for (size_t i = 1; i < kept->size(); ++i) {
        RowBatch batch;
        batch.lender = kept;
        for (size_t k = 0; k < (*kept)[i].size(); ++k) {
            const RecoverableFile& r = (*kept)[i][k];
            if (k % 2 == 0) batch.add_lent(r);
            else batch.add_owned(r);
            order.push_back(k % 2 == 0 ? &r : nullptr);
        }
        rows.add_pass_rows(std::move(batch));
    }
    EXPECT_EQ(rows.finalized_count(), expected.size());
    NoSink sink;
    rows.publish(sink, {});
    ASSERT_TRUE(sink.last);
    EXPECT_EQ(sink.last->report().results, expected);
    const std::vector<const RecoverableFile*> joined = *sink.last->joined_rows();
    ASSERT_EQ(joined.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i]) EXPECT_EQ(joined[i], order[i]) << i;

    // The published report keeps the lent rows alive once the pass and its store let go.
    std::weak_ptr<const void> watch = kept;
    kept.reset();
    rows.end_pass();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(joined[3]->id, "a-again");
    sink.last.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(RowStore, BlocksKeepTheirRowsInPlaceAndPrefixesCrossThem) {
    RowStore store;
    std::vector<const RecoverableFile*> first;
    const auto& block = store.append(
        {test_row("1", "\\1", RecoveryQuality::Excellent), test_row("2", "\\2", RecoveryQuality::Excellent)});
    for (const auto& r : block) first.push_back(&r);
    store.append(std::vector<RecoverableFile>{});
    for (int i = 0; i < 100; ++i) store.append({test_row(std::to_string(3 + i), "\\x", RecoveryQuality::Excellent)});
    EXPECT_EQ(store.size(), 102u);

    struct Case {
        size_t count;
        size_t expected;
        const char* last_id;
    };
    for (const Case& c : {Case{0, 0, nullptr}, Case{1, 1, "1"}, Case{2, 2, "2"}, Case{3, 3, "3"}, Case{102, 102, "102"},
                          Case{SIZE_MAX, 102, "102"}}) {
        std::vector<const RecoverableFile*> out;
        store.append_pointers(c.count, out);
        ASSERT_EQ(out.size(), c.expected) << c.count;
        if (c.last_id) EXPECT_EQ(out.back()->id, c.last_id) << c.count;
        // The first block's rows stayed where they were stored while the store grew.
        if (out.size() >= 2) {
            EXPECT_EQ(out[0], first[0]);
            EXPECT_EQ(out[1], first[1]);
        }
    }
}

TEST(RowStore, TakeGivesTheRowsInTheOrderAskedInsideTheBiggestBlock) {
    // Blocks of 1, 6 and 3 rows; orders that drop rows, pull rows of the small blocks in, follow
    // chains and cycles of the big block, keep rows in place, and need more rows than it holds.
    struct Case {
        const char* name;
        std::vector<int> order;  // row numbers 0..9 in store order
        bool adopts_the_big_block;
    };
    const std::vector<Case> cases = {
        {"all in place", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"big block only, in place", {1, 2, 3, 4, 5, 6}, true},
        {"reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, false},
        {"big block reversed", {6, 5, 4, 3, 2, 1}, true},
        {"one cycle and a fixed row", {2, 3, 1, 4, 6, 5}, true},
        {"chains with dropped rows", {6, 0, 2, 9}, true},
        {"others first", {7, 8, 9, 0, 1, 2}, true},
        {"nothing", {}, true},
        {"only the small blocks", {9, 0, 8}, true},
    };
    for (const Case& c : cases) {
        RowStore store;
        std::vector<const RecoverableFile*> all;
        int next = 0;
        for (size_t size : {1u, 6u, 3u}) {
            std::vector<RecoverableFile> block;
            for (size_t i = 0; i < size; ++i, ++next)
                block.push_back(test_row(std::to_string(next), "\\f" + std::to_string(next), RecoveryQuality::Excellent));
            store.append(std::move(block));
        }
        store.append_pointers(SIZE_MAX, all);
        const RecoverableFile* big_first = all[1];
        std::vector<const RecoverableFile*> order;
        std::vector<RecoverableFile> expected;
        for (int k : c.order) {
            order.push_back(all[static_cast<size_t>(k)]);
            expected.push_back(*all[static_cast<size_t>(k)]);
        }
        ASSERT_FALSE(store.holds_lent_rows());
        const std::vector<RecoverableFile> taken = store.take(order);
        EXPECT_EQ(taken, expected) << c.name;
        if (c.adopts_the_big_block && !taken.empty()) EXPECT_EQ(taken.data(), big_first) << c.name;
    }
}

TEST(ScanRows, FinalReportMovesTheRowsOnlyWhenNoPartialReportShowsThem) {
    auto header = std::make_shared<ReportHeader>(ReportHeader{"scan-1", {}, {}, 1, std::nullopt});
    std::vector<RecoverableFile> expected = all_rows();
    finalize_results(expected);
    for (const bool partial_kept : {true, false}) {
        ScanRows rows(header);
        std::vector<RecoverableFile> one_block = all_rows();
        rows.commit(std::move(one_block));
        NoSink sink;
        rows.publish(sink, {});
        const RecoverableFile* first_row = rows.committed_rows().front();
        std::shared_ptr<const PublishedReport> partial = std::move(sink.last);
        std::vector<RecoverableFile> shown;
        for (const RecoverableFile* r : partial->joined_rows().value_or(std::vector<const RecoverableFile*>{}))
            shown.push_back(*r);
        ASSERT_EQ(shown.size(), all_rows().size());
        if (!partial_kept) partial.reset();

        const ScanReport report = rows.final_report({}, 7, [] { return std::chrono::milliseconds(20); });
        EXPECT_EQ(report.results, expected) << partial_kept;
        if (partial_kept) {
            // The partial report read before the final one still shows the rows as they were.
            std::vector<RecoverableFile> after;
            for (const RecoverableFile* r : partial->joined_rows().value_or(std::vector<const RecoverableFile*>{}))
                after.push_back(*r);
            EXPECT_EQ(after, shown);
            EXPECT_EQ(partial->report().results, expected);
            EXPECT_NE(report.results.data(), first_row);
        } else {
            // Nobody shows them: the final list is the stored rows' own array.
            EXPECT_EQ(report.results.data(), first_row);
        }
    }
}

TEST(ScanRows, FinalReportWaitsForTheLastReaderOfAPartialReport) {
    auto header = std::make_shared<ReportHeader>(ReportHeader{"scan-1", {}, {}, 1, std::nullopt});
    std::vector<RecoverableFile> expected = all_rows();
    finalize_results(expected);
    ScanRows rows(header);
    rows.commit(all_rows());
    NoSink sink;
    rows.publish(sink, {});
    const RecoverableFile* first_row = rows.committed_rows().front();
    // A reader that lets go a little later: the rows are moved once it has.
    std::thread reader([partial = std::move(sink.last)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(partial->joined_rows().value_or(std::vector<const RecoverableFile*>{}).size(), all_rows().size());
        partial.reset();
    });
    const ScanReport report = rows.final_report({}, 7, [] { return std::chrono::milliseconds(20000); });
    reader.join();
    EXPECT_EQ(report.results, expected);
    EXPECT_EQ(report.results.data(), first_row);
}

}  // namespace
}  // namespace bcx
