/*
 * Builds a tiny synthetic NTFS volume that holds one deleted file whose runs are split between
 * base record 10 and extension record 11. It runs the reassembly on it and checks the resulting
 * runs, the count of changed entries and the note. Split keeps every parameter editable, so a test
 * changes one of them before write() lays out the records. run_step then parses all 16 MFT records
 * and calls reassemble_attribute_lists. Other tests call reassemble_extension_runs on a single
 * entry, or use a device that counts reads to check which bytes are fetched.
 */
#include "ntfs/attribute_list_reassembly.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "ntfs/mft_access.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

constexpr uint64_t kBase = 10;
constexpr uint64_t kExtension = 11;
// Must match, character for character, the note that reassemble_extension_runs adds.
const std::string kNote = "data runs reassembled from attribute list extension records";

// A resident $FILE_NAME attribute; the tests also use it as an attribute that carries no runs.
Attribute named(std::u16string name) {
    FileName f;
    f.name = std::move(name);
    return resident_attribute(kAttrFileName, u"", file_name_value(f));
}

// An unnamed $DATA piece of `clusters` clusters at `lcn`, starting at `vcn`.
Attribute data_piece(uint64_t vcn, uint64_t lcn, uint8_t clusters, uint64_t data_size) {
    NonResident d;
    // Header byte 0x11 declares one length byte and one offset byte, and the trailing 0x00 ends
    // the run list.
    d.pairs = {0x11, clusters, static_cast<uint8_t>(lcn), 0x00};  // lcn below 128: one signed byte
    d.starting_vcn = vcn;
    // last_vcn is inclusive: starting at VCN 20 with 10 clusters gives 29.
    d.last_vcn = vcn + clusters - 1;
    d.data_size = data_size;
    return non_resident_attribute(d);
}

// Expected run in the test volume's 1 KiB clusters: run(20, 120, 10) starts at byte 122880 and
// spans 10240 bytes.
DataRun run(uint64_t vcn, uint64_t lcn, uint64_t clusters) { return DataRun{vcn, lcn, clusters, lcn * 1024, clusters * 1024}; }

// A deleted file of 30 clusters: VCN 0-19 in its base record 10 (sequence 4, freed from 3), VCN
// 20-29 in extension record 11 (sequence 8, freed from 7).
struct Split {
    TinyVolume v{{{16, 16}}};
    // Each item is type, name, starting VCN, record and sequence. The base items carry sequence 3
    // while record 10 now holds 4, which is the one-step raise on freeing.
    std::vector<ListItem> list = {{kAttrStandardInformation, u"", 0, kBase, 3},
                                  {kAttrFileName, u"", 0, kBase, 3},
                                  {kAttrData, u"", 0, kBase, 3},
                                  {kAttrData, u"", 20, kExtension, 7}};
    // Flags 0 leave the record free, so the base reads as a deleted file; 0x0001 marks in use and
    // 0x0002 a directory in the cases below.
    RecordParams base_params{1024, 4, 0x0000};
    RecordParams extension_params{1024, 8, 0x0000};
    // Data size 0 here; only the base piece carries the file's full 30 KiB.
    std::vector<Attribute> extension_attrs = {data_piece(20, 120, 10, 0)};
    std::vector<Attribute> base_attrs() const {
        return {resident_attribute(kAttrAttributeList, u"", attribute_list_value(list)), named(u"big.bin"),
                data_piece(0, 100, 20, 30 * 1024)};
    }

    void write() {
        NonResident mft;
        mft.pairs = v.mft_pairs();
        mft.last_vcn = 15;
        mft.data_size = 16 * 1024;
        // Record 0 describes the MFT itself, so read_mft_data_runs can find the other records.
        v.put_record(0, file_record({}, {named(u"$MFT"), non_resident_attribute(mft)}));
        v.put_record(kBase, file_record(base_params, base_attrs()));
        v.put_record(kExtension, file_record(extension_params, extension_attrs));
    }
};

