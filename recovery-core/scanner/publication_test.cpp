#include "scanner/publication.h"

#include <gtest/gtest.h>

#include "scanner/finalize.h"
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

}  // namespace
}  // namespace bcx
