/*
 * Checks RecordLookup and KeptName against a small in-memory volume. LookupVolume writes FILE
 * records into a TinyVolume's MFT and returns each one parsed as the first pass would. The tests
 * build the facts and whole-entry lists from those results, which decides which numbers the lookup
 * holds, reads again or reads directly. volume_reads() is checked after each step, so the tests
 * pin how many reads each kind of access costs.
 */
#include "ntfs/record_lookup.h"

#include <gtest/gtest.h>

#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

constexpr uint64_t kMftLcn = 16;
constexpr uint64_t kRecords = 64;

// Clusters are 512 × 2 = 1024 bytes, and clusters_per_file_record = -10 gives records of 2^10 =
// 1024 bytes, so one MFT record fills one cluster.
NtfsBootSector tiny_boot() {
    NtfsBootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 2;
    b.total_sectors = TinyVolume::kClusters * 2;
    b.mft_lcn = kMftLcn;
    b.clusters_per_file_record = -10;
    return b;
}

struct LookupVolume {
    TinyVolume volume{{{kMftLcn, kRecords}}};
    // One run holds the whole MFT, its values being kMftLcn and kRecords scaled by the 1024-byte
    // cluster and record size. Records 0 to 63 can be read; 64 and above are past the MFT.
    std::vector<DataRun> runs{DataRun{0, kMftLcn, kRecords, kMftLcn * 1024, kRecords * 1024}};

    // Writes a FILE record whose only attribute is a resident $FILE_NAME (type 0x30). It returns
    // that record parsed from a copy, since parsing repairs bytes in place and the volume has to
    // keep the bytes as written.
    MftEntry put(uint64_t number, std::u16string name, uint16_t flags, uint16_t sequence) {
        FileName f;
        f.name = std::move(name);
        RecordParams p;
        p.flags = flags;
        p.sequence = sequence;
        p.record_number = static_cast<uint32_t>(number);
        const auto bytes = file_record(p, {resident_attribute(0x30, u"", file_name_value(f))});
        volume.put_record(number, bytes);
        auto copy = bytes;
        return *parse_file_record(copy, number, tiny_boot()).value();
    }
};

TEST(RecordLookup, FactsKeepNamesOfRecordsInUseOnly) {
    LookupVolume v;
    // Flag 0x01 marks a record in use and 0x02 a directory. The deleted record 21 keeps its
    // sequence number but not its name.
    EXPECT_EQ(facts_of(v.put(20, u"live.txt", 0x01, 3)), (RecordFacts{20, 3, true, false, "live.txt"}));
    EXPECT_EQ(facts_of(v.put(21, u"gone.txt", 0x00, 4)), (RecordFacts{21, 4, false, false, ""}));
    EXPECT_EQ(facts_of(v.put(22, u"dir", 0x03, 1)), (RecordFacts{22, 1, true, true, "dir"}));
}

