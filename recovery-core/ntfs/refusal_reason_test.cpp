// Refusals that share one text ("invalid data run", "unexpected end of structure", ...) each carry
// their own reason: which check fired is asserted here, the text the user sees beside it.
#include <gtest/gtest.h>

#include <functional>

#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/test_builders.h"

namespace bcx {
namespace {

using ntfs_test::NonResident;
using ntfs_test::non_resident_attribute;
using ntfs_test::put16;
using ntfs_test::put32;

// A non-resident attribute at offset 0 of its own buffer, its fields changed by `patch`.
std::vector<uint8_t> attribute(const NonResident& a, const std::function<void(std::vector<uint8_t>&)>& patch = {}) {
    // The patch runs on the finished bytes, so a case can overwrite a field the builder already
    // wrote, as the pairs-offset case does at byte 32.
    auto bytes = non_resident_attribute(a).bytes;
    if (patch) patch(bytes);
    return bytes;
}

// Only the pairs and the starting VCN vary between cases; every other field keeps the defaults of
// NonResident.
NonResident with_pairs(std::vector<uint8_t> pairs, uint64_t starting_vcn = 0) {
    NonResident a;
    a.pairs = std::move(pairs);
    a.starting_vcn = starting_vcn;
    return a;
}

// A 1,024-byte record whose update sequence array is at `offset` with `count` entries.
std::vector<uint8_t> record_with_array(uint16_t offset, uint16_t count) {
    // Every byte past the signature and the two array fields stays zero, so the array's offset and
    // count are the only fields a case changes.
    std::vector<uint8_t> r(1024, 0);
    r[0] = 'F', r[1] = 'I', r[2] = 'L', r[3] = 'E';
    put16(r, 4, offset);
    put16(r, 6, count);
    return r;
}

// A resident value whose lengths are set by hand, at offset 16 of a 64-byte record.
std::vector<uint8_t> resident_with(uint32_t attribute_length, uint32_t value_length) {
    // Puts the attribute length at byte 4, the value length at byte 16 and 24 at byte 20 of the
    // attribute that starts at offset 16. With resident_with(32, 16), a value 24 bytes in ends at
    // 40, past the 32-byte attribute.
    std::vector<uint8_t> r(64, 0);
    put32(r, 16 + 4, attribute_length);
    put32(r, 16 + 16, value_length);
    put16(r, 16 + 20, 24);
    return r;
}

// One refusal to provoke: name labels failure output, run returns the result, text is the message
// the user sees and reason is the check that must have fired.
struct Case {
    const char* name;
    std::function<Result<void, CoreError>()> run;
    const char* text;
    const char* reason;
};

// Drops the success value so that calls returning different result types fit the single run
// signature of Case; an error passes through unchanged.
template <class T>
Result<void, CoreError> only_error(Result<T, CoreError> r) {
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// Every data-run case decodes with the same fixed arguments after the attribute, so the attribute
// bytes alone decide which check refuses.
Result<void, CoreError> runs_of(const std::vector<uint8_t>& attr) {
    return only_error(decode_data_runs(attr, 0, 512, 8));
}

TEST(RefusalReason, EachSharedRefusalNamesTheCheckThatFired) {
    const Case cases[] = {
        {"length field of 0 bytes", [] { return runs_of(attribute(with_pairs({0x10, 0x01, 0x00}))); },
         "invalid data run", "run length field size"},
        {"length field of 9 bytes", [] { return runs_of(attribute(with_pairs({0x09, 0x00}))); },
         "invalid data run", "run length field size"},
        {"offset field of 9 bytes", [] { return runs_of(attribute(with_pairs({0x91, 0x01, 0x00}))); },
         "invalid data run", "run offset field size"},
        {"pair cut by the attribute's end", [] { return runs_of(attribute(with_pairs({0x88, 0x01, 0x02, 0x03}))); },
         "invalid data run", "run past the end of the pairs"},
        {"offset sum overflows",
         [] {
             return runs_of(attribute(with_pairs(
                 {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01, 0x00})));
         },
         "invalid data run", "run offset overflow"},
        {"VCN overflows",
         [] {
             // This is the only case that sets a starting VCN other than 0, here 1.
             return runs_of(attribute(
                 with_pairs({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 1)));
         },
         "invalid data run", "VCN overflow"},
        {"pairs offset past the attribute",
         [] { return runs_of(attribute(with_pairs({0x11, 0x01, 0x01, 0x00}), [](auto& b) { put16(b, 32, 0x400); })); },
         "invalid data run", "pairs offset past the attribute"},
        {"attribute header cut",
         [] { return runs_of(std::vector<uint8_t>(20, 0)); },
         "unexpected end of structure", "starting VCN"},
        {"record shorter than its header", [] {
             // A 4-byte buffer is shorter than the header whose fields the fixup reads.
             std::vector<uint8_t> r(4, 0);
             return apply_fixup(r);
         },
         "unexpected end of structure", "record header"},
        {"update sequence count below 2", [] {
             auto r = record_with_array(0x30, 1);
             return apply_fixup(r);
         },
         "invalid update sequence array", "count below 2"},
        {"update sequence array past the record", [] {
             // Three 2-byte entries from offset 1020 would end at 1026, beyond the 1,024-byte
             // record.
             auto r = record_with_array(1020, 3);
             return apply_fixup(r);
         },
         "invalid update sequence array", "array past the record"},
        {"resident value past its attribute",
         [] { return only_error(read_resident_value(resident_with(32, 16), 16)); },
         "resident data exceeds record", "value past the attribute"},
        {"resident value past the record",
         [] { return only_error(read_resident_value(resident_with(0x1000, 0x100), 16)); },
         "resident data exceeds record", "value past the record"},
    };
    // SCOPED_TRACE adds the case name to any failure inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.run();
        // ASSERT rather than EXPECT ends the test before r.error() is read from a result that
        // succeeded.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidNtfs);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

}  // namespace
}  // namespace bcx