struct Outcome {
    std::vector<MftEntry> entries;
    uint64_t reassembled = 0;
};

// source_override changes only the device the reassembly reads from; the boot sector and the
// records are always parsed from the clean bytes.
Outcome run_step(Split& s, const ScanSource* source_override = nullptr) {
    s.write();
    const ScanSource source = source_override ? *source_override : memory_source(s.v.bytes);
    const auto boot = parse_ntfs_boot_sector(s.v.bytes).value();
    const auto runs = read_mft_data_runs(memory_source(s.v.bytes), boot).value();
    Outcome o;
    std::vector<uint8_t> buffer(1024);
    // Records that do not read as FILE records, such as the unwritten slots, are left out of the
    // entries.
    for (uint64_t k = 0; k < 16; ++k) {
        auto e = read_mft_record(memory_source(s.v.bytes), boot, runs, k, buffer);
        if (e.ok() && e.value()) o.entries.push_back(std::move(*e.value()));
    }
    o.reassembled = reassemble_attribute_lists(source, boot, runs, o.entries);
    return o;
}

const MftEntry& base_of(const Outcome& o) {
    for (const auto& e : o.entries)
        if (e.record_number == kBase) return e;
    throw std::logic_error("no base record");
}

TEST(Reassembly, FreedExtensionRecordAddsItsRuns) {
    Split s;
    const Outcome o = run_step(s);
    EXPECT_EQ(o.reassembled, 1u);
    const MftEntry& e = base_of(o);
    EXPECT_EQ(e.data_runs, (std::vector<DataRun>{run(0, 100, 20), run(20, 120, 10)}));
    EXPECT_EQ(e.data_size, 30u * 1024);
    EXPECT_EQ(e.notes, std::vector<std::string>{kNote});
}

