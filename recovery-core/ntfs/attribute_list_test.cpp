/*
 * Checks the attribute list parser on lists built by attribute_list_value: field decoding, where
 * the walk stops on damaged entries, and which entries are dropped. It also checks the
 * case-insensitive $DATA name filter, and the sequence-number rule that decides whether a freed
 * record still belongs to the file that referenced it.
 */
#include "ntfs/attribute_list.h"

#include <gtest/gtest.h>

#include "ntfs/file_record.h"
#include "ntfs/sequence_number.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using namespace ntfs_test;

TEST(AttributeList, ParsesEntriesWithNamesAndReferences) {
    const auto value = attribute_list_value({
        {kAttrStandardInformation, u"", 0, 40, 3},
        {kAttrData, u"", 0, 40, 3},
        {kAttrData, u"", 0x1234, 0xABCDEF012345ull, 0xFFFF},
        {kAttrData, u"$J", 0, 41, 1},
    });
    const auto entries = parse_attribute_list(value);
    ASSERT_EQ(entries.size(), 4u);
    // An empty name comes back as nullopt rather than an empty string; the reference is split into
    // a 48-bit record number and a 16-bit sequence.
    EXPECT_EQ(entries[0], (AttributeListEntry{kAttrStandardInformation, std::nullopt, 0, 40, 3}));
    EXPECT_EQ(entries[2], (AttributeListEntry{kAttrData, std::nullopt, 0x1234, 0xABCDEF012345ull, 0xFFFF}));
    EXPECT_EQ(entries[3].name, "$J");
}

TEST(AttributeList, StopsAtTheFirstEntryItCannotRead) {
    struct Case {
        const char* name;
        // With empty names each built entry is 32 bytes, so the second entry's type sits at 32,
        // its length at 36, its name length at 38 and its reference at 48.
        size_t patch_offset;  // inside the second entry (which starts at 32)
        std::vector<uint8_t> patch;
        size_t cut;           // bytes kept (0: all)
        size_t expected;
    };
    // Cutting to 57 bytes leaves 25 bytes for the second entry, one short of a header. Zeroing 6
    // bytes at 48 clears only the record number, so that entry is dropped and the third is still
    // read. A name length of 0x20 needs 64 bytes in a 32-byte entry.
    const Case cases[] = {
        {"type 0 ends the list", 32, {0, 0, 0, 0}, 0, 1},
        {"type 0xFFFFFFFF ends the list", 32, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 1},
        {"entry length below 26", 36, {25, 0}, 0, 1},
        {"entry length past the value", 36, {0xFF, 0x00}, 0, 1},
        {"fewer than 26 bytes left", 0, {}, 32 + 25, 1},
        {"record 0 is left out, the walk goes on", 48, {0, 0, 0, 0, 0, 0}, 0, 2},
        {"name past its entry counts as no name", 38, {0x20}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = attribute_list_value({{kAttrData, u"", 0, 40, 1}, {kAttrData, u"", 8, 50, 1}, {kAttrData, u"", 16, 60, 1}});
        std::copy(c.patch.begin(), c.patch.end(), value.begin() + static_cast<std::ptrdiff_t>(c.patch_offset));
        if (c.cut) value.resize(c.cut);
        const auto entries = parse_attribute_list(value);
        EXPECT_EQ(entries.size(), c.expected);
        for (const auto& e : entries) EXPECT_FALSE(e.name);
    }
    // An empty value fails the very first header read and gives no entries.
    EXPECT_TRUE(parse_attribute_list({}).empty());
}

TEST(AttributeList, FindDataAttributeMatchesNameIgnoringAsciiCase) {
    // "$j" matches "$J" ignoring ASCII case; the $INDEX_ROOT item and "$Jx" do not, so only
    // records 41 and 44 match.
    const auto entries = parse_attribute_list(attribute_list_value({
        {kAttrData, u"$j", 0, 41, 1},
        {kAttrData, u"", 0, 42, 1},
        {kAttrIndexRoot, u"$J", 0, 43, 1},
        {kAttrData, u"$J", 100, 44, 1},
        {kAttrData, u"$Jx", 0, 45, 1},
    }));
    const auto found = find_data_attribute(entries, "$J");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].record_number, 41u);
    EXPECT_EQ(found[1].record_number, 44u);
}

TEST(SequenceNumber, FreedRecordCarriesTheNextNumber) {
    struct Case {
        uint16_t reference, record;
        bool in_use;
        bool same_file;
    };
    const Case cases[] = {
        {7, 7, true, true},            // unchanged and in use
        {7, 7, false, true},           // freed without a bump
        {7, 8, false, true},           // freed: raised by one
        {7, 8, true, false},           // raised and in use again: reused
        {7, 9, false, false},          // freed twice: reused in between
        {7, 6, false, false},
        {0xFFFF, 1, false, true},      // wraps past 0
        {0xFFFF, 0, false, true},      // 0 is unknown, never a mismatch
        {0, 9, true, true},
        {0xFFFE, 0xFFFF, false, true},
        {0xFFFF, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reference << " -> " << c.record << (c.in_use ? " in use" : " free"));
        EXPECT_EQ(sequence_matches_freed_record(c.reference, c.record, c.in_use), c.same_file);
    }
    // The increment skips 0 after 0xFFFF, because 0 counts as an unknown number.
    EXPECT_EQ(next_sequence_number(0xFFFF), 1);
    EXPECT_EQ(next_sequence_number(1), 2);
}

}  // namespace
}  // namespace bcx
