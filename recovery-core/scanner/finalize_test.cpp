#include "scanner/finalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "scanner/test_rows.h"

namespace bcx {
namespace {

std::vector<std::string> ids(const std::vector<RecoverableFile>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(Finalize, OrdersAndKeepsOnePerKey) {
    using Q = RecoveryQuality;
    struct Case {
        const char* name;
        std::vector<RecoverableFile> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"better quality wins whatever came first",
         {test_row("p", "\\Docs\\a.docx", Q::Partial), test_row("e", "\\Docs\\a.docx", Q::Excellent)},
         {"e"}},
        {"different times are different files",
         {test_row("p", "\\Docs\\a.docx", Q::Partial, 1), test_row("e", "\\Docs\\a.docx", Q::Excellent, 2)},
         {"e", "p"}},
        {"absent time differs from present",
         {test_row("p", "\\Docs\\a.docx", Q::Partial, std::nullopt), test_row("e", "\\Docs\\a.docx", Q::Excellent)},
         {"e", "p"}},
        {"equal rows: the first stays",
         {test_row("first", "\\x", Q::Partial), test_row("second", "\\x", Q::Partial)},
         {"first"}},
        {"byte order, case kept",
         {test_row("a", "\\Docs\\a.txt", Q::Excellent), test_row("B", "\\Docs\\B.txt", Q::Excellent)},
         {"B", "a"}},
        {"prefix first",
         {test_row("long", "\\Docs\\a\\b.txt", Q::Excellent), test_row("short", "\\Docs\\a", Q::Excellent)},
         {"short", "long"}},
        {"non-ASCII bytes sort after ASCII",
         {test_row("u", "\\\xC3\xA9", Q::Excellent), test_row("z", "\\z", Q::Excellent)},
         {"z", "u"}},
        {"dropped rows never displace",
         {[] {
              auto f = test_row("tmp", "\\x", Q::Excellent);
              f.name = "a.tmp";
              return f;
          }(),
          test_row("k", "\\x", Q::Partial)},
         {"k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = c.in;
        finalize_results(rows);
        EXPECT_EQ(ids(rows), c.out);
    }
}

TEST(Finalize, ResultOrderComparesQualityThenPathBytes) {
    using Q = RecoveryQuality;
    const struct {
        const char* name;
        RecoverableFile a;
        RecoverableFile b;
        int sign;
    } cases[] = {
        {"better quality first whatever the path", test_row("a", "\\z", Q::Excellent),
         test_row("b", "\\a", Q::Partial), -1},
        {"path bytes within a quality", test_row("a", "\\b", Q::Partial), test_row("b", "\\a", Q::Partial), 1},
        {"a prefix first", test_row("a", "\\a", Q::Partial), test_row("b", "\\a\\b", Q::Partial), -1},
        {"bytes compared unsigned", test_row("a", "\\\xC3\xA9", Q::Partial), test_row("b", "\\z", Q::Partial), 1},
        {"same quality and path tie", test_row("a", "\\a", Q::Partial, 1), test_row("b", "\\a", Q::Partial, 2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int got = result_order_compare(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
        EXPECT_EQ(result_order_compare(c.b, c.a) < 0, c.sign > 0);
        EXPECT_EQ(result_order_less(c.a, c.b), c.sign < 0);
    }
}

// Of two rows of one key the finished list keeps the one duplicate_preferred puts first, which the
// index of a running scan uses to pick the row it shows.
TEST(Finalize, KeepsOfEachKeyTheRowDuplicatePreferredPutsFirst) {
    using Q = RecoveryQuality;
    const Q qualities[] = {Q::Excellent, Q::Partial, Q::OverwrittenRisk, Q::Unsupported};
    for (Q first : qualities) {
        for (Q second : qualities) {
            SCOPED_TRACE(std::string(enum_name(first)) + " then " + std::string(enum_name(second)));
            std::vector<RecoverableFile> rows = {test_row("first", "\\Docs\\a.docx", first),
                                                 test_row("second", "\\Docs\\a.docx", second)};
            const bool first_kept = duplicate_preferred(rows[0], 0, rows[1], 1);
            EXPECT_NE(first_kept, duplicate_preferred(rows[1], 1, rows[0], 0));
            EXPECT_EQ(first_kept, first <= second);
            finalize_results(rows);
            EXPECT_EQ(ids(rows), std::vector<std::string>{first_kept ? "first" : "second"});
        }
    }
}

TEST(Finalize, LargeListsKeepTheOrderOfOneStableSort) {
    // Big enough to be classified and sorted in shares, and an odd number of kept rows, so the last
    // share is longer: the result must be that of one stable sort of the kept rows, duplicates of a
    // key keeping the first.
    using Q = RecoveryQuality;
    const Q qualities[] = {Q::Excellent, Q::Partial, Q::OverwrittenRisk, Q::Unsupported};
    std::vector<RecoverableFile> rows;
    uint64_t state = 26;
    const auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
    for (size_t i = 0; i < 80002; ++i) {
        // Few distinct paths and times, so ties and duplicate keys are common.
        auto f = test_row("r" + std::to_string(i),
                          "\\D" + std::to_string(next() % 50) + "\\f" + std::to_string(next() % 400),
                          qualities[next() % 4], static_cast<int64_t>(next() % 3));
        if (i % 10 == 0) f.name = "x.tmp";  // dropped by its name: 72,001 rows stay
        if (i == 1 || i == 80001) {  // the last row of all lies in the first share, the one before it in the last
            f.path = i == 1 ? "\\zzz" : "\\zzy";
            f.quality = Q::Unsupported;
        }
        rows.push_back(std::move(f));
    }
    std::vector<const RecoverableFile*> expected;
    for (const auto& r : rows)
        if (r.name != "x.tmp") expected.push_back(&r);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const RecoverableFile* a, const RecoverableFile* b) { return result_order_less(*a, *b); });
    std::vector<std::string> unique;
    std::set<std::tuple<std::string, uint64_t, std::optional<int64_t>>> keys;
    for (const RecoverableFile* r : expected)
        if (keys.insert({r->path, r->size, r->modified_ms}).second) unique.push_back(r->id);
    finalize_results(rows);
    EXPECT_EQ(ids(rows), unique);
}

// The key table counts what a set of whole keys counts, through its growth and through keys whose
// hashes meet: path, size and time each tell keys apart.
TEST(DuplicateKeyCount, CountsWhatASetOfKeysCounts) {
    using Q = RecoveryQuality;
    std::vector<RecoverableFile> rows;
    for (int i = 0; i < 5000; ++i) {
        rows.push_back(test_row("a" + std::to_string(i), "\\d\\f" + std::to_string(i % 1700), Q::Partial, i % 3));
        rows.back().size = static_cast<uint64_t>(i % 2);
    }
    rows.push_back(test_row("none", "\\d\\f1", Q::Partial, std::nullopt));
    std::set<std::tuple<std::string, uint64_t, std::optional<int64_t>>> expected;
    DuplicateKeyCount keys;
    DuplicateKeyCount all_in_one_slot;  // every key with one hash: only the comparison tells them apart
    for (const RecoverableFile& row : rows) {
        const bool is_new = expected.emplace(row.path, row.size, row.modified_ms).second;
        EXPECT_EQ(keys.insert(row, duplicate_key_hash(row)), is_new) << row.id;
        if (&row - rows.data() < 600) EXPECT_EQ(all_in_one_slot.insert(row, 7), is_new) << row.id;
        EXPECT_TRUE(keys.contains(row, duplicate_key_hash(row)));
    }
    EXPECT_EQ(keys.size(), expected.size());
    RecoverableFile other = test_row("other", "\\d\\f1", Q::Partial, 4);
    EXPECT_FALSE(keys.contains(other, duplicate_key_hash(other)));
    // Room made beforehand keeps every key.
    DuplicateKeyCount reserved;
    reserved.reserve(rows.size());
    for (const RecoverableFile& row : rows) reserved.insert(row, duplicate_key_hash(row));
    EXPECT_EQ(reserved.size(), expected.size());
    keys.reserve(10);
    EXPECT_EQ(keys.size(), expected.size());
    EXPECT_TRUE(keys.contains(rows[0], duplicate_key_hash(rows[0])));
    keys.clear();
    EXPECT_EQ(keys.size(), 0u);
    EXPECT_FALSE(keys.contains(rows[0], duplicate_key_hash(rows[0])));
}

}  // namespace
}  // namespace bcx
