/*
 * Tests how NTFS directory record slack is carved and how carved names are matched to deleted MFT
 * records. Hand-built 1 KiB directory records hold index entries and bare file-name values past
 * their in-use length, and carve_directory_record must read back only those bytes.
 * carve_index_entries_from_slack is then driven with small hand-made cases and seeded random
 * records. The tests check which record each slack name is given, its quality, notes and size, and
 * how often a record is fetched. Further tests check that the slack name keys never reject a real
 * match, and check the index bounds of slack_listing_fits.
 */
#include "ntfs/record_slack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <string>

#include "ntfs/test_builders.h"
#include "records/ascii_text.h"

namespace bcx {
namespace {

using namespace ntfs_test;

// Record number of the directory whose slack is carved. Names under it count as its own, and every
// directory name map here resolves it to "\Small".
constexpr uint64_t kDir = 40;

// Lays out an index entry. It holds an 8-byte file reference (record number in the low 48 bits,
// sequence in the top 16), the entry length at 8, the key length at 10, and the file-name value
// from offset 16.
std::vector<uint8_t> index_entry(uint64_t record, uint16_t seq, const FileName& f) {
    const auto key = file_name_value(f);
    // The length is 16 header bytes plus the key, rounded up to a multiple of 8; a 90-byte key
    // gives (16 + 90 + 7) & ~7 = 112.
    std::vector<uint8_t> e((16 + key.size() + 7) & ~size_t{7}, 0);
    put64(e, 0, record | (uint64_t{seq} << 48));
    put16(e, 8, static_cast<uint16_t>(e.size()));
    put16(e, 10, static_cast<uint16_t>(key.size()));
    std::copy(key.begin(), key.end(), e.begin() + 16);
    return e;
}

// The defaults keep the allocated size (8192) at or above the data size (5000) and place the name
// under kDir. The three times are fixed and distinct.
FileName name_of(std::u16string name, uint64_t parent = kDir, uint64_t size = 5000, uint64_t alloc = 8192) {
    FileName f;
    f.name = std::move(name);
    f.parent = parent;
    f.allocated_size = alloc;
    f.data_size = size;
    f.created = filetime_of_ms(10'000);
    f.modified = filetime_of_ms(20'000);
    f.accessed = filetime_of_ms(30'000);
    return f;
}

// A fixed-up 1 KiB directory record whose header says `used` bytes are in use; slack bytes placed.
std::vector<uint8_t> directory_record(uint32_t used, const std::vector<std::pair<size_t, std::vector<uint8_t>>>& slack) {
    // Zero-filled, with only the "FILE" signature and the in-use length at offset 24 set. Slack
    // bytes are copied unchecked, so each placement must end within 1024 bytes.
    std::vector<uint8_t> b(1024, 0);
    std::memcpy(b.data(), "FILE", 4);
    put32(b, 24, used);
    for (const auto& [at, bytes] : slack) std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

// In-use bytes end at 0x200, so only placements from 0x210 on lie in slack. live.txt at 0x100 must
// not come back even though its value is well formed.
TEST(RecordSlack, CarversReadOnlyTheSlack) {
    const auto entry = index_entry(100, 1, name_of(u"old_child.txt"));
    // Parent 41 rather than kDir: its entry belongs to another directory, but its file-name value
    // is still a bare name.
    const auto foreign = index_entry(101, 1, name_of(u"foreign.txt", 41));
    // Placed with no index entry header at 0x352, an offset that is even but not a multiple of 8.
    const auto bare = file_name_value(name_of(u"gamma.doc", 0xFFFFFFFF));  // parent overwritten
    auto bad_sizes = name_of(u"bad.doc");
    // An allocated size below the data size, which the carver must reject as a file name.
    bad_sizes.allocated_size = 4096;
    bad_sizes.data_size = 8192;
    const auto rec = directory_record(0x200, {{0x100, file_name_value(name_of(u"live.txt"))},
                                              {0x210, entry},
                                              {0x2b0, foreign},
                                              {0x352, bare},
                                              {0x3b0, file_name_value(bad_sizes)}});
    const RecordSlack slack = carve_directory_record(rec, kDir);
    // The entries at 0x210 and 0x2b0 both lie in slack, but only the one whose name gives kDir as
    // parent is kept.
    ASSERT_EQ(slack.index_entries.size(), 1u) << "another parent's entry is not carved";
    EXPECT_EQ(slack.index_entries[0].entry.name, "old_child.txt");
    EXPECT_EQ(slack.index_entries[0].slack_offset, 0x210u);
    EXPECT_EQ(slack.index_entries[0].directory_record, kDir);

    // Bare names whatever their parent; the name inside the in-use part and the bad sizes are not.
    // (Every 2-byte position is tried, so stray short "names" inside other structures come too.)
    std::map<std::string, uint64_t> names;
    // Keyed by name: if a stray match repeats a name, emplace keeps the first offset seen.
    for (const auto& n : slack.file_names) names.emplace(n.file_name.name, n.slack_offset);
    // The name value sits 16 bytes into the index entry, so 0x210 + 0x10 = 0x220.
    EXPECT_EQ(names.at("old_child.txt"), 0x220u);
    // Same offset: 0x2b0 + 0x10 = 0x2c0. The foreign entry's name survives as a bare name, though
    // not as an index entry.
    EXPECT_EQ(names.at("foreign.txt"), 0x2c0u);
    EXPECT_EQ(names.at("gamma.doc"), 0x352u);
    EXPECT_FALSE(names.contains("live.txt"));
    EXPECT_FALSE(names.contains("bad.doc"));

    // An in-use length equal to the record size leaves no slack, so bytes placed at 0x210 are not
    // read at all.
    EXPECT_TRUE(carve_directory_record(directory_record(1024, {{0x210, entry}}), kDir).file_names.empty())
        << "in-use end at the record length";
    EXPECT_TRUE(carve_directory_record(directory_record(1024, {{0x210, entry}}), kDir).index_entries.empty());
}

// A freed record with sequence 2 whose own name lies under parent 7. It has allocated size 8192,
// the given data size, and one data run whose values grow with n, so no two records share a run.
MftEntry deleted(uint64_t n, std::string name, uint64_t size, int64_t created, int64_t modified) {
    MftEntry r;
    r.record_number = n;
    r.sequence_number = 2;
    r.file_name = FileNameInfo{std::move(name), 7, 8192, size, created, modified, 0, 0x20, 1};
    r.data_size = size;
    r.data_runs = {DataRun{0, 60 + n, 2, (60 + n) * 4096, 8192}};
    return r;
}

// An in-use record with only a name under `parent`: enough for the live-name check, with no sizes
// or runs.
MftEntry live(uint64_t n, std::string name, uint64_t parent) {
    MftEntry r;
    r.record_number = n;
    r.in_use = true;
    r.file_name = FileNameInfo{std::move(name), parent, 0, 0, 0, 0, 0, 0x20, 1};
    return r;
}

// Builds a carved name under kDir found in kDir's record at `offset`. Flags default to 0x20;
// 0x10000000 is passed to mark a directory.
SlackFileName slack_name(std::string name, uint64_t size, uint64_t alloc, int64_t created, int64_t modified,
                         uint64_t offset = 0x300, uint32_t flags = 0x20) {
    return SlackFileName{FileNameInfo{std::move(name), kDir, alloc, size, created, modified, 0, flags, 1}, kDir, offset};
}

// Seeded draws, the same on every run and every library: raw mt19937 output, no distributions.
class Draws {
public:
    explicit Draws(uint32_t seed) : m_rng(seed) {}
    // Result lies in [0, n) by taking the raw output modulo n; n must be nonzero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(m_rng() % n); }
    // Two raw draws joined into 64 bits, the first as the high half.
    uint64_t any() { return (uint64_t{m_rng()} << 32) | m_rng(); }

    // A few letters of a small alphabet, so that equal names, names equal but for ASCII case and names
    // equal but for the case of a letter outside ASCII (é É, σ Σ ς, ß) all come up often.
    std::string name() {
        // Each element is one character, some of them multi-byte UTF-8 sequences, so case folding
        // beyond ASCII is exercised.
        static const std::string_view kLetters[] = {"a", "A", "q", "Q", "z", "Z", "\xC3\xA9", "\xC3\x89",
                                                    "\xC3\x9F", "\xCF\x83", "\xCE\xA3", "\xCF\x82", "\xE6\x96\x87",
                                                    "_", "1", "~"};
        static const std::string_view kEndings[] = {"", ".txt", ".TXT", ".T\xC3\x89X"};
        std::string out;
        // One to three letters, then one of four endings, the first of which is empty.
        const uint32_t letters = 1 + below(3);
        for (uint32_t i = 0; i < letters; ++i) out += kLetters[below(std::size(kLetters))];
        return out += kEndings[below(std::size(kEndings))];
    }

    // Times from a small pool, often equal; or times that differ and fold to the same 32 bits, which
    // the keys let through and the record turns away; or anything.
    int64_t time() {
        // -1 and 0 sit next to ordinary values so that negative and zero times reach the
        // comparison.
        static const int64_t kPool[] = {0, 1, 10'000, 1'700'000'000'000, -1};
        switch (below(3)) {
            case 0: return kPool[below(std::size(kPool))];
            case 1: {
                const int64_t base = kPool[below(std::size(kPool))];
                // k in [1, 1000] times 0x100000001 puts k in both 32-bit halves, so the XOR
                // changes both halves by the same k. For base 10'000 and k = 1 the result is (1 <<
                // 32) | 10'001, the same value a case below uses by hand.
                const uint64_t same_fold = uint64_t{1 + below(1000)} * 0x100000001ull;
                return static_cast<int64_t>(static_cast<uint64_t>(base) ^ same_fold);
            }
            default: return static_cast<int64_t>(any());
        }
    }

private:
    std::mt19937 m_rng;
};

// The keys only spare reading records: over generated names and times, every pair that matches also
// passes the keys, and whole calls match each slack name with the same record as a walk that reads
// every record of its size.
TEST(SlackNameKeys, LetThroughEveryMatch) {
    // A fixed seed makes the 200'000 pairs and 200 rounds the same on every run.
    Draws draw(20240611);
    size_t matches = 0, let_through = 0, pairs = 0;
    for (; pairs < 200'000; ++pairs) {
        MftEntry record = deleted(1, draw.name(), 5000, draw.time(), draw.time());
        // One draw in four reuses the record's name and one in four its creation time, so matching
        // pairs are common rather than rare.
        const SlackFileName item = slack_name(draw.below(4) == 0 ? record.file_name->name : draw.name(), 5000, 8192,
                                              draw.below(4) == 0 ? record.file_name->created_ms : draw.time(),
                                              draw.time());
        const bool match = matches_slack_name(record, item);
        const bool passes = may_match(slack_name_key(*record.file_name), slack_name_key(item.file_name));
        // The property under test: a pair that matches must pass the keys. The keys may only let
        // extra pairs through, never drop one.
        ASSERT_TRUE(!match || passes) << record.file_name->name << " / " << item.file_name.name;
        matches += match;
        // Counts pairs the keys pass but the record rejects, to show the random draws reach that
        // branch.
        let_through += passes && !match;
    }
    // Both ways come up: matches, and pairs the keys let through that the record turns away.
    EXPECT_GT(matches, pairs / 10);
    EXPECT_GT(let_through, pairs / 100);
    // Not every pair may pass; otherwise the keys would filter nothing and the test would prove
    // nothing.
    EXPECT_LT(matches + let_through, pairs);

    const DirectoryNameMap map{{kDir, {"Small", 5}}};
    constexpr uint64_t kSizes[] = {5000, 6000};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<MftEntry> entries;
        // Records are numbered from 100 on. Two sizes are used so that size filtering picks
        // between groups.
        for (uint64_t n = 100; n < 100 + 1 + draw.below(40); ++n)
            entries.push_back(deleted(n, draw.name(), kSizes[draw.below(2)], draw.time(), draw.time()));
        std::vector<SlackFileName> names;
        std::set<std::tuple<std::string, uint64_t, int64_t>> distinct;  // what the call counts as the same item
        for (uint64_t i = 0; i < 30; ++i) {
            SlackFileName item = slack_name(draw.name(), kSizes[draw.below(2)], 8192, draw.time(), draw.time(), 0x100 + i);
            const FileNameInfo& f = item.file_name;
            // Items equal in lower-cased ASCII name, data size and modified time are collapsed by
            // the call into one row. Keeping only the first keeps rows aligned one-to-one with
            // `names`. Offsets 0x100 + i keep the items apart.
            if (distinct.emplace(ascii_lower(f.name), f.data_size, f.modified_ms).second) names.push_back(item);
        }
        SlackEntryTables tables(entries);
        const auto rows = carve_index_entries_from_slack(boot_4k(), names, {}, tables, map);
        ASSERT_EQ(rows.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            // The reference answer scans all records in order and takes the first of the same data
            // size that matches, with no keys involved.
            std::optional<uint64_t> unkeyed;
            for (const MftEntry& e : entries) {
                if (e.data_size == names[i].file_name.data_size && matches_slack_name(e, names[i])) {
                    unkeyed = e.record_number;
                    break;
                }
            }
            // A row noted "Only the size ..." was placed by size alone, not by a match.
            const bool size_only = std::any_of(rows[i].notes.begin(), rows[i].notes.end(),
                                               [](const std::string& n) { return n.starts_with("Only the size"); });
            if (unkeyed) {
                EXPECT_EQ(rows[i].record_number, unkeyed) << names[i].file_name.name;
                EXPECT_FALSE(size_only);
            } else {
                // Without a reference match a row may still carry a record, but only through the
                // size-only path.
                EXPECT_TRUE(!rows[i].record_number || size_only) << names[i].file_name.name;
            }
        }
    }
}

TEST(CarveIndexEntriesFromSlack, MatchesNamesWithDeletedRecords) {
    const DirectoryNameMap map{{kDir, {"Small", 5}}};
    const NtfsBootSector boot = boot_4k();
    // Each case has its records, one carved name, and the record and quality the row must get.
    struct Case {
        const char* what;
        std::vector<MftEntry> entries;
        SlackFileName item;
        std::optional<uint64_t> record;
        RecoveryQuality quality;
    };
    // The name's data size is 5000 and allocated size 8192. The first three cases have two
    // candidates of size 5000 and test which one wins. The rest have none of size 5000 and fall
    // back to records whose data size is 8192; a sole such record is a weak match, two are
    // refused.
    const std::vector<Case> cases = {
        {"the one with the same time wins",
         {deleted(60, "x.doc", 5000, 1, 2), deleted(61, "y.doc", 5000, 10'000, 3)},
         slack_name("gamma.doc", 5000, 8192, 10'000, 20'000), 61, RecoveryQuality::Excellent},
        {"the same name wins", {deleted(60, "x.doc", 5000, 1, 2), deleted(61, "GAMMA.DOC", 5000, 3, 4)},
         slack_name("gamma.doc", 5000, 8192, 10'000, 20'000), 61, RecoveryQuality::Excellent},
        {"a creation time that only folds to the same key is passed over",
         {deleted(60, "x.doc", 5000, (int64_t{1} << 32) | 10'001, 2), deleted(61, "GAMMA.DOC", 5000, 3, 4)},
         slack_name("gamma.doc", 5000, 8192, 10'000, 20'000), 61, RecoveryQuality::Excellent},
        {"only one under the larger size: a weak match", {deleted(62, "z.doc", 8192, 1, 2)},
         slack_name("gamma.doc", 5000, 8192, 10'000, 20'000), 62, RecoveryQuality::OverwrittenRisk},
        {"two under the larger size", {deleted(62, "z.doc", 8192, 1, 2), deleted(63, "w.doc", 8192, 1, 2)},
         slack_name("gamma.doc", 5000, 8192, 10'000, 20'000), std::nullopt, RecoveryQuality::Unsupported},
        {"nothing of that size", {deleted(60, "x.doc", 7, 1, 2)}, slack_name("gamma.doc", 5000, 8192, 10'000, 20'000),
         std::nullopt, RecoveryQuality::Unsupported},
    };
    for (const auto& c : cases) {
        // A fresh table per case so candidates do not carry over between cases.
        SlackEntryTables tables(c.entries);
        const auto rows = carve_index_entries_from_slack(boot, {c.item}, {}, tables, map);
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].record_number, c.record) << c.what;
        EXPECT_EQ(rows[0].quality, c.quality) << c.what;
        EXPECT_EQ(rows[0].source, DiscoverySource::NtfsMftSlack);
        EXPECT_EQ(rows[0].path, "\\Small\\gamma.doc");
        // A matched row takes the record's data size (8192 in the weak case, 5000 where both
        // records are 5000). An unmatched row keeps the name's own 5000.
        EXPECT_EQ(rows[0].size, c.record ? c.entries.front().data_size : 5000) << c.what;
    }
}

// Counts how often each record is asked for: decoding a record again is the step's cost.
class CountingTables final : public SlackRecordSource {
public:
    explicit CountingTables(std::span<const MftEntry> entries) : m_tables(entries) {}
    const MftEntry* record(uint64_t n) override {
        // Counted before forwarding, so lookups that find nothing are counted too.
        ++asked[n];
        return m_tables.record(n);
    }
    bool is_live_name(uint64_t parent, const std::string& lower_name) override {
        return m_tables.is_live_name(parent, lower_name);
    }
    std::span<const Listed> deleted_of_size(uint64_t size) override { return m_tables.deleted_of_size(size); }
    uint64_t record_number_of(const Listed& listed) override { return m_tables.record_number_of(listed); }
    std::map<uint64_t, int> asked;

private:
    SlackEntryTables m_tables;
};

TEST(CarveIndexEntriesFromSlack, OnlyTheMatchedRecordIsDecoded) {
    const DirectoryNameMap map{{kDir, {"Small", 5}}};
    std::vector<MftEntry> entries;
    // Forty records, 100 to 139, all of size 5000, each with a distinct name.
    for (uint64_t n = 100; n < 140; ++n) entries.push_back(deleted(n, "file" + std::to_string(n) + ".txt", 5000, 1, 2));
    CountingTables tables(entries);
    std::vector<SlackFileName> names;
    // Each matches the record of its own name, the last ones none: later names walk past earlier records.
    for (uint64_t n = 100; n < 150; ++n)
        names.push_back(slack_name("FILE" + std::to_string(n) + ".TXT", 5000, 8192, 10'000, 20'000, 0x300 + n));
    const auto rows = carve_index_entries_from_slack(boot_4k(), names, {}, tables, map);
    ASSERT_EQ(rows.size(), 50u);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].record_number, i < 40 ? std::optional<uint64_t>(100 + i) : std::nullopt) << i;
    // Once, to build the row of the record that matched; the records walked past are never read.
    std::map<uint64_t, int> once;
    for (uint64_t n = 100; n < 140; ++n) once[n] = 1;
    // Each matched record is fetched exactly once. The ten unmatched names and the candidates
    // walked past cause no fetch.
    EXPECT_EQ(tables.asked, once);
}

TEST(CarveIndexEntriesFromSlack, SkipsLiveDirectoryAndRepeatedNames) {
    const DirectoryNameMap map{{kDir, {"Small", 5}}};
    const NtfsBootSector boot = boot_4k();
    // A live record named "Alpha.doc" under kDir: the carved "alpha.doc" differs only in case and
    // must still count as live.
    const std::vector<MftEntry> entries = {live(70, "Alpha.doc", kDir)};
    SlackEntryTables tables(entries);
    const std::vector<SlackFileName> names = {
        slack_name("alpha.doc", 5000, 8192, 1, 2),                // still there
        slack_name("folder", 0, 0, 1, 2, 0x300, 0x10000000),       // a directory
        slack_name("$Extend", 0, 0, 1, 2),                         // a metafile
        slack_name("beta.doc", 5000, 8192, 1, 2, 0x300),
        slack_name("beta.doc", 5000, 8192, 1, 2, 0x340),           // the same name again
        slack_name("huge.bin", 1ull << 40, 1ull << 40, 1, 2),      // beyond the volume
    };
    // Of six names only the first "beta.doc" remains. The live name, the directory, the metafile,
    // the repeat at 0x340 and the size past the volume are all dropped.
    const auto rows = carve_index_entries_from_slack(boot, names, {}, tables, map);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "beta.doc");
    // The 18-character prefix "ntfs-mft-slack-40-" names the directory record. The next 16
    // characters are copied from the row itself, and 768 is the slack offset 0x300 in decimal.
    EXPECT_EQ(rows[0].id, "ntfs-mft-slack-40-" + rows[0].id.substr(18, 16) + "-768");
    EXPECT_EQ(rows[0].notes, (std::vector<std::string>{
                                 "NTFS MFT directory record slack; file name metadata survived after the directory "
                                 "record was reused",
                                 "Slack offset in directory record: 0x300",
                                 "No deleted MFT record with matching data runs was found; run a deep signature scan "
                                 "to match file content"}));
}

TEST(CarveIndexEntriesFromSlack, IndexEntriesComeFirstWithTheirOffsetNote) {
    const DirectoryNameMap map{{kDir, {"Small", 5}}};
    // Record 80 is in use under another parent and name, so the index entry's row is reported as
    // InUse.
    const std::vector<MftEntry> entries = {live(80, "now_else.txt", 5)};
    SlackEntryTables tables(entries);
    SlackIndexEntry item{IndexEntry{"old.txt", 80, kDir, 4096, 100, 1, 2, 3, 0x20, 1}, kDir, 0x1a8};
    SlackFileName stale = slack_name("gamma.doc", 5000, 8192, 1, 2);
    // An overwritten parent reference: the row must take kDir, the record the name was carved
    // from, as the parent.
    stale.file_name.parent_record = 0xFFFFFFFF;
    const auto rows =
        carve_index_entries_from_slack(boot_4k(), {stale}, {item, item}, tables, map);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source, DiscoverySource::NtfsIndex);
    EXPECT_EQ(rows[0].quality, RecoveryQuality::Unsupported);
    EXPECT_EQ(rows[0].state, FileState::InUse);
    EXPECT_EQ(rows[0].notes.front(),
              "NTFS directory index entry was carved from MFT record slack at offset 0x1a8; file reference was used "
              "to locate the data stream");
    EXPECT_EQ(rows[1].notes[2],
              "Original parent reference bytes were overwritten or stale; parent directory was inferred from MFT "
              "record 40");
}

// Indexes with the highest bit set would read as the other kind of record: past 2^31 of either
// kind nothing is listed.
TEST(SlackListing, FitsOnlyWhileIndexesKeepTheirHighestBitFree) {
    // Counts up to 2^31 of each kind fit; one more of either, or 2^40 rows, does not.
    constexpr uint64_t kBound = uint64_t{1} << 31;
    struct Case {
        uint64_t rows, entries;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, true}, {kBound, kBound, true}, {kBound + 1, 0, false}, {0, kBound + 1, false}, {uint64_t{1} << 40, 5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(slack_listing_fits(c.rows, c.entries), c.fits) << c.rows << " " << c.entries;
}

}  // namespace
}  // namespace bcx