TEST(Reassembly, SequenceNumbersDecideWhetherTheExtensionIsStillTheFile) {
    struct Case {
        const char* name;
        uint16_t reference;  // in the attribute list
        uint16_t record;     // of the extension record
        uint16_t flags;      // of the extension record
        bool joined;
    };
    // The rule these cases pin down: equal numbers always match, one more matches only while the
    // record is free, 0 on either side matches, and 0xFFFF is followed by 1.
    const Case cases[] = {
        {"freed: one more", 7, 8, 0x0000, true},
        {"same number", 7, 7, 0x0000, true},
        {"same number, in use", 7, 7, 0x0001, true},
        {"one more but in use again: reused", 7, 8, 0x0001, false},
        {"two more: reused and freed again", 7, 9, 0x0000, false},
        {"0xFFFF freed wraps to 1", 0xFFFF, 1, 0x0000, true},
        {"0 in the reference matches", 0, 40, 0x0001, true},
        {"0 in the record matches", 7, 0, 0x0001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Split s;
        // list[3] is the item naming the extension record.
        s.list[3].sequence = c.reference;
        s.extension_params.sequence = c.record;
        s.extension_params.flags = c.flags;
        const Outcome o = run_step(s);
        EXPECT_EQ(o.reassembled, c.joined ? 1u : 0u);
        EXPECT_EQ(base_of(o).data_runs.size(), c.joined ? 2u : 1u);
        EXPECT_EQ(base_of(o).notes.empty(), !c.joined);
    }
}

TEST(Reassembly, SameRecordTwiceIsReadTwiceAndTheDuplicatesMerge) {
    Split s;
    // A second item for the same record at another VCN makes it be read twice; both reads return
    // both pieces, and the duplicates are merged after sorting.
    s.list.push_back({kAttrData, u"", 25, kExtension, 7});
    s.extension_attrs = {data_piece(20, 120, 5, 0), data_piece(25, 110, 5, 0)};
    const Outcome o = run_step(s);
    EXPECT_EQ(o.reassembled, 1u);
    EXPECT_EQ(base_of(o).data_runs, (std::vector<DataRun>{run(0, 100, 20), run(20, 120, 5), run(25, 110, 5)}));
    EXPECT_EQ(base_of(o).notes, std::vector<std::string>{kNote});
}

TEST(Reassembly, RunsAreSortedByVcn) {
    Split s;
    // The base holds the tail, the extension the head.
    s.list[3].starting_vcn = 0;
    s.extension_attrs = {data_piece(0, 120, 10, 0)};
    // write() runs first, and then record 10 is overwritten so the base holds VCN 10-29 and the
    // extension holds VCN 0-9.
    s.write();
    s.v.put_record(kBase, file_record(s.base_params, {resident_attribute(kAttrAttributeList, u"", attribute_list_value(s.list)),
                                                      named(u"big.bin"), data_piece(10, 100, 20, 30 * 1024)}));
    const auto boot = parse_ntfs_boot_sector(s.v.bytes).value();
    const auto source = memory_source(s.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    std::vector<uint8_t> buffer(1024);
    MftEntry base = *read_mft_record(source, boot, runs, kBase, buffer).value();
    ASSERT_TRUE(reassemble_extension_runs(source, boot, runs, base, buffer));
    EXPECT_EQ(base.data_runs, (std::vector<DataRun>{run(0, 120, 10), run(10, 100, 20)}));
}

TEST(Reassembly, NothingToAdd) {
    struct Case {
        const char* name;
        std::function<void(Split&)> change;
    };
    // Record 15 is never written, so it is no FILE record; record 500 lies beyond the 16-record
    // MFT; in-use and directory bases are skipped by reassemble_attribute_lists.
    const Case cases[] = {
        {"extension without runs", [](Split& s) { s.extension_attrs = {named(u"x")}; }},
        {"extension is no FILE record", [](Split& s) { s.list[3].record = 15; }},
        {"named $DATA item is not followed", [](Split& s) { s.list[3].name = u"stream"; }},
        {"item beyond the MFT", [](Split& s) { s.list[3].record = 500; }},
        {"file still in use", [](Split& s) { s.base_params.flags = 0x0001; }},
        {"deleted directory", [](Split& s) { s.base_params.flags = 0x0002; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Split s;
        c.change(s);
        const Outcome o = run_step(s);
        EXPECT_EQ(o.reassembled, 0u);
        EXPECT_EQ(base_of(o).data_runs, std::vector<DataRun>{run(0, 100, 20)});
        EXPECT_TRUE(base_of(o).notes.empty());
    }
}

TEST(Reassembly, UnreadableExtensionIsPassedOver) {
    Split s;
    s.write();
    // A one-byte fault on the extension record's bytes reaches only the reassembly's read, because
    // run_step parses the records from the clean bytes.
    const ScanSource faulty = make_scan_source(
        VolumeInfo{}, std::make_shared<FaultyDevice>(s.v.bytes, std::vector<FaultyDevice::Range>{{(16 + kExtension) * 1024, 1}}));
    const Outcome o = run_step(s, &faulty);
    EXPECT_EQ(o.reassembled, 0u);
    EXPECT_EQ(base_of(o).data_runs.size(), 1u);
}

TEST(Reassembly, NonResidentAttributeListIsReadFirst) {
    Split s;
    const auto list_bytes = attribute_list_value(s.list);
    NonResident list;
    list.type = kAttrAttributeList;
    // Header 0x21 declares one length byte and two offset bytes: a run of 1 cluster at LCN 200,
    // which is where put_bytes places the list.
    list.pairs = {0x21, 0x01, 200, 0x00, 0x00};  // a two-byte delta: 200 does not fit a signed byte
    list.data_size = list_bytes.size();
    s.write();
    s.v.put_record(kBase, file_record(s.base_params, {non_resident_attribute(list), named(u"big.bin"),
                                                      data_piece(0, 100, 20, 30 * 1024)}));
    s.v.put_bytes(200 * 1024, list_bytes);
    const auto boot = parse_ntfs_boot_sector(s.v.bytes).value();
    const auto source = memory_source(s.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    std::vector<uint8_t> buffer(1024);
    MftEntry base = *read_mft_record(source, boot, runs, kBase, buffer).value();
    // The list is non-resident here, so the entry starts with only its runs and the reassembly
    // must read the list itself.
    ASSERT_TRUE(base.attribute_list.empty());
    ASSERT_TRUE(reassemble_extension_runs(source, boot, runs, base, buffer));
    EXPECT_EQ(base.attribute_list.size(), 4u);
    EXPECT_EQ(base.data_runs.size(), 2u);
}

TEST(Reassembly, EntriesPastAShrunkListSizeStillCount) {
    // Deleting the file cut the list's data size to its first three entries; the entry naming the
    // extension record is still in the list's cluster.
    Split s;
    const auto list_bytes = attribute_list_value(s.list);
    NonResident list;
    list.type = kAttrAttributeList;
    list.pairs = {0x21, 0x01, 200, 0x00, 0x00};
    // Each test entry takes 32 bytes, so 96 covers the first three; the extension item past byte
    // 96 is found only because the whole allocated cluster is read.
    list.data_size = 3 * 32;
    s.write();
    s.v.put_record(kBase, file_record(s.base_params, {non_resident_attribute(list), named(u"big.bin"),
                                                      data_piece(0, 100, 20, 30 * 1024)}));
    s.v.put_bytes(200 * 1024, list_bytes);
    const auto boot = parse_ntfs_boot_sector(s.v.bytes).value();
    const auto source = memory_source(s.v.bytes);
    const auto runs = read_mft_data_runs(source, boot).value();
    std::vector<uint8_t> buffer(1024);
    MftEntry base = *read_mft_record(source, boot, runs, kBase, buffer).value();
    ASSERT_EQ(base.attribute_list_size, 96u);
    ASSERT_TRUE(reassemble_extension_runs(source, boot, runs, base, buffer));
    EXPECT_EQ(base.data_runs, (std::vector<DataRun>{run(0, 100, 20), run(20, 120, 10)}));
}

// Records reads; answers with zeros.
class CountingDevice : public ByteDevice {
public:
    Result<void, CoreError> read_exact(uint64_t offset, std::span<uint8_t> out) const override {
        reads.emplace_back(offset, out.size());
        std::fill(out.begin(), out.end(), 0);
        return {};
    }
    std::optional<uint64_t> size_bytes() const override { return std::nullopt; }
    mutable std::vector<std::pair<uint64_t, uint64_t>> reads;
};

TEST(Reassembly, LargeNonResidentListIsReadUpTo1MiB) {
    auto device = std::make_shared<CountingDevice>();
    const ScanSource source = make_scan_source(VolumeInfo{}, device);
    NtfsBootSector boot = parse_ntfs_boot_sector(boot_sector_bytes({})).value();  // 4 KiB clusters
    MftEntry e;
    e.record_number = 30;
    // 768 clusters of 4 KiB make 3 MiB of allocation; the expected read starts at byte 1000 * 4096
    // and is capped at 1 MiB.
    e.attribute_list_runs = {DataRun{0, 1000, 768, 1000 * 4096, 3 << 20}};
    e.attribute_list_size = 3 << 20;
    std::vector<uint8_t> buffer(1024);
    // Empty MFT runs are enough here, because the all-zero list names no record to read.
    EXPECT_FALSE(reassemble_extension_runs(source, boot, {}, e, buffer));
    ASSERT_EQ(device->reads.size(), 1u);
    EXPECT_EQ(device->reads[0], (std::pair<uint64_t, uint64_t>{1000 * 4096, 1 << 20}));
}

}  // namespace
}  // namespace bcx