// A kept name reads back as given, whatever its bytes, and copies and moves keep it.
TEST(RecordLookup, KeptNamesReadBackAsGiven) {
    // Cases: empty (no allocation), an embedded NUL, which survives only because the length is
    // stored, multi-byte UTF-8, and a 765-byte name.
    const std::string texts[] = {"", "a", "live.txt", std::string("nul\0inside", 10),
                                 "r\xC3\xA9sum\xC3\xA9 with a name longer than sixteen bytes",
                                 std::string(765, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const KeptName name(text);
        EXPECT_EQ(name.view(), text);
        EXPECT_EQ(name.size(), text.size());
        EXPECT_EQ(name.empty(), text.empty());
        // The copy, the move out of it, and the copy-assignment back into the moved-from object
        // must each keep the bytes.
        KeptName copy = name;
        EXPECT_EQ(copy, name);
        KeptName moved = std::move(copy);
        EXPECT_EQ(std::string_view(moved), text);
        copy = moved;
        EXPECT_EQ(copy.view(), text);
        EXPECT_EQ(KeptName("other") == name, text == "other");
    }
}

TEST(RecordLookup, CurrentRecordsDirectReadsAndUnreadableOnes) {
    LookupVolume v;
    // Records 20 to 22 are parsed by the first pass, but only 20 is kept whole. Record 40 is on
    // disk only, so find() has to read it directly.
    const MftEntry kept = v.put(20, u"kept.txt", 0x00, 2);
    const MftEntry brief = v.put(21, u"brief.txt", 0x00, 2);
    const MftEntry brief2 = v.put(22, u"brief2.txt", 0x00, 2);
    v.put(40, u"unparsed.txt", 0x00, 5);  // on disk, not seen by the first pass
    const std::vector<RecordFacts> facts = {facts_of(kept), facts_of(brief), facts_of(brief2)};
    const std::vector<MftEntry> whole = {kept};
    const ScanSource source = memory_source(v.volume.bytes);
    const NtfsBootSector boot = tiny_boot();
    RecordLookup lookup(source, boot, v.runs, facts, whole);

    ASSERT_TRUE(lookup.current(21));
    EXPECT_FALSE(lookup.current(40));
    // Record 21 is answered from the facts alone, with no volume read.
    const auto current = lookup.find(21);
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->read_directly);
    EXPECT_EQ(lookup.volume_reads(), 0u);

    // A whole entry that was kept costs no read; the others are read again, a block at a time.
    EXPECT_EQ(lookup.entry(20), &whole[0]);
    // Records 21 and 22 lie within one block of kRecordLookupBlock = 16 neighbours, so rereading
    // 21 also brings 22 and both cost a single volume read.
    ASSERT_TRUE(lookup.entry(21));
    EXPECT_EQ(lookup.entry(21)->file_name->name, "brief.txt");
    EXPECT_EQ(lookup.entry(22)->file_name->name, "brief2.txt");
    EXPECT_EQ(lookup.volume_reads(), 1u);

    // Not parsed by the first pass: read directly, once.
    const auto direct = lookup.find(40);
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->read_directly);
    EXPECT_EQ(direct->facts.sequence_number, 5u);
    EXPECT_TRUE(lookup.find(40));
    EXPECT_EQ(lookup.entry(40)->file_name->name, "unparsed.txt");
    // The direct read of 40 is cached: the second find() and entry(40) add no read, so the count
    // is 1 + 1 = 2.
    EXPECT_EQ(lookup.volume_reads(), 2u);

    // No FILE record there, or past the MFT: no record, and no second attempt.
    EXPECT_FALSE(lookup.find(41));
    // Record 41 holds no FILE record and 500 is past the 64-record MFT. Each costs one counted
    // attempt (2 + 2 = 4), and the repeated find() of each is answered from the unreadable set.
    EXPECT_FALSE(lookup.find(41));
    EXPECT_FALSE(lookup.find(500));
    EXPECT_FALSE(lookup.find(500));
    EXPECT_EQ(lookup.volume_reads(), 4u);
    EXPECT_FALSE(lookup.entry(500));
}

// The last block of the MFT reaches past its end: the record is read alone.
TEST(RecordLookup, ReadAgainAtTheEndOfTheMft) {
    LookupVolume v;
    // An MFT of 50 records, so a block of 16 neighbours around record 49 would reach past its end
    // and the rereader has to read 49 alone.
    v.runs = {DataRun{0, kMftLcn, 50, kMftLcn * 1024, 50 * 1024}};
    const MftEntry last = v.put(49, u"last.txt", 0x00, 2);
    const std::vector<RecordFacts> facts = {facts_of(last)};
    const ScanSource source = memory_source(v.volume.bytes);
    const NtfsBootSector boot = tiny_boot();
    // No whole entries are kept, so entry(49) has to read the record again.
    RecordLookup lookup(source, boot, v.runs, facts, {});
    ASSERT_TRUE(lookup.entry(49));
    EXPECT_EQ(lookup.entry(49)->file_name->name, "last.txt");
}

}  // namespace
}  // namespace bcx
